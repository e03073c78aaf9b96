// The terminal key decoder: any character and any function key number the terminal library
// could hand over gives either "ignore" (0), an ordinary key 1..255, an extended key
// 256 + a PC scan code the programs know, or the break; printable ASCII comes through as
// itself, Enter, Backspace, Tab and Esc as their PC codes, and every other character as
// its code page 852 byte or nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "console/keys.h"
#include "console/text.h"
#include "platform/keymap.h"

namespace {

bool KnownScan(int scan) {
  return (scan >= 59 && scan <= 68) || (scan >= 71 && scan <= 73) || scan == 75 || scan == 77 ||
         (scan >= 79 && scan <= 83) || scan == 133 || scan == 134 || scan == 87 || scan == 88;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 4 <= size && i < 4096; i += 4) {
    uint32_t v;
    std::memcpy(&v, data + i, 4);
    const char32_t c = (v & 0x80000000u) ? (v & 0xFF) : (v % 0x110000);
    const rb::KeyCode k = rb::KeyFromCharacter(c);
    FUZZ_CHECK(k <= 255 || k == rb::kKeyBreak, "character U+%04X gives key %u", unsigned(c), k);
    if (c >= 0x20 && c <= 0x7E) FUZZ_CHECK(k == c, "ASCII %u gives key %u", unsigned(c), k);
    if (c == '\r' || c == '\n') FUZZ_CHECK(k == rb::kKeyEnter, "line end gives key %u", k);
    if (c == 0x7F || c == 8) FUZZ_CHECK(k == rb::kKeyBackspace, "DEL/BS gives key %u", k);
    if (c == 9) FUZZ_CHECK(k == rb::kKeyTab, "Tab gives key %u", k);
    if (c == 27) FUZZ_CHECK(k == rb::kKeyEsc, "Esc gives key %u", k);
    if (c == 0) FUZZ_CHECK(k == 0, "NUL gives key %u", k);
    if (c >= 0x80) {
      const auto byte = rb::UnicodeToCp852(c);
      FUZZ_CHECK(k == 0 || (byte && k == *byte), "U+%04X gives key %u, code page 852 has %d",
                 unsigned(c), k, byte ? int(*byte) : -1);
      if (byte && *byte >= 0x80) FUZZ_CHECK(k == *byte, "U+%04X lost (key %u)", unsigned(c), k);
    }

    const int fk = static_cast<int>(v);
    const rb::KeyCode f = rb::KeyFromFunctionKey(fk);
    FUZZ_CHECK(f == 0 || f == rb::kKeyEnter || f == rb::kKeyBackspace ||
                   (f > 256 && f < 512 && KnownScan(f - 256)),
               "function key %d gives key %u", fk, f);
    (void)rb::TerminalKeyName(fk);
  }
  return 0;
}
