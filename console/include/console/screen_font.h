// What the font of the user's screen can show, where the terminal can tell. On the Linux
// text console the kernel holds the loaded font's Unicode map, and a character outside it
// comes out as a box or a "?"; other terminals draw any character and cannot tell.
//
// The program's main installs its terminal's ScreenFont before the terminal opens; with none
// installed nothing is asked and nothing is checked.
//
//   rb::LinuxConsoleFont font;                 // platform/console_font.h
//   rb::ScreenFontInstaller font_in(font);
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "console/installer.h"

namespace rb {

// Unicode characters: the ones a font shows.
using FontCharacters = std::set<char32_t>;

class ScreenFont {
 public:
  virtual ~ScreenFont() = default;
  // The characters the font in use shows; none when the terminal cannot tell (it is no
  // Linux text console, or the kernel did not answer).
  virtual std::optional<FontCharacters> Characters() = 0;
  // A message for whoever sets the machine up (English, UTF-8, ending in a newline), where
  // it does not land on the program's screen: standard error, unless that is the screen.
  virtual void Advise(std::string_view text) = 0;
};
using ScreenFontInstaller = Installer<ScreenFont>;

// A frame character as the nearest one a font may have instead (a double line as the same
// single line); 0 when it has none.
char32_t NearCharacter(char32_t c);
// The character a font shows for c: c itself, else its near one; 0 when it shows neither.
char32_t ShownCharacter(char32_t c, const FontCharacters& font);
// The characters of a code page 852 text that the font shows neither as they are nor as a
// near one: each once, in the order met.
std::u32string UnshownCharacters(std::string_view cp852, const FontCharacters& font);

}  // namespace rb
