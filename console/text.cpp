// Command-line arguments, number conversion and code page 852 texts.
#include "console/text.h"

#include "console/process.h"

namespace rb {

IntegerResult TextToInteger(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  // Turns the 0-based index into the 1-based position: "12x" fails at 3, an empty text at 1.
  auto fail = [](size_t pos) { return IntegerResult{0, static_cast<int>(pos + 1)}; };
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The value is built unsigned, where negation wraps by definition, and becomes signed only at
  // the end.
  uint32_t pattern = 0;
  if (i < n && text[i] == '$') {
    ++i;
    const size_t first = i;
    int significant = 0;
    while (i < n) {
      const char c = text[i];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else
        break;
      // Leading zeros do not count: "$0000000012" is 18, while a ninth significant digit fails at
      // its own position.
      if (significant > 0 || digit != 0) {
        if (++significant > 8) return fail(i);
      }
      pattern = (pattern << 4) | static_cast<uint32_t>(digit);
      ++i;
    }
    // Both no digits and something after the digits fail here; "$" alone gives position 2.
    if (i == first || i < n) return fail(i);
    // "-$1" becomes FFFFFFFF, which is -1, the same value as "$FFFFFFFF".
    if (negative) pattern = 0u - pattern;
  } else {
    const size_t first = i;
    // The largest magnitude: 2147483647, or 2147483648 after a minus.
    const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    uint64_t magnitude = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
      // Checked after each digit, so the 64-bit magnitude cannot overflow however long the text
      // is. "2147483648" without a minus fails at its last digit, position 10.
      if (magnitude > limit) return fail(i);
      ++i;
    }
    if (i == first || i < n) return fail(i);
    pattern = static_cast<uint32_t>(magnitude);
    // 2147483648 negated is still 80000000 hex, read back as the smallest 32-bit integer; a signed
    // negation would overflow.
    if (negative) pattern = 0u - pattern;
  }
  return IntegerResult{static_cast<int32_t>(pattern), 0};
}

namespace {

bool IsArgumentByte(char c) {
  // Without the cast, bytes from 128 up would be negative where char is signed and would split
  // arguments like blanks.
  return static_cast<uint8_t>(c) > 32;
}

}  // namespace

// The boundaries of argv are lost in the joining: one argument "a b" later counts as two.
void SetCommandLine(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  ProgramInForce().SetCommandTail(tail);
  // A name set earlier is kept; otherwise the last part of argv[0] is used, so "/usr/bin/tool"
  // gives "tool".
  if (ProgramName().empty() && argc > 0 && argv[0] != nullptr) {
    std::string_view path = argv[0];
    const size_t slash = path.rfind('/');
    SetProgramName(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
}

void SetCommandTail(std::string_view tail) {
  ProgramInForce().SetCommandTail(tail);
}

// Splits the tail by the same scan as Argument, so the numbers 1 to this count each find an
// argument; change both together.
int ArgumentCount() {
  const std::string& tail = ProgramInForce().CommandTail();
  int count = 0;
  for (size_t i = 0; i < tail.size();) {
    while (i < tail.size() && !IsArgumentByte(tail[i])) ++i;
    if (i == tail.size()) break;
    ++count;
    while (i < tail.size() && IsArgumentByte(tail[i])) ++i;
  }
  return count;
}

std::string Argument(int n) {
  const std::string& tail = ProgramInForce().CommandTail();
  int count = 0;
  for (size_t i = 0; i < tail.size();) {
    while (i < tail.size() && !IsArgumentByte(tail[i])) ++i;
    if (i == tail.size()) break;
    const size_t start = i;
    while (i < tail.size() && IsArgumentByte(tail[i])) ++i;
    // The count is at least 1 when compared, so n of 0 or less never matches and gives an empty
    // string.
    if (++count == n) return tail.substr(start, i - start);
  }
  return {};
}

namespace {}  // namespace

// The lead byte tells the length and each further byte carries six bits: U+0142 becomes C5 82. The
// value is not checked for being a valid code point.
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

std::string Cp852ToUtf8(std::string_view bytes) {
  std::string out;
  // Only a first guess at the size: a frame character takes three bytes, and the string grows if
  // needed.
  out.reserve(bytes.size() * 2);
  for (char b : bytes) AppendUtf8(out, kCp852[static_cast<uint8_t>(b)]);
  return out;
}

std::string Utf8ToCp852(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const char32_t c = DecodeUtf8(utf8, i);
    if (c == kBadUtf8) continue;  // dropped; decoding goes on at the byte that broke it
    // Tab is let through before the test that drops the other codes below 32.
    if (c == '\t') {
      out += '\t';
    } else if (c >= 32) {
      if (const auto b = UnicodeToCp852(c)) out += static_cast<char>(*b);
    }
  }
  return out;
}

void AppendEscapedByte(std::string& out, uint8_t byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// Reads its input as UTF-8 and copies valid characters unchanged; no code page conversion takes
// place. An escape byte comes out as the four characters \x1B.
std::string PrintableUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    // DecodeUtf8 moves i, so the start is kept to reach the bytes just read.
    const size_t start = i;
    const char32_t c = DecodeUtf8(bytes, i);
    if (c == kBadUtf8 || IsControlCharacter(c)) {
      // A control character or bytes that are not UTF-8: every byte escaped.
      for (size_t k = start; k < i; ++k) AppendEscapedByte(out, static_cast<uint8_t>(bytes[k]));
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// Unlike Utf8ToCp852 it drops nothing: what cannot be shown becomes an escape or a question mark.
// The result can be longer than the input, as one escaped byte takes four characters.
std::string SafeCp852(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const size_t start = i;
    const char32_t c = DecodeUtf8(utf8, i);
    if (c == kBadUtf8 || IsControlCharacter(c)) {
      for (size_t k = start; k < i; ++k) AppendEscapedByte(out, static_cast<uint8_t>(utf8[k]));
    } else if (c < 127) {
      out += static_cast<char>(c);
    } else if (const auto b = UnicodeToCp852(c)) {
      out += static_cast<char>(*b);
    } else {
      out += '?';  // a character the screen's code page lacks
    }
  }
  return out;
}

}  // namespace rb
