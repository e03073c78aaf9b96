// The receiving side of the board's line, as pure values: reassembling 11-byte frames from
// the bytes as they arrive (with their arrival times), and decoding one frame into what the
// board is told to do. Nothing here reads a device or a clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rb::sim {

using Frame = std::array<uint8_t, 11>;
using Codes = std::array<uint8_t, 5>;

inline constexpr int kFrameBytes = 11;
// A silence of this many ms or more ends a partial frame: the next byte starts a new one.
// At 1200 baud a byte takes 8.33 ms, so this is more than two byte times.
inline constexpr int64_t kResyncSilenceMs = 20;

// Reassembles frames counted from the first byte. A partial frame followed by a silence of
// at least the resync time is dropped (reported as cut), so that a frame cut short by a
// sender that died does not shift every later frame.
class FrameAssembler {
 public:
  explicit FrameAssembler(int64_t resync_ms = kResyncSilenceMs) : resync_ms_(resync_ms) {}

  struct Event {
    enum class Kind { Complete, Cut } kind = Kind::Complete;
    std::vector<uint8_t> bytes;  // 11 for a complete frame; 1..10 for a cut one
    int64_t at_ms = 0;           // when its last byte arrived
  };

  // One byte that arrived at the given time (ms, monotonic). May give a cut frame (the
  // partial one that the silence before this byte ended) and/or a complete frame.
  std::vector<Event> Feed(uint8_t byte, int64_t now_ms);
  // No byte arrived up to now_ms: a partial frame whose silence has lasted the resync time
  // is given back as cut.
  std::optional<Event> Idle(int64_t now_ms);
  // When Idle should next be called, if a partial frame is pending.
  std::optional<int64_t> NextDeadline() const;
  size_t PendingBytes() const { return pending_.size(); }

 private:
  int64_t resync_ms_;
  std::vector<uint8_t> pending_;
  int64_t last_byte_ms_ = 0;
};

// One digit position as the board shows it.
struct DigitCell {
  enum class Glyph { Digit, Minus, Blank, Unknown } glyph = Glyph::Blank;
  uint8_t digit = 0;   // for Digit
  bool point = false;  // the decimal point after the position is lit
  uint8_t code = 15;   // the code as received
};
using DigitCells = std::array<DigitCell, 5>;

// Codes 0..9 a digit, 14 minus, 15 blank, each + 16 with the point lit; any other code is
// unknown (shown as such, its point taken from bit 4 when below 32).
DigitCell DecodeDigit(uint8_t code);
DigitCells DecodeGroup(const Codes& codes);
// The group as text: each position one character (digit, "-", blank or "?"), followed by
// "." when its point is lit. 15, 15, 19, 8, 21 gives "  3.85.".
std::string GroupText(const DigitCells& cells);
// The group in ten columns for a column of rates: the text right-aligned in nine, then
// the point after position 5 (or a blank), so that the last digits of all rows line up.
std::string AlignedGroupText(const DigitCells& cells);
// The lit point after the last position: the board's "no sale" mark on a sell group.
inline bool NoSale(const DigitCells& cells) {
  return cells[4].point;
}

enum class FrameKind {
  Row,         // address 0..31: rows 1..32
  TestOn,      // addresses 32, 34, 36 (commands 33, 35, 37)
  TestOff,     // addresses 33, 35, 37 (commands 34, 36, 38)
  Maker,       // address 39 (command 40): show the maker's data
  Clock,       // address 40
  CursorRow,   // addresses 47..87 and 90 (commands 48..88, 91): digit groups
  CursorOff,   // address 89 (command 90)
  DotToggle,   // address 91 (command 92): the point under the cursor
  BrakToggle,  // address 92 (command 93): the "brak" mark under the cursor
  Speed,       // address 127
  TextBlock,   // addresses 128..254
  Unknown,     // any other address byte
  Malformed,   // a known address whose frame lacks its 130/131 markers
};
const char* FrameKindName(FrameKind kind);

struct ClockValue {
  bool valid = false;  // every field a BCD value within its range
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct DecodedFrame {
  FrameKind kind = FrameKind::Unknown;
  Frame bytes{};
  uint8_t address = 0;
  int command = 0;                 // the command number the address stands for (address + 1)
  int row = 0;                     // Row: 1..32
  DigitCells buy{}, sell{};        // Row, CursorRow
  ClockValue clock;                // Clock
  uint8_t speed1 = 0, speed2 = 0;  // Speed
  int block = 0;                   // TextBlock: 128..254
  std::array<uint8_t, 8> data{};   // TextBlock
  bool nonzero_fill = false;       // a command or clock frame whose zero bytes are not all zero
  std::string problem;             // Malformed: what is wrong
};

DecodedFrame DecodeFrame(const Frame& frame);

// Code page 852 to Unicode, for text that came over the line. Control bytes (0..31, 127)
// give U+0020 here; the callers decide how to show them.
char32_t Cp852Char(uint8_t byte);
// The bytes as UTF-8 for a terminal: code page 852 glyphs, every control byte a blank.
std::string Cp852Text(const std::string& bytes);

}  // namespace rb::sim
