/*
 * Warns when the console font lacks characters the editor needs. CheckScreenFont gathers the
 * needed characters as code page 852 bytes, has UnshownCharacters hold them against the font, and,
 * if some are missing, sets a short notice in the editor and passes longer advice to the font
 * object. The names must be loaded into the state first, as their characters count too.
 */
#include "font_check.h"

#include <cstdio>

#include "console/cp852_literal.h"
#include "console/process.h"
#include "console/screen_font.h"
#include "console/text.h"
#include "editor/tables.h"
#include "editor_state.h"
#include "notice.h"
#include "template.h"

namespace rb {

std::string NeededCharacters(const NameTable& names) {
  // The editor's notices and messages are written with these, though not all of them are
  // on the screen at start-up.
  static constexpr Cp852Text kPolishLetters = Cp852("ąćęłńóśźżĄĆĘŁŃÓŚŹŻ");
  std::string needed = TemplateCharacters(TemplateTable);
  needed += kPolishLetters.view();
  // Rows count from 1. Repeated characters do no harm, since UnshownCharacters lists each only
  // once.
  for (int row = 1; row <= kBoardRows; ++row) needed += names[row].Text();
  return needed;
}

std::string FontNoticeText() {
  return "Czcionka konsoli nie pokazuje polskich liter: setfont Lat2-Terminus16";
}

std::string FontAdviceText(std::u32string_view missing) {
  std::string list;
  for (const char32_t c : missing) {
    if (!list.empty()) list += ' ';
    // A control character would act on the terminal instead of showing, so a question mark stands
    // in and the code after it identifies it.
    if (IsControlCharacter(c)) {
      list += '?';
    } else {
      AppendUtf8(list, c);
    }
    char code[16];
    // At least four hex digits: U+0142 gives "ł (U+0142)" in the list.
    std::snprintf(code, sizeof code, " (U+%04X)", static_cast<unsigned>(c));
    list += code;
  }
  const std::string name = ProgramName().empty() ? "rateedit" : ProgramName();
  return name + ": the console font cannot show these characters of the rates screen: " + list +
         "\n" + name +
         ": for now, load a Latin-2 font: setfont Lat2-Terminus16 (packages kbd and "
         "console-setup-linux)\n" +
         name +
         ": to keep it, set CODESET=\"Lat2\" FONTFACE=\"Terminus\" FONTSIZE=\"8x16\" in "
         "/etc/default/console-setup (Debian's console-setup), or boot into the editor with "
         "the rateboard kiosk unit, which loads that font "
         "(/usr/share/doc/rateboard/KIOSK.md)\n";
}

void CheckScreenFont(EditorState& state) {
  ScreenFont* font = ScreenFontInstaller::Current();
  if (font == nullptr) return;
  const std::optional<FontCharacters> shown = font->Characters();
  // With no character set to compare against, nothing can be called missing, so no notice is set.
  if (!shown) return;
  const std::u32string missing = UnshownCharacters(NeededCharacters(state.names), *shown);
  if (missing.empty()) return;
  SetNotice(state.notices, NoticeKind::Font, FontNoticeText());
  font->Advise(FontAdviceText(missing));
}

}  // namespace rb
