// How the terminal's keys become the programs' key codes (PC characters and scan codes).
// Pure functions, usable without a terminal; the terminal backend feeds them what the
// terminal library reads.
#pragma once

#include <string>

#include "console/keys.h"
#include "console/typed_keys.h"

namespace rb {

// A typed character: Enter (CR, LF) 13, Backspace (DEL, BS) 8, Tab 9, Esc 27, Ctrl-C the
// break, other control characters as themselves; letters through code page 852. Gives 0
// for a key to ignore (NUL, characters code page 852 lacks).
KeyCode KeyFromCharacter(char32_t c);

// Alt with a key: the terminal sends Esc and then the key. A letter gives its PC scan code
// as an extended key (Alt+A 256 + 30), a digit the PC's Alt+1..Alt+0 codes, any other key
// the extended code 256, which no program acts on: never an Esc.
KeyCode KeyFromAltCharacter(char32_t c);

// A function key as the terminal library numbers it (arrows, Ins, Del, Home, End, PgUp,
// PgDn, F1..F12, keypad Enter and Backspace). Gives 0 for a key to ignore.
KeyCode KeyFromFunctionKey(int code);

// The terminal library's own name for a function key number ("KEY_UP", "KEY_F(10)"), or
// empty; lets tests name the keys without the library's header.
std::string TerminalKeyName(int code);

// The highest function key number the terminal library gives.
int TerminalKeyMax();

}  // namespace rb
