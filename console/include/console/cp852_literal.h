// The programs' own texts are written in the source as UTF-8 and turned into code page 852
// bytes at compile time, through the same table the screen uses; a character the code page
// lacks stops the build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/cp852.h"

namespace rb {

// The code page 852 byte of a character of the programs' texts: a character one can store
// (32..255), else one of the PC's screen glyphs of bytes 1..31 (the arrows 24..27, say);
// -1 when code page 852 lacks it or the UTF-8 is malformed.
constexpr int Cp852Of(char32_t c) {
  if (const auto b = UnicodeToCp852(c)) return *b;
  for (int b = 1; b < 32; ++b) {
    if (kCp852[static_cast<size_t>(b)] == c) return b;
  }
  return -1;
}

// One UTF-8 character at text[i]; i moves past it. Malformed input gives kBadUtf8.
constexpr char32_t NextUtf8(std::string_view text, size_t& i) {
  return DecodeUtf8(text, i);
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
