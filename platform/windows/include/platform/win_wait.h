// The core's one wait on Windows: WaitForMultipleObjects over the sources' handles (the
// console's input, the board line's port) and an event of its own that Wake sets, so that
// the break raised by the console's control handler ends a wait at once. A source is a
// HANDLE made into a WaitSource with WaitSourceOf.
//
// Besides the wait, the break: InstallBreakHandler makes Ctrl-C, Ctrl-Break and the closing
// of the console window (and a logoff or shutdown) raise the core's break, acted on at the
// next key read or screen write as on Linux. A window that is being closed gives the program
// up to kCloseGrace to end (the line drained, the screen given back) before Windows ends it.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "console/wait.h"

namespace rb {

// A HANDLE as the wait's source.
WaitSource WaitSourceOf(void* handle);

class WinWait : public Wait {
 public:
  WinWait();
  ~WinWait() override;
  WinWait(const WinWait&) = delete;
  WinWait& operator=(const WinWait&) = delete;

  WaitEnd For(std::span<Watched> watched,
              std::optional<std::chrono::nanoseconds> deadline) override;
  void Wake() override;

 private:
  void* wake_;  // a manual-reset event; cleared when no break is pending
};

inline constexpr std::chrono::milliseconds kCloseGrace{4000};

// Ctrl-C, Ctrl-Break and the window's close as the core's break (255 for the keys, 129 for
// the window, as a hang-up on Linux). Called once by main, before the console opens.
void InstallBreakHandler();
// The program has put everything back: a close of the window waiting in its handler may let
// Windows end the process now. Registered as the last exit hook by InstallBreakHandler's user.
void ProgramDone();

}  // namespace rb
