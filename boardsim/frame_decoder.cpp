// Frame reassembly and decoding for the simulated board.
#include "boardsim/frame_decoder.h"

#include <algorithm>

#include "console/text.h"

namespace rb::sim {

namespace {

// 130 and 131 also fall in the 128..254 range of text block addresses, so a byte of either value
// does not by itself mark a frame's edge; only positions 1 and 10 are checked for them.
constexpr uint8_t kDataStartByte = 130;
constexpr uint8_t kDataEndByte = 131;
constexpr uint8_t kSpeedAddressByte = 127;
constexpr uint8_t kClockAddressByte = 40;
constexpr uint8_t kPointBit = 16;

// A packed BCD byte as a number, or -1 when a nibble is above 9.
int FromBcd(uint8_t b) {
  // Each nibble is one decimal digit: 0x59 gives 5 * 10 + 9 = 59, while 0x5A gives -1 because its
  // low nibble is 10.
  const int hi = b >> 4, lo = b & 0x0F;
  if (hi > 9 || lo > 9) return -1;
  return hi * 10 + lo;
}

// Both ends are included, so AllZero(frame, 1, 10) covers everything after the address byte.
bool AllZero(const Frame& f, int from, int to) {
  for (int i = from; i <= to; ++i)
    if (f[static_cast<size_t>(i)] != 0) return false;
  return true;
}

bool IsCursorRowAddress(uint8_t a) {
  return (a >= 47 && a <= 87) || a == 90;
}

}  // namespace

// Frames are split by byte count and silence alone, not by content. The silence check has to run
// before the new byte is stored: otherwise a byte arriving after a long gap would be joined to the
// stale partial frame, and the frames after it would be split at the wrong places.
std::vector<FrameAssembler::Event> FrameAssembler::Feed(uint8_t byte, int64_t now_ms) {
  std::vector<Event> events;
  if (auto cut = Idle(now_ms)) events.push_back(std::move(*cut));
  pending_.push_back(byte);
  last_byte_ms_ = now_ms;
  if (pending_.size() == static_cast<size_t>(kFrameBytes)) {
    events.push_back(Event{Event::Kind::Complete, std::move(pending_), now_ms});
    // A moved-from vector has an unspecified content, so it is cleared before the next frame
    // collects in it.
    pending_.clear();
  }
  return events;
}

// A gap of exactly resync_ms_ already cuts, which matches the time NextDeadline gives. The event
// carries the time of the last byte received, not the time the silence was noticed.
std::optional<FrameAssembler::Event> FrameAssembler::Idle(int64_t now_ms) {
  if (pending_.empty() || now_ms - last_byte_ms_ < resync_ms_) return std::nullopt;
  Event cut{Event::Kind::Cut, std::move(pending_), last_byte_ms_};
  pending_.clear();
  return cut;
}

std::optional<int64_t> FrameAssembler::NextDeadline() const {
  if (pending_.empty()) return std::nullopt;
  return last_byte_ms_ + resync_ms_;
}

// Codes below 32 are a glyph in the low four bits plus 16 for the point: 3 is a plain 3, 19 is a 3
// with its point, 30 a minus with its point. From 32 up the point bit is not looked at. The raw
// code is kept in every case.
DigitCell DecodeDigit(uint8_t code) {
  DigitCell cell;
  cell.code = code;
  if (code < 32) {
    cell.point = (code & kPointBit) != 0;
    const uint8_t base = code & 0x0F;
    if (base <= 9) {
      cell.glyph = DigitCell::Glyph::Digit;
      cell.digit = base;
    } else if (base == 14) {
      cell.glyph = DigitCell::Glyph::Minus;
    } else if (base == 15 && !cell.point) {
      cell.glyph = DigitCell::Glyph::Blank;
    } else {
      // 10..13, 26..29 and 31 (a blank with its point): codes the link never sends.
      cell.glyph = DigitCell::Glyph::Unknown;
    }
  } else {
    cell.glyph = DigitCell::Glyph::Unknown;
  }
  return cell;
}

DigitCells DecodeGroup(const Codes& codes) {
  DigitCells cells;
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = DecodeDigit(codes[i]);
  return cells;
}

// A point adds a character of its own, so five cells give 5 to 10 characters, and groups with
// different points don't line up; AlignedGroupText evens that out.
std::string GroupText(const DigitCells& cells) {
  std::string text;
  for (const DigitCell& c : cells) {
    switch (c.glyph) {
      case DigitCell::Glyph::Digit:
        text += static_cast<char>('0' + c.digit);
        break;
      case DigitCell::Glyph::Minus:
        text += '-';
        break;
      case DigitCell::Glyph::Blank:
        text += ' ';
        break;
      case DigitCell::Glyph::Unknown:
        text += '?';
        break;
    }
    if (c.point) text += '.';
  }
  return text;
}

std::string AlignedGroupText(const DigitCells& cells) {
  DigitCells inner = cells;
  // The last cell's point is taken out and given a fixed tenth column. The rest is at most five
  // glyphs and four points, hence the 9. Codes 15, 4, 18, 5, 0 give " 42.50", which gets three
  // spaces in front and one behind, so the last digit stands in the same column with or without a
  // point.
  inner[4].point = false;
  std::string text = GroupText(inner);
  if (text.size() < 9) text.insert(0, 9 - text.size(), ' ');
  return text + (cells[4].point ? "." : " ");
}

const char* FrameKindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::Row:
      return "row";
    case FrameKind::TestOn:
      return "test-on";
    case FrameKind::TestOff:
      return "test-off";
    case FrameKind::Maker:
      return "maker";
    case FrameKind::Clock:
      return "clock";
    case FrameKind::CursorRow:
      return "cursor-row";
    case FrameKind::CursorOff:
      return "cursor-off";
    case FrameKind::DotToggle:
      return "dot-toggle";
    case FrameKind::BrakToggle:
      return "brak-toggle";
    case FrameKind::Speed:
      return "speed";
    case FrameKind::TextBlock:
      return "text-block";
    case FrameKind::Unknown:
      return "unknown";
    case FrameKind::Malformed:
      return "malformed";
  }
  // Reached only by a value outside the enumeration, as each listed kind returns above.
  return "unknown";
}

