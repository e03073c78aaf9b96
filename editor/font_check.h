// The check of the console font, once at start-up: on a terminal that can tell which
// characters its font shows (the Linux text console), the letters of the editor's screen
// (the template, the Polish letters of its notices, the names of "kursy.txt") must all be
// there. A frame character the font has only as its near one (a double line as a single
// line) is no fault. When some are missing, line 1 says so (NoticeKind::Font, in plain
// ASCII, which any console font shows) and whoever set the machine up reads the lasting fix
// in English apart from the screen (ScreenFont::Advise).
#pragma once

#include <string>
#include <string_view>

#include "editor/tables.h"

namespace rb {

struct EditorState;

// The code page 852 characters the editor's screen needs, with the names as they stand.
std::string NeededCharacters(const NameTable& names);
// "Czcionka konsoli nie pokazuje polskich liter: setfont Lat2-Terminus16".
std::string FontNoticeText();
// The English message for the characters the font lacks (UTF-8, one line per sentence).
std::string FontAdviceText(std::u32string_view missing);
// Asks the installed ScreenFont (none installed: nothing to check) and, when characters are
// missing, sets the notice and gives the advice.
void CheckScreenFont(EditorState& state);

}  // namespace rb
