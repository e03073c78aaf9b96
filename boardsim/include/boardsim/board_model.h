// What the simulated board shows: its rows, the message display, the clock and the service
// states, changed by decoded frames. Pure: every call gets the time (ms, monotonic) from
// its caller, so the clock and the scrolling are testable without real time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "boardsim/frame_decoder.h"

namespace rb::sim {

inline constexpr int kBoardRows = 32;   // address bytes 0..31
inline constexpr int kEditorRows = 24;  // the rows the rate editor sends: always shown
inline constexpr int64_t kMakerShowMs =
    10000;  // how long the maker's data stay on the message display
inline constexpr char32_t kMakerText[] = U"rateboard boardsim - symulator tablicy kursów walut";

struct RowState {
  bool received = false;
  DigitCells buy{}, sell{};
};

// A date and time that runs on from the last clock frame.
struct ClockState {
  bool set = false;
  bool valid = false;
  Frame raw{};               // the clock frame as received
  int64_t base_seconds = 0;  // seconds since 1970-01-01 of the received time
  int64_t set_at_ms = 0;
};

struct CursorState {
  bool shown = false;
  int command = 0;  // 48..88 or 91
  DigitCells buy{}, sell{};
  int dot_toggles = 0;   // how often the point under the cursor was switched
  int brak_toggles = 0;  // how often the "brak" mark under the cursor was switched
};

class Board {
 public:
  // Applies one decoded frame and gives its log line (without the time).
  std::string Apply(const DecodedFrame& frame, int64_t now_ms);
  // A partial frame that a silence ended; gives its log line.
  std::string NoteCut(const std::vector<uint8_t>& bytes, int64_t now_ms);

  // The board as plain UTF-8 text, one line per row, with the message, the clock and the
  // service states.
  std::string PictureText(int64_t now_ms) const;

  // The rows shown as digits: the lit test pattern while the board test is on.
  DigitCells ShownBuy(int row) const;  // row 1..32
  DigitCells ShownSell(int row) const;
  // Rows 1..24, and rows 25..32 when they were addressed.
  int ShownRowCount() const;
  // The clock as "DD.MM.YYYY HH:MM:SS", or empty before any clock frame.
  std::string ClockText(int64_t now_ms) const;
  // The message display's window of the given width (code points, UTF-8).
  std::string MessageWindow(int width, int64_t now_ms) const;
  // The service line: board test, maker's data, cursor, upload in progress.
  std::string StatusText(int64_t now_ms) const;

  const RowState& Row(int row) const { return rows_[static_cast<size_t>(row - 1)]; }
  const std::string& Message() const { return message_; }  // code page 852 bytes
  bool TestOn() const { return test_on_; }
  bool Uploading() const { return uploading_; }
  uint8_t Speed1() const { return speed1_; }
  uint8_t Speed2() const { return speed2_; }
  const CursorState& Cursor() const { return cursor_; }
  const ClockState& Clock() const { return clock_; }
  // The last unknown, malformed or cut frames, newest last (at most five).
  const std::deque<std::string>& Problems() const { return problems_; }
  int FrameCount() const { return frames_; }
  int UnknownCount() const { return unknown_; }
  int MalformedCount() const { return malformed_; }
  int CutCount() const { return cut_; }

  // ms for the message display to move by one column at the speed last set.
  int64_t ScrollStepMs() const;

 private:
  // What a text block did to the upload, for its log line.
  struct TextStep {
    bool end = false;                 // eight zero bytes: the end of the text
    bool outside = false;             // no upload under way: ignored
    std::optional<size_t> abandoned;  // block 128 cut an upload of this many bytes short
    std::optional<int> expected;      // the block that should have come: frames lost
  };
  void Change(const DecodedFrame& frame, int64_t now_ms);
  std::string ApplyText(const DecodedFrame& frame, int64_t now_ms);
  TextStep TakeText(const DecodedFrame& frame, int64_t now_ms);
  std::string TextLine(const DecodedFrame& frame, const TextStep& step) const;
  void FinishUpload(int64_t now_ms);
  int64_t ScrollOffset(int64_t now_ms) const;
  void NoteProblem(std::string line);

  std::array<RowState, kBoardRows> rows_{};
  bool test_on_ = false;
  int64_t maker_at_ms_ = -1;
  CursorState cursor_;
  ClockState clock_;

  uint8_t speed1_ = 5, speed2_ = 0;
  std::string message_;
  int64_t scroll_base_offset_ = 0, scroll_base_ms_ = 0;

  bool uploading_ = false;
  int next_block_ = 128;
  std::string upload_;

  std::deque<std::string> problems_;
  int frames_ = 0, unknown_ = 0, malformed_ = 0, cut_ = 0;
};

// Bytes from the line in a log line: code page 852 as UTF-8 inside double quotes, control
// bytes, quotes and backslashes as \xNN escapes.
std::string QuotedText(const std::string& bytes);
// The log line of a decoded frame other than a text block (without the time).
std::string FrameLine(const DecodedFrame& frame);
std::string HexBytes(const uint8_t* bytes, size_t n);

}  // namespace rb::sim