namespace {

// The kind of frame an address byte stands for, before its bytes are looked at.
FrameKind KindOfAddress(uint8_t a) {
  // The tests run in order and lean on the returns before them: the parity test below sees only
  // 32..37. Addresses are one less than their commands, so an even address is an odd command. What
  // no test claims, such as 38, 88 or 255, ends as Unknown.
  if (a <= 31) return FrameKind::Row;
  // Commands 33, 35, 37 start the board test; 34, 36, 38 end it.
  if (a <= 37) return (a % 2 == 0) ? FrameKind::TestOn : FrameKind::TestOff;
  if (a == 39) return FrameKind::Maker;
  if (a == kClockAddressByte) return FrameKind::Clock;
  if (IsCursorRowAddress(a)) return FrameKind::CursorRow;
  if (a == 89) return FrameKind::CursorOff;
  if (a == 91) return FrameKind::DotToggle;
  if (a == 92) return FrameKind::BrakToggle;
  if (a == kSpeedAddressByte) return FrameKind::Speed;
  if (a >= 128 && a <= 254) return FrameKind::TextBlock;
  return FrameKind::Unknown;
}

void DecodeGroups(const Frame& frame, DecodedFrame& d) {
  Codes buy, sell;
  // Byte 0 is the address, bytes 1..5 are the buy codes and 6..10 the sell codes.
  std::copy(frame.begin() + 1, frame.begin() + 6, buy.begin());
  std::copy(frame.begin() + 6, frame.end(), sell.begin());
  d.buy = DecodeGroup(buy);
  d.sell = DecodeGroup(sell);
}

void DecodeClock(const Frame& frame, DecodedFrame& d) {
  ClockValue& c = d.clock;
  c.second = FromBcd(frame[1]);
  c.minute = FromBcd(frame[2]);
  c.hour = FromBcd(frame[3]);
  c.day = FromBcd(frame[4]);
  c.month = FromBcd(frame[5]);
  const int yy = FromBcd(frame[6]);
  // A bad year byte must stay recognisable: adding 2000 to -1 would give the plausible year 1999.
  c.year = yy < 0 ? -1 : 2000 + yy;
  // FromBcd's -1 fails each lower bound, so bad BCD and out-of-range values are both caught here.
  // The fields keep what was decoded even when the clock is not valid.
  c.valid = c.second >= 0 && c.second <= 59 && c.minute >= 0 && c.minute <= 59 && c.hour >= 0 &&
            c.hour <= 23 && c.day >= 1 && c.day <= 31 && c.month >= 1 && c.month <= 12 && yy >= 0;
  d.nonzero_fill = !AllZero(frame, 7, 10);
}

// The speed and text frames carry their data between the 130 and 131 markers; without
// them the frame is malformed.
bool Framed(const Frame& frame, const char* what, DecodedFrame& d) {
  if (frame[1] == kDataStartByte && frame[10] == kDataEndByte) return true;
  // This replaces the kind set from the address, and the callers return at once, so a malformed
  // frame keeps its address, command and raw bytes but gets no speeds or text data.
  d.kind = FrameKind::Malformed;
  d.problem = std::string(what) + " frame without its 130/131 markers";
  return false;
}

void DecodeSpeed(const Frame& frame, DecodedFrame& d) {
  if (!Framed(frame, "speed", d)) return;
  d.speed1 = frame[2];
  d.speed2 = frame[3];
  d.nonzero_fill = !AllZero(frame, 4, 9);
}

void DecodeTextBlock(const Frame& frame, DecodedFrame& d) {
  if (!Framed(frame, "text block", d)) return;
  d.block = frame[0];
  // Bytes 2..9, the eight between the markers, are copied as they came; conversion from code page
  // 852 is left to Cp852Text.
  std::copy(frame.begin() + 2, frame.begin() + 10, d.data.begin());
}

}  // namespace

