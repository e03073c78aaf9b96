// The board link: serial line output, the board's digit codes and row frames, and the
// service frames (commands, message speed, text upload, clock). Frame contents are pure
// values; the Send* operations hand them byte by byte to SendByte after InitLine.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boardlink/uart.h"

namespace rb {

using PortIndex = uint8_t;
extern PortIndex ComPort;  // 0..3; set once by the program before its first frame

inline constexpr std::array<uint16_t, 4> TxDataPorts{0x3F8, 0x2F8, 0x3E8, 0x2E8};
inline constexpr std::array<uint16_t, 4> LineControlPorts{0x3FB, 0x2FB, 0x3EB, 0x2EB};
inline constexpr std::array<uint16_t, 4> LineStatusPorts{0x3FD, 0x2FD, 0x3ED, 0x2ED};
inline constexpr std::array<uint16_t, 4> ModemControlPorts{0x3FC, 0x2FC, 0x3EC, 0x2EC};
inline constexpr uint8_t LineParams = 0x93;  // 1200 baud, no parity, 1 stop bit, 8 data bits
// One byte on that line: ten bit times at 1200 baud, 1/120 s to the nanosecond below.
inline constexpr std::chrono::nanoseconds kLineByteTime{8'333'333};
// Bits of the line status register: the transmit holding register is empty (bit 5), the
// shift register too (bit 6); both together: a transmitter with nothing left to send.
inline constexpr uint8_t kLineStatusHoldingEmpty = 0x20;
inline constexpr uint8_t kLineStatusShiftEmpty = 0x40;
inline constexpr uint8_t kLineStatusIdle = kLineStatusHoldingEmpty | kLineStatusShiftEmpty;

void InitLine();
void SendByte(uint8_t b);

// Frames.
using BoardFrame = std::array<uint8_t, 11>;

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

// Sending.
void EncodeDigits(std::string_view rate_text);  // five SendByte calls, inside a frame
void SendRow(uint8_t row, std::string_view buy, std::string_view sell);
void SendCommand(uint8_t command);
void SendScrollSpeed(std::string_view first, std::string_view second);
void SendTextFile(std::string_view path);  // empty path: standard input
void SendClock();

// What the link could not do: the failure of the last frame, or empty when it went through.
std::optional<LinkFailure> LastFrameFailure();
// Returns when every byte handed over has left the line; programs call it before they end.
void DrainLine();

}  // namespace rb
