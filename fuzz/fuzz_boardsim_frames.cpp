// The simulator's receiving side on an arbitrary byte stream with arbitrary gaps: the
// assembler loses and invents no byte (complete frames of 11, cut ones of 1..10, the rest
// pending), a digit code decodes to what the board's code table says, and what the board
// picture, the message display and the log lines give a terminal holds no control byte
// from the line (no C0 other than LF, no DEL, no C1) and is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "boardsim/board_model.h"
#include "boardsim/frame_decoder.h"
#include "check.h"

namespace {

// Valid UTF-8 with no C0 byte but LF, no DEL and no C1 code point.
bool CleanForTerminal(const std::string& s, bool allow_lf) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(allow_lf && c == '\n')) || c == 0x7F) return false;
      i++;
      continue;
    }
    if (c < 0xC2 || c > 0xF4) return false;
    const int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    if (i + static_cast<size_t>(n) >= s.size()) return false;
    uint32_t cp = c & (0x3F >> n);
    for (int k = 1; k <= n; k++) {
      const auto cc = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp >= 0x80 && cp <= 0x9F) return false;
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

void CheckCell(const rb::sim::DigitCell& cell, uint8_t code) {
  FUZZ_CHECK(cell.code == code, "cell code %u for %u", cell.code, code);
  const uint8_t base = code & 0x0F;
  const bool known =
      code <= 9 || code == 14 || code == 15 || (code >= 16 && code <= 25) || code == 30;
  if (!known) {
    FUZZ_CHECK(cell.glyph == rb::sim::DigitCell::Glyph::Unknown, "code %u not unknown", code);
    return;
  }
  FUZZ_CHECK(cell.point == (code >= 16), "code %u point %d", code, cell.point);
  if (base <= 9) {
    FUZZ_CHECK(cell.glyph == rb::sim::DigitCell::Glyph::Digit && cell.digit == base,
               "code %u is not digit %u", code, base);
  } else if (base == 14) {
    FUZZ_CHECK(cell.glyph == rb::sim::DigitCell::Glyph::Minus, "code %u is not minus", code);
  } else {
    FUZZ_CHECK(cell.glyph == rb::sim::DigitCell::Glyph::Blank, "code %u is not blank", code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 6000) return 0;
  // Pairs of bytes: a gap (ms since the previous byte) and the byte from the line.
  rb::sim::FrameAssembler assembler;
  rb::sim::Board board;
  int64_t now = 0;
  size_t fed = 0, out = 0;
  auto take = [&](const rb::sim::FrameAssembler::Event& e) {
    out += e.bytes.size();
    std::string line;
    if (e.kind == rb::sim::FrameAssembler::Event::Kind::Complete) {
      FUZZ_CHECK(e.bytes.size() == 11, "complete frame of %zu bytes", e.bytes.size());
      rb::sim::Frame f{};
      for (size_t i = 0; i < 11; i++) f[i] = e.bytes[i];
      const rb::sim::DecodedFrame d = rb::sim::DecodeFrame(f);
      FUZZ_CHECK(d.bytes == f && d.address == f[0], "decoded frame lost its bytes");
      if (d.kind == rb::sim::FrameKind::Row || d.kind == rb::sim::FrameKind::CursorRow) {
        for (size_t i = 0; i < 5; i++) {
          CheckCell(d.buy[i], f[1 + i]);
          CheckCell(d.sell[i], f[6 + i]);
        }
        FUZZ_CHECK(CleanForTerminal(rb::sim::GroupText(d.buy), false),
                   "group text has control bytes");
      }
      if (f[0] <= 31)
        FUZZ_CHECK(d.kind == rb::sim::FrameKind::Row && d.row == f[0] + 1,
                   "address %u is not row %u", f[0], f[0] + 1);
      line = board.Apply(d, e.at_ms);
    } else {
      FUZZ_CHECK(e.bytes.size() >= 1 && e.bytes.size() <= 10, "cut frame of %zu bytes",
                 e.bytes.size());
      line = board.NoteCut(e.bytes, e.at_ms);
    }
    FUZZ_CHECK(CleanForTerminal(line, false), "log line holds a control byte: %s", line.c_str());
  };
  for (size_t i = 0; i + 1 < size; i += 2) {
    now += data[i] % 64;
    if (auto idle = assembler.Idle(now)) take(*idle);
    for (const auto& e : assembler.Feed(data[i + 1], now)) take(e);
    fed++;
  }
  if (auto idle = assembler.Idle(now + 1000)) take(*idle);
  FUZZ_CHECK(out + assembler.PendingBytes() == fed, "fed %zu bytes, %zu came out, %zu pending", fed,
             out, assembler.PendingBytes());
  FUZZ_CHECK(assembler.PendingBytes() == 0, "partial frame still pending after a long silence");
  FUZZ_CHECK(CleanForTerminal(board.PictureText(now + 1000), true),
             "board picture holds a control byte");
  FUZZ_CHECK(CleanForTerminal(board.MessageWindow(40, now + 5000), false),
             "message window holds a control byte");
  FUZZ_CHECK(CleanForTerminal(board.StatusText(now + 1000), false),
             "status line holds a control byte");
  return 0;
}
