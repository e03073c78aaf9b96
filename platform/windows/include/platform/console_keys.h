// How the Windows console's key events become the programs' key codes (PC characters and
// scan codes, console/keys.h). Pure: the console backend hands over what ReadConsoleInputW
// gave, field by field, so the table can be tested without a console.
#pragma once

#include <cstdint>

#include "console/keys.h"

namespace rb {

// The fields of a KEY_EVENT_RECORD that decide the key.
struct ConsoleKeyEvent {
  bool key_down = true;
  uint16_t virtual_key = 0;   // VK_...
  uint16_t scan_code = 0;     // the keyboard's own scan code
  char16_t character = 0;     // the UTF-16 unit typed, 0 for none
  uint32_t control_keys = 0;  // the dwControlKeyState bits below
};

// The dwControlKeyState bits looked at (the same values as the console's own).
inline constexpr uint32_t kRightAltPressed = 0x0001;
inline constexpr uint32_t kLeftAltPressed = 0x0002;
inline constexpr uint32_t kRightCtrlPressed = 0x0004;
inline constexpr uint32_t kLeftCtrlPressed = 0x0008;

// The key code of one console key event: arrows, Ins, Del, Home, End, PgUp, PgDn and
// F1..F12 as extended keys with their PC scan codes; Enter 13, Backspace 8, Tab 9, Esc 27,
// Ctrl-C the break (kKeyBreak); letters through code page 852 (AltGr letters, as the Polish
// keyboard types ą, ę, ś, included); Alt with a letter or digit as the PC's Alt codes (Alt+A
// 256 + 30), never the letter. 0 for an event no program acts on: a key let go, Shift, Ctrl
// or Alt alone, a character code page 852 lacks, half of a surrogate pair.
KeyCode KeyFromConsoleEvent(const ConsoleKeyEvent& event);

}  // namespace rb
