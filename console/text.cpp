// Command-line arguments, number conversion and the code page 852 table.
#include "console/text.h"

#include <array>

#include "console/process.h"

namespace rb {

IntegerResult TextToInteger(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  auto fail = [](size_t pos) { return IntegerResult{0, static_cast<int>(pos + 1)}; };
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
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
      if (significant > 0 || digit != 0) {
        if (++significant > 8) return fail(i);
      }
      pattern = (pattern << 4) | static_cast<uint32_t>(digit);
      ++i;
    }
    if (i == first || i < n) return fail(i);
    if (negative) pattern = 0u - pattern;
  } else {
    const size_t first = i;
    // The largest magnitude: 2147483647, or 2147483648 after a minus.
    const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    uint64_t magnitude = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
      if (magnitude > limit) return fail(i);
      ++i;
    }
    if (i == first || i < n) return fail(i);
    pattern = static_cast<uint32_t>(magnitude);
    if (negative) pattern = 0u - pattern;
  }
  return IntegerResult{static_cast<int32_t>(pattern), 0};
}

namespace {

std::string& CommandTail() {
  static std::string tail;
  return tail;
}

bool IsArgumentByte(char c) {
  return static_cast<uint8_t>(c) > 32;
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  CommandTail() = tail;
  if (ProgramName().empty() && argc > 0 && argv[0] != nullptr) {
    std::string_view path = argv[0];
    const size_t slash = path.rfind('/');
    SetProgramName(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
}

void SetCommandTail(std::string_view tail) {
  CommandTail() = std::string(tail);
}

int ArgumentCount() {
  const std::string& tail = CommandTail();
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
  const std::string& tail = CommandTail();
  int count = 0;
  for (size_t i = 0; i < tail.size();) {
    while (i < tail.size() && !IsArgumentByte(tail[i])) ++i;
    if (i == tail.size()) break;
    const size_t start = i;
    while (i < tail.size() && IsArgumentByte(tail[i])) ++i;
    if (++count == n) return tail.substr(start, i - start);
  }
  return {};
}

namespace {

// Code page 852 to Unicode. 1..31 and 127 are the PC's screen glyphs for those bytes, so
// a control byte in the model shows as a picture and never acts on the terminal.
// clang-format off
constexpr std::array<char32_t, 256> kCp852 = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x016F, 0x0107, 0x00E7,
    0x0142, 0x00EB, 0x0150, 0x0151, 0x00EE, 0x0179, 0x00C4, 0x0106,
    0x00C9, 0x0139, 0x013A, 0x00F4, 0x00F6, 0x013D, 0x013E, 0x015A,
    0x015B, 0x00D6, 0x00DC, 0x0164, 0x0165, 0x0141, 0x00D7, 0x010D,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x0104, 0x0105, 0x017D, 0x017E,
    0x0118, 0x0119, 0x00AC, 0x017A, 0x010C, 0x015F, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x011A,
    0x015E, 0x2563, 0x2551, 0x2557, 0x255D, 0x017B, 0x017C, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x0102, 0x0103,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x0111, 0x0110, 0x010E, 0x00CB, 0x010F, 0x0147, 0x00CD, 0x00CE,
    0x011B, 0x2518, 0x250C, 0x2588, 0x2584, 0x0162, 0x016E, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x0143, 0x0144, 0x0148, 0x0160, 0x0161,
    0x0154, 0x00DA, 0x0155, 0x0170, 0x00FD, 0x00DD, 0x0163, 0x00B4,
    0x00AD, 0x02DD, 0x02DB, 0x02C7, 0x02D8, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x02D9, 0x0171, 0x0158, 0x0159, 0x25A0, 0x00A0,
};
// clang-format on

}  // namespace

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

char32_t Cp852ToUnicode(uint8_t byte) {
  return kCp852[byte];
}

std::optional<uint8_t> UnicodeToCp852(char32_t c) {
  // 127 is a control byte, not a character one can type.
  for (int b = 32; b < 256; ++b) {
    if (b != 127 && kCp852[static_cast<size_t>(b)] == c) return static_cast<uint8_t>(b);
  }
  return std::nullopt;
}

std::string Cp852ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) AppendUtf8(out, kCp852[static_cast<uint8_t>(b)]);
  return out;
}

std::string Utf8ToCp852(std::string_view utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<uint8_t>(utf8[i]);
    size_t extra;
    char32_t c;
    if (lead < 0x80) {
      extra = 0, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, c = lead & 0x07;
    } else {
      ++i;  // a stray continuation byte or an invalid lead
      continue;
    }
    size_t k = 1;
    for (; k <= extra && i + k < utf8.size(); ++k) {
      const auto cont = static_cast<uint8_t>(utf8[i + k]);
      if ((cont & 0xC0) != 0x80) break;
      c = (c << 6) | (cont & 0x3F);
    }
    if (k <= extra) {
      i += k;  // cut short: drop what was read, go on at the byte that broke it
      continue;
    }
    i += extra + 1;
    if (c == '\t') {
      out += '\t';
    } else if (c >= 32) {
      if (const auto b = UnicodeToCp852(c)) out += static_cast<char>(*b);
    }
  }
  return out;
}

std::string PrintableUtf8(std::string_view bytes) {
  return Cp852ToUtf8(bytes);
}

}  // namespace rb
