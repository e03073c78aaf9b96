// The editor's own texts are written in the source as UTF-8 and turned into code page 852
// bytes at compile time; a character the code page lacks stops the build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rb {

// The code page 852 byte of a character the editor's texts use: ASCII, the Polish letters,
// the box-drawing characters, and the PC's arrow glyphs (bytes 24..27).
constexpr int Cp852Of(char32_t c) {
  if (c >= 32 && c < 127) return static_cast<int>(c);
  switch (c) {
    case U'ą':
      return 0xA5;
    case U'Ą':
      return 0xA4;
    case U'ć':
      return 0x86;
    case U'Ć':
      return 0x8F;
    case U'ę':
      return 0xA9;
    case U'Ę':
      return 0xA8;
    case U'ł':
      return 0x88;
    case U'Ł':
      return 0x9D;
    case U'ń':
      return 0xE4;
    case U'Ń':
      return 0xE3;
    case U'ó':
      return 0xA2;
    case U'Ó':
      return 0xE0;
    case U'ś':
      return 0x98;
    case U'Ś':
      return 0x97;
    case U'ź':
      return 0xAB;
    case U'Ź':
      return 0x8D;
    case U'ż':
      return 0xBE;
    case U'Ż':
      return 0xBD;
    case U'═':
      return 0xCD;
    case U'║':
      return 0xBA;
    case U'╔':
      return 0xC9;
    case U'╗':
      return 0xBB;
    case U'╚':
      return 0xC8;
    case U'╝':
      return 0xBC;
    case U'╠':
      return 0xCC;
    case U'╣':
      return 0xB9;
    case U'╦':
      return 0xCB;
    case U'╩':
      return 0xCA;
    case U'╬':
      return 0xCE;
    case U'─':
      return 0xC4;
    case U'│':
      return 0xB3;
    case U'┼':
      return 0xC5;
    case U'├':
      return 0xC3;
    case U'┤':
      return 0xB4;
    case U'┬':
      return 0xC2;
    case U'┴':
      return 0xC1;
    case U'┌':
      return 0xDA;
    case U'┐':
      return 0xBF;
    case U'└':
      return 0xC0;
    case U'┘':
      return 0xD9;
    case U'░':
      return 0xB0;
    case U'▒':
      return 0xB1;
    case U'▓':
      return 0xB2;
    case U'█':
      return 0xDB;
    case U'■':
      return 0xFE;
    case U'↑':
      return 24;
    case U'↓':
      return 25;
    case U'→':
      return 26;
    case U'←':
      return 27;
    default:
      return -1;
  }
}

// One UTF-8 character at text[i]; i moves past it. Malformed input gives -1.
constexpr char32_t NextUtf8(std::string_view text, size_t& i) {
  auto b = static_cast<uint8_t>(text[i++]);
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (extra < 0) return static_cast<char32_t>(-1);
  char32_t c = b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size()) return static_cast<char32_t>(-1);
    c = (c << 6) | (static_cast<uint8_t>(text[i++]) & 0x3F);
  }
  return c;
}

// A short code page 852 text held by value.
struct Cp852Text {
  std::array<char, 128> bytes{};
  size_t size = 0;
  constexpr std::string_view view() const { return {bytes.data(), size}; }
  constexpr operator std::string_view() const { return view(); }
};

// Not a constant expression (so a build error) for a character outside Cp852Of.
consteval Cp852Text Cp852(std::string_view utf8) {
  Cp852Text out;
  for (size_t i = 0; i < utf8.size();) {
    int b = Cp852Of(NextUtf8(utf8, i));
    if (b < 0) throw "character not in code page 852";
    if (out.size == out.bytes.size()) throw "text too long";
    out.bytes[out.size++] = static_cast<char>(b);
  }
  return out;
}

}  // namespace rb
