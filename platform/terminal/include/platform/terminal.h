// The full-screen terminal for the rate editor: shows the console's 80x25 screen model on
// the user's terminal through ncursesw and reads its keys. The only code that uses curses.
//
// Usage: the program installs its signal flags first (rb::InstallSignalFlags(), before
// curses starts, so that curses leaves SIGINT, SIGTERM and SIGHUP to them); then, inside the
// body given to RunProgram:
//
//   auto term = rb::CursesTerminal::Open();  // ends the program with a message (status 1)
//                                           // when there is no terminal or it is < 80x25
//   rb::ScreenConsole console(*term, term.get());
//   rb::ConsoleInstaller console_in(console);
//   ... the program ...
//
// Declare the terminal before the console, so the console (which shows its last screen
// when it goes) is gone first. When the terminal closes (destroyed, or at the latest by
// its exit hook when RunProgram ends) the terminal gets back its modes and the final
// screen is printed on the normal screen as UTF-8, with the cursor below it; this holds
// for a normal end, a runtime stop, a break and a terminating signal alike.
//
// Drawing sends only what changed; attribute bytes map to colours (PC colour order, bit 3
// bold/bright); every code page 852 byte, control bytes included, is shown as its glyph.
// Keys: arrows, Ins, Del, Home, End, PgUp, PgDn and F1..F10 give 0 and their PC scan code
// (see console/keys.h); typed UTF-8 letters give their code page 852 bytes; Ctrl-C (read
// as a key in raw mode), SIGTERM and SIGHUP end the program at the next key read or write.
// Keys typed while the program works are read ahead before a key read and in every pause
// (the console's wait in DelayMs), so a Ctrl-C during the start-up's frames is seen there;
// up to kTypedKeyLimit of them wait, each acted on in order. Alt with a letter (Esc and the
// letter within the escape delay) is an extended key, never an Esc.
// Too small a terminal while running: a notice (keys typed meanwhile are dropped) until it
// is big enough again, then the whole screen is drawn anew.
#pragma once

#include <chrono>
#include <memory>

#include "console/console.h"
#include "console/screen.h"
#include "platform/keymap.h"

namespace rb {

class CursesTerminal : public KeySource, public Presenter {
 public:
  // Starts the terminal: signal flags first (so curses installs no handlers of its own),
  // the locale (falling back to C.UTF-8), raw keys, colours. Ends the program with status 1
  // and a plain message when standard input or output is no terminal or it is too small.
  static std::unique_ptr<CursesTerminal> Open();
  ~CursesTerminal() override;
  CursesTerminal(const CursesTerminal&) = delete;
  CursesTerminal& operator=(const CursesTerminal&) = delete;

  KeyCode NextKey() override;
  void DiscardPending() override;
  bool KeyWaiting() override;
  bool WaitForKey(std::chrono::nanoseconds limit) override;
  void Present(const Screen& screen) override;

  // Gives the terminal back its modes and prints the last screen; once only.
  void Close();
  // The keys typed so far, into the queue (the console's pause): see above.
  void ReadAhead() override;

 private:
  CursesTerminal();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rb
