// Frame reassembly and decoding for the simulated board.
#include "boardsim/frame_decoder.h"

#include <algorithm>

namespace rb::sim {

namespace {

constexpr uint8_t DataStartByte = 130;
constexpr uint8_t DataEndByte = 131;
constexpr uint8_t SpeedAddressByte = 127;
constexpr uint8_t ClockAddressByte = 40;
constexpr uint8_t PointBit = 16;

// The upper half of code page 852.
constexpr std::array<char16_t, 128> kUpperHalf{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x016F, 0x0107, 0x00E7, 0x0142, 0x00EB, 0x0150, 0x0151,
    0x00EE, 0x0179, 0x00C4, 0x0106, 0x00C9, 0x0139, 0x013A, 0x00F4, 0x00F6, 0x013D, 0x013E, 0x015A,
    0x015B, 0x00D6, 0x00DC, 0x0164, 0x0165, 0x0141, 0x00D7, 0x010D, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x0104, 0x0105, 0x017D, 0x017E, 0x0118, 0x0119, 0x00AC, 0x017A, 0x010C, 0x015F, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x011A, 0x015E, 0x2563, 0x2551, 0x2557,
    0x255D, 0x017B, 0x017C, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x0102, 0x0103,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x0111, 0x0110, 0x010E, 0x00CB,
    0x010F, 0x0147, 0x00CD, 0x00CE, 0x011B, 0x2518, 0x250C, 0x2588, 0x2584, 0x0162, 0x016E, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x0143, 0x0144, 0x0148, 0x0160, 0x0161, 0x0154, 0x00DA, 0x0155, 0x0170,
    0x00FD, 0x00DD, 0x0163, 0x00B4, 0x00AD, 0x02DD, 0x02DB, 0x02C7, 0x02D8, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x02D9, 0x0171, 0x0158, 0x0159, 0x25A0, 0x00A0,
};

// A packed BCD byte as a number, or -1 when a nibble is above 9.
int FromBcd(uint8_t b) {
  const int hi = b >> 4, lo = b & 0x0F;
  if (hi > 9 || lo > 9) return -1;
  return hi * 10 + lo;
}

bool AllZero(const Frame& f, int from, int to) {
  for (int i = from; i <= to; ++i)
    if (f[static_cast<size_t>(i)] != 0) return false;
  return true;
}

bool IsCursorRowAddress(uint8_t a) {
  return (a >= 47 && a <= 87) || a == 90;
}

}  // namespace

std::vector<FrameAssembler::Event> FrameAssembler::Feed(uint8_t byte, int64_t now_ms) {
  std::vector<Event> events;
  if (auto cut = Idle(now_ms)) events.push_back(std::move(*cut));
  pending_.push_back(byte);
  last_byte_ms_ = now_ms;
  if (pending_.size() == static_cast<size_t>(FrameBytes)) {
    events.push_back(Event{Event::Kind::Complete, std::move(pending_), now_ms});
    pending_.clear();
  }
  return events;
}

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

DigitCell DecodeDigit(uint8_t code) {
  DigitCell cell;
  cell.code = code;
  if (code < 32) {
    cell.point = (code & PointBit) != 0;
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
  return "unknown";
}

DecodedFrame DecodeFrame(const Frame& frame) {
  DecodedFrame d;
  d.bytes = frame;
  const uint8_t a = frame[0];
  d.address = a;
  d.command = a + 1;
  auto groups = [&] {
    Codes buy, sell;
    std::copy(frame.begin() + 1, frame.begin() + 6, buy.begin());
    std::copy(frame.begin() + 6, frame.end(), sell.begin());
    d.buy = DecodeGroup(buy);
    d.sell = DecodeGroup(sell);
  };
  auto framed = [&](const char* what) {
    if (frame[1] == DataStartByte && frame[10] == DataEndByte) return true;
    d.kind = FrameKind::Malformed;
    d.problem = std::string(what) + " frame without its 130/131 markers";
    return false;
  };

  if (a <= 31) {
    d.kind = FrameKind::Row;
    d.row = a + 1;
    groups();
  } else if (a <= 37) {
    // Commands 33, 35, 37 start the board test; 34, 36, 38 end it.
    d.kind = (a % 2 == 0) ? FrameKind::TestOn : FrameKind::TestOff;
    d.nonzero_fill = !AllZero(frame, 1, 10);
  } else if (a == 39) {
    d.kind = FrameKind::Maker;
    d.nonzero_fill = !AllZero(frame, 1, 10);
  } else if (a == ClockAddressByte) {
    d.kind = FrameKind::Clock;
    ClockValue& c = d.clock;
    c.second = FromBcd(frame[1]);
    c.minute = FromBcd(frame[2]);
    c.hour = FromBcd(frame[3]);
    c.day = FromBcd(frame[4]);
    c.month = FromBcd(frame[5]);
    const int yy = FromBcd(frame[6]);
    c.year = yy < 0 ? -1 : 2000 + yy;
    c.valid = c.second >= 0 && c.second <= 59 && c.minute >= 0 && c.minute <= 59 && c.hour >= 0 &&
              c.hour <= 23 && c.day >= 1 && c.day <= 31 && c.month >= 1 && c.month <= 12 && yy >= 0;
    d.nonzero_fill = !AllZero(frame, 7, 10);
  } else if (IsCursorRowAddress(a)) {
    d.kind = FrameKind::CursorRow;
    groups();
  } else if (a == 89) {
    d.kind = FrameKind::CursorOff;
    d.nonzero_fill = !AllZero(frame, 1, 10);
  } else if (a == 91) {
    d.kind = FrameKind::DotToggle;
    d.nonzero_fill = !AllZero(frame, 1, 10);
  } else if (a == 92) {
    d.kind = FrameKind::BrakToggle;
    d.nonzero_fill = !AllZero(frame, 1, 10);
  } else if (a == SpeedAddressByte) {
    if (framed("speed")) {
      d.kind = FrameKind::Speed;
      d.speed1 = frame[2];
      d.speed2 = frame[3];
      d.nonzero_fill = !AllZero(frame, 4, 9);
    }
  } else if (a >= 128 && a <= 254) {
    if (framed("text block")) {
      d.kind = FrameKind::TextBlock;
      d.block = a;
      std::copy(frame.begin() + 2, frame.begin() + 10, d.data.begin());
    }
  } else {
    d.kind = FrameKind::Unknown;
  }
  return d;
}

char32_t Cp852Char(uint8_t byte) {
  if (byte < 32 || byte == 127) return U' ';
  if (byte < 128) return byte;
  return kUpperHalf[byte - 128];
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Cp852Text(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) AppendUtf8(out, Cp852Char(b));
  return out;
}

}  // namespace rb::sim
