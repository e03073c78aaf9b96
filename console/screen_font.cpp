/*
 * Works out which characters a font can show. A character stands for itself if the font has it, a
 * double-line frame character may fall back to its single-line twin, and 0 means neither is there.
 * The check of a whole code page 852 text decodes it byte by byte and gathers the characters that
 * end up as 0.
 */
#include "console/screen_font.h"

#include <algorithm>
#include <array>
#include <utility>

#include "console/cp852.h"

namespace rb {

namespace {

// The double-line frame characters of code page 852 and the single-line ones of the same
// shape.
constexpr std::array<std::pair<char32_t, char32_t>, 11> kNear = {{
    {U'═', U'─'},
    {U'║', U'│'},
    {U'╔', U'┌'},
    {U'╗', U'┐'},
    {U'╚', U'└'},
    {U'╝', U'┘'},
    {U'╠', U'├'},
    {U'╣', U'┤'},
    {U'╦', U'┬'},
    {U'╩', U'┴'},
    {U'╬', U'┼'},
}};

}  // namespace

char32_t NearCharacter(char32_t c) {
  for (const auto& [double_line, single_line] : kNear) {
    if (double_line == c) return single_line;
  }
  return 0;
}

char32_t ShownCharacter(char32_t c, const FontCharacters& font) {
  if (font.contains(c)) return c;
  const char32_t near = NearCharacter(c);
  return near != 0 && font.contains(near) ? near : 0;
}

std::u32string UnshownCharacters(std::string_view cp852, const FontCharacters& font) {
  std::u32string missing;
  for (const char byte : cp852) {
    const char32_t c = Cp852ToUnicode(static_cast<uint8_t>(byte));
    // The search keeps each character once, in order of first appearance.
    if (ShownCharacter(c, font) == 0 && missing.find(c) == std::u32string::npos) {
      missing += c;
    }
  }
  return missing;
}

}  // namespace rb
