// The full-screen console of the rate editor on a Windows console: the 80x25 screen model
// drawn with WriteConsoleOutputW (code page 852 shown as its Unicode characters, the PC
// attribute bytes as the console's own colours, which are the same bits) on a screen buffer
// of its own, and keys read with ReadConsoleInputW (platform/console_keys.h).
//
//   rb::InstallBreakHandler();              // Ctrl-C, Ctrl-Break, closing the window
//   auto console = rb::WinConsole::Open();  // ends the program with a message (status 1)
//                                           // when there is no console or it is < 80x25
//   rb::ScreenConsole screen(*console, console.get());
//
// When it closes (destroyed, or by its exit hook) the console's own screen buffer and modes
// come back and the last screen is written there as text, with the cursor below it, as the
// terminal does on Linux. A window made smaller than 80x25 while running shows a notice
// (keys typed meanwhile are dropped) until it is big enough again.
#pragma once

#include <chrono>
#include <memory>

#include "console/console.h"
#include "console/screen.h"

namespace rb {

class WinConsole : public KeySource, public Presenter {
 public:
  static std::unique_ptr<WinConsole> Open();
  ~WinConsole() override;
  WinConsole(const WinConsole&) = delete;
  WinConsole& operator=(const WinConsole&) = delete;

  KeyCode NextKey() override;
  void DiscardPending() override;
  bool KeyWaiting() override;
  bool WaitForKey(std::chrono::nanoseconds limit) override;
  void ReadAhead() override;
  void Present(const Screen& screen) override;
  void Close();

 private:
  WinConsole();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rb
