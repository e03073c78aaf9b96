// How the terminal's keys become the programs' key codes (PC characters and scan codes).
// Pure functions, usable without a terminal; the terminal backend feeds them what the
// terminal library reads.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "console/keys.h"

namespace rb {

// A typed character: Enter (CR, LF) 13, Backspace (DEL, BS) 8, Tab 9, Esc 27, Ctrl-C the
// break, other control characters as themselves; letters through code page 852. Gives 0
// for a key to ignore (NUL, characters code page 852 lacks).
KeyCode KeyFromCharacter(char32_t c);

// Alt with a key: the terminal sends Esc and then the key. A letter gives its PC scan code
// as an extended key (Alt+A 256 + 30), a digit the PC's Alt+1..Alt+0 codes, any other key
// the extended code 256, which no program acts on: never an Esc.
KeyCode KeyFromAltCharacter(char32_t c);

// Keys read ahead of the program while it sends or saves: this many wait at most; a key
// past them is refused with a beep (a paste of thousands of keys).
inline constexpr size_t kTypedKeyLimit = 4096;

// The keys read ahead, oldest first, each handed out once and in order.
class TypedKeys {
 public:
  // False, and the key not taken, when kTypedKeyLimit keys already wait.
  bool Push(KeyCode key) {
    if (keys_.size() >= kTypedKeyLimit) return false;
    keys_.push_back(key);
    return true;
  }
  bool Empty() const { return keys_.empty(); }
  size_t Size() const { return keys_.size(); }
  KeyCode Pop() {
    const KeyCode key = keys_.front();
    keys_.pop_front();
    return key;
  }
  void Clear() { keys_.clear(); }

 private:
  std::deque<KeyCode> keys_;
};

// A function key as the terminal library numbers it (arrows, Ins, Del, Home, End, PgUp,
// PgDn, F1..F12, keypad Enter and Backspace). Gives 0 for a key to ignore.
KeyCode KeyFromFunctionKey(int code);

// The terminal library's own name for a function key number ("KEY_UP", "KEY_F(10)"), or
// empty; lets tests name the keys without the library's header.
std::string TerminalKeyName(int code);

// The highest function key number the terminal library gives.
int TerminalKeyMax();

}  // namespace rb