// The address alone picks the decoder, and the raw bytes, address and command are filled in first
// so that they are present for unknown and malformed frames too. Nonzero fill bytes only set a
// flag; they don't change the kind.
DecodedFrame DecodeFrame(const Frame& frame) {
  DecodedFrame d;
  d.bytes = frame;
  d.address = frame[0];
  d.command = frame[0] + 1;
  d.kind = KindOfAddress(frame[0]);
  switch (d.kind) {
    case FrameKind::Row:
      // Addresses count from 0 and rows from 1: address 0 is row 1, address 31 is row 32.
      d.row = frame[0] + 1;
      DecodeGroups(frame, d);
      break;
    case FrameKind::CursorRow:
      DecodeGroups(frame, d);
      break;
    case FrameKind::Clock:
      DecodeClock(frame, d);
      break;
    case FrameKind::Speed:
      DecodeSpeed(frame, d);
      break;
    case FrameKind::TextBlock:
      DecodeTextBlock(frame, d);
      break;
    case FrameKind::TestOn:
    case FrameKind::TestOff:
    case FrameKind::Maker:
    case FrameKind::CursorOff:
    case FrameKind::DotToggle:
    case FrameKind::BrakToggle:
      // A plain command: its ten other bytes are zero.
      d.nonzero_fill = !AllZero(frame, 1, 10);
      break;
    case FrameKind::Unknown:
    case FrameKind::Malformed:
      break;
  }
  return d;
}

char32_t Cp852Char(uint8_t byte) {
  // Control bytes become spaces rather than being dropped, so each byte still gives one character
  // and positions in the text are kept.
  if (byte < 32 || byte == 127) return U' ';
  return Cp852ToUnicode(byte);
}

std::string Cp852Text(const std::string& bytes) {
  std::string out;
  // Only a starting size: characters outside ASCII take more than one byte in UTF-8, and the
  // string then grows.
  out.reserve(bytes.size());
  for (unsigned char b : bytes) AppendUtf8(out, Cp852Char(b));
  return out;
}

}  // namespace rb::sim
