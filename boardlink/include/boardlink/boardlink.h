// The board link: serial line output, the board's digit codes and row frames, and the
// service frames (commands, message speed, text upload, clock). Frame contents are pure
// values; the Send* operations put them byte by byte into the frame in hand (SendByte after
// InitLine), which goes to the line (boardlink/line.h) whole, with its kind and number.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boardlink/line.h"

namespace rb {

extern PortIndex ComPort;  // 0..3; set once by the program before its first frame

inline constexpr uint8_t LineParams = 0x93;  // 1200 baud, no parity, 1 stop bit, 8 data bits
// One byte on that line: ten bit times at 1200 baud, 1/120 s to the nanosecond below.
inline constexpr std::chrono::nanoseconds kLineByteTime{8'333'333};
inline constexpr size_t kFrameBytes = std::tuple_size_v<BoardFrame>;

// The line for the next frame: opened for ComPort and set up, waiting for another
// sender's frame as long as the line allows; the frame in hand starts empty.
void InitLine();
// The per-byte rule, in this one place: a byte goes to the transmitter only when the one
// before has completely left it, so byte k of a frame is handed over k byte times after the
// first. SendByte puts b into the frame in hand; the eleventh byte hands the whole frame to
// the line, which gives when its first byte went.
void SendByte(uint8_t b);
// When byte k (0-based) of a frame whose first byte went at `first` is handed over.
constexpr std::chrono::nanoseconds HandOverOf(std::chrono::nanoseconds first, size_t k) {
  return first + static_cast<int64_t>(k) * kLineByteTime;
}
// When the last byte of that frame has completely left the line.
constexpr std::chrono::nanoseconds LineFreeAfter(std::chrono::nanoseconds first) {
  return first + static_cast<int64_t>(kFrameBytes) * kLineByteTime;
}

// Frames.

using DigitCode = uint8_t;
using DigitGroup = std::array<DigitCode, 5>;

inline constexpr uint16_t RowPause = 300;  // ms after a row frame
inline constexpr uint8_t SpeedAddress = 127;
inline constexpr uint8_t ClockAddress = 40;
inline constexpr uint8_t DataStart = 130;
inline constexpr uint8_t DataEnd = 131;
inline constexpr uint8_t FirstTextBlock = 128;
inline constexpr uint16_t TextBlockLimit = 255;
inline constexpr uint16_t TextBlockPause = 30;  // ms

// Pure frame contents.
DigitGroup DigitGroupOf(std::string_view rate_text);
// The five positions as the board shows them: a digit, "-" or a blank each, a lit decimal
// point as "." after its position ("  4.15" for the codes 15 15 20 1 5).
std::string DigitGroupText(const DigitGroup& group);
BoardFrame RowFrameOf(uint8_t row, std::string_view buy, std::string_view sell);
BoardFrame CommandFrameOf(uint8_t command);
BoardFrame SpeedFrameOf(std::string_view first, std::string_view second);
BoardFrame TextBlockFrameOf(uint8_t block, const uint8_t* data, size_t n);  // n <= 8
BoardFrame TextEndFrameOf(uint8_t block);
BoardFrame ClockFrameOf(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                        uint8_t second);
uint8_t ToBcd(uint16_t v);
// The frames of a whole upload of these bytes, in order.
std::vector<BoardFrame> TextUploadFrames(std::string_view file_bytes);

// The frames with their kind and number, as the line takes them.
LineFrame RowLineFrame(uint8_t row, std::string_view buy, std::string_view sell);

// Sending, each frame with its pause (the program waits it out on the console).
void EncodeDigits(std::string_view rate_text);  // five SendByte calls, inside a frame
void SendRow(uint8_t row, std::string_view buy, std::string_view sell);
void SendCommand(uint8_t command);
void SendScrollSpeed(std::string_view first, std::string_view second);
void SendTextFile(std::string_view path);  // empty path: standard input
void SendClock();

// Sending without waiting, for a sender that runs its own wait (the editor): the frame for
// ComPort, the line taken only when no other sender has it, the line handed back. Ready:
// the frame went, and its pause ends at pause_ends (from the hand-over of its last byte);
// Busy: another sender has the line, nothing was sent, ask again; Failed: the frame did not
// go (LastFrameFailure), and a frame that never reached the line owes no pause.
struct FrameStart {
  LineReady ready = LineReady::Failed;
  std::chrono::nanoseconds pause_ends{0};
};
FrameStart StartFrame(const LineFrame& frame, uint16_t pause_ms);
// The pause of the frame last started has ended: a line gone meanwhile fails that frame
// (LastFrameFailure).
void EndPause();

// What the link could not do: the failure of the last frame, or empty when it went through.
std::optional<LinkFailure> LastFrameFailure();
// Returns when every byte handed over has left the line and the pause of the last frame,
// should it not have been ended yet (EndPause), is over; programs call it before they end.
void DrainLine();

}  // namespace rb
