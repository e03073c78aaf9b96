// The board's frames as values: the digit group of a rate text, and the eleven bytes of
// every kind of frame. Nothing here touches the line.
#include <algorithm>

#include "boardlink/boardlink.h"
#include "console/text.h"

namespace rb {

namespace {

constexpr DigitCode kBlankCode = 15;
constexpr DigitCode kMinusCode = 14;
constexpr uint8_t kPointOffset = 16;
constexpr size_t kTextBlockBytes = 8;

// A speed text as the board gets it: the number's low 8 bits, 0 for a text that is no
// number (the empty text included).
uint8_t SpeedByteOf(std::string_view text) {
  const IntegerResult r = TextToInteger(text);
  return r.error_position == 0 ? static_cast<uint8_t>(r.value) : 0;
}

}  // namespace

// Scans the text from its last character to its first and fills the group from the right.
// WritePos is the position (1..5) written next; PendingPoint is 16 while a "." or ","
// waits for the digit or minus to its left.
DigitGroup DigitGroupOf(std::string_view rate_text) {
  DigitGroup group;
  group.fill(kBlankCode);
  size_t WritePos = 5;
  uint8_t PendingPoint = 0;

  const size_t length = rate_text.size();
  for (size_t i = length; i >= 1; --i) {
    const char ch = rate_text[i - 1];
    if (ch == '.' || ch == ',') {
      PendingPoint = kPointOffset;
    } else if (ch >= '0' && ch <= '9') {
      group[WritePos - 1] = static_cast<DigitCode>(ch - '0' + PendingPoint);
      PendingPoint = 0;
      if (WritePos > 1) --WritePos;
    } else if (ch == '-') {
      group[WritePos - 1] = static_cast<DigitCode>(kMinusCode + PendingPoint);
      PendingPoint = 0;
      if (WritePos > 1) --WritePos;
    } else if (ch == ' ' && i < length) {
      // A space passes over one position, which stays blank, and cancels a pending point.
      if (WritePos > 1) --WritePos;
      PendingPoint = 0;
    }
    // Anything else, a last space included, takes no position; a pending point stays.
  }
  return group;
}

std::string DigitGroupText(const DigitGroup& group) {
  std::string text;
  for (const DigitCode code : group) {
    const int symbol = code % kPointOffset;
    if (symbol <= 9) {
      text += static_cast<char>('0' + symbol);
    } else if (symbol == kMinusCode) {
      text += '-';
    } else {
      text += ' ';
    }
    if (code >= kPointOffset) text += '.';
  }
  return text;
}

BoardFrame RowFrameOf(uint8_t row, std::string_view buy, std::string_view sell) {
  BoardFrame frame{};
  frame[0] = static_cast<uint8_t>(row - 1);
  const DigitGroup b = DigitGroupOf(buy);
  const DigitGroup s = DigitGroupOf(sell);
  std::copy(b.begin(), b.end(), frame.begin() + 1);
  std::copy(s.begin(), s.end(), frame.begin() + 6);
  return frame;
}

BoardFrame CommandFrameOf(uint8_t command) {
  BoardFrame frame{};
  frame[0] = static_cast<uint8_t>(command - 1);
  return frame;
}

BoardFrame SpeedFrameOf(std::string_view first, std::string_view second) {
  BoardFrame frame{};
  frame[0] = SpeedAddress;
  frame[1] = DataStart;
  frame[2] = SpeedByteOf(first);
  frame[3] = SpeedByteOf(second);
  frame[10] = DataEnd;
  return frame;
}

BoardFrame TextBlockFrameOf(uint8_t block, const uint8_t* data, size_t n) {
  BoardFrame frame{};
  frame[0] = block;
  frame[1] = DataStart;
  n = std::min(n, kTextBlockBytes);
  if (n > 0) std::copy(data, data + n, frame.begin() + 2);
  frame[10] = DataEnd;
  return frame;
}

BoardFrame TextEndFrameOf(uint8_t block) {
  // No data: eight bytes 0. A real (empty) buffer rather than a null pointer, which GCC's
  // -Wnonnull flags in the inlined copy at -O2 even though nothing is copied.
  static constexpr uint8_t kNoData[1] = {0};
  return TextBlockFrameOf(block, kNoData, 0);
}

uint8_t ToBcd(uint16_t v) {
  const uint16_t bcd = static_cast<uint16_t>((v / 10) * 16 + v % 10);
  return static_cast<uint8_t>(bcd);
}

BoardFrame ClockFrameOf(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                        uint8_t second) {
  // Years outside 2000..2099 give no true BCD value; the board gets what ToBcd makes.
  const uint16_t year_in_century = static_cast<uint16_t>(year - 2000);
  BoardFrame frame{};
  frame[0] = ClockAddress;
  frame[1] = ToBcd(second);
  frame[2] = ToBcd(minute);
  frame[3] = ToBcd(hour);
  frame[4] = ToBcd(day);
  frame[5] = ToBcd(month);
  frame[6] = ToBcd(year_in_century);
  return frame;
}

// Blocks of eight bytes numbered from 128; block 255 is never sent, so at most 127 blocks
// (1016 bytes) go out, and the end frame follows only when its number is still below 255.
std::vector<BoardFrame> TextUploadFrames(std::string_view file_bytes) {
  std::vector<BoardFrame> frames;
  uint16_t block = FirstTextBlock;
  size_t offset = 0;
  size_t n = 0;
  do {
    n = std::min(kTextBlockBytes, file_bytes.size() - offset);
    if (n > 0) {
      frames.push_back(
          TextBlockFrameOf(static_cast<uint8_t>(block),
                           reinterpret_cast<const uint8_t*>(file_bytes.data()) + offset, n));
      offset += n;
      ++block;
    }
  } while (n != 0 && block != TextBlockLimit);
  if (block < TextBlockLimit) frames.push_back(TextEndFrameOf(static_cast<uint8_t>(block)));
  return frames;
}

}  // namespace rb
