// TextToInteger against a second, independent reading of the conversion rules: leading
// blanks, one optional sign, then decimal digits within the signed 32-bit range or "$" and
// at most 8 significant hex digits, nothing after them; an error gives value 0 and the
// 1-based position of the character where the conversion stopped (length + 1 at the end).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "console/text.h"

namespace {

struct Expected {
  int64_t value;
  size_t position;
};

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Expected Reference(std::string_view s) {
  size_t p = 0;
  const auto error = [](size_t at) { return Expected{0, at + 1}; };
  while (p < s.size() && s[p] == ' ') p++;
  int sign = 1;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) {
    if (s[p] == '-') sign = -1;
    p++;
  }
  if (p < s.size() && s[p] == '$') {
    p++;
    const size_t digits_from = p;
    uint64_t bits = 0;
    int significant = 0;
    for (; p < s.size() && HexValue(static_cast<unsigned char>(s[p])) >= 0; p++) {
      const int d = HexValue(static_cast<unsigned char>(s[p]));
      if (d != 0 || significant != 0) significant++;
      if (significant > 8) return error(p);
      bits = bits * 16 + static_cast<uint64_t>(d);
    }
    if (p == digits_from || p != s.size()) return error(p);
    // The 32-bit pattern, then negated after a minus, all modulo 2^32.
    uint32_t pattern = static_cast<uint32_t>(bits);
    if (sign < 0) pattern = static_cast<uint32_t>(~pattern + 1u);
    return Expected{static_cast<int32_t>(pattern), 0};
  }
  const size_t digits_from = p;
  int64_t magnitude = 0;
  for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; p++) {
    magnitude = magnitude * 10 + (s[p] - '0');
    if (sign * magnitude > INT32_MAX || sign * magnitude < INT32_MIN) return error(p);
  }
  if (p == digits_from || p != s.size()) return error(p);
  return Expected{sign * magnitude, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 300) return 0;  // command-line arguments and speed texts are short
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const rb::IntegerResult got = rb::TextToInteger(text);
  const Expected want = Reference(text);
  FUZZ_CHECK(got.error_position >= 0 && static_cast<size_t>(got.error_position) <= size + 1,
             "position %d outside 0..%zu", got.error_position, size + 1);
  FUZZ_CHECK(static_cast<size_t>(got.error_position) == want.position, "position %d, expected %zu",
             got.error_position, want.position);
  FUZZ_CHECK(got.value == want.value, "value %d, expected %lld", got.value,
             static_cast<long long>(want.value));
  return 0;
}
