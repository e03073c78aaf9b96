// The core's wait and break on Linux: poll(2) over the sources (each a descriptor) with the
// break's wake pipe beside them, and the signal handlers that raise the break. Each
// program's main installs the flags once, before the terminal opens, and its wait:
//
//   rb::InstallSignalFlags();
//   rb::PollWait wait;
//   rb::WaitInstaller wait_in(wait);
#pragma once

#include <span>

#include "console/wait.h"

namespace rb {

// A descriptor as a source of the core's wait.
inline WaitSource SourceOfFd(int fd) {
  return fd >= 0 ? WaitSource::FromNative(fd) : WaitSource();
}

class PollWait : public Wait {
 public:
  WaitEnd For(std::span<Watched> watched,
              std::optional<std::chrono::nanoseconds> deadline) override;
  void Wake() override;
};

// SIGINT, SIGTERM, SIGHUP raise the break (a handler only sets the flag and wakes the wait);
// SIGPIPE is ignored. File writes and pauses carry on (SA_RESTART); the safe points look.
void InstallSignalFlags();
// The same for a program that may run in the background (the simulator): a SIGINT or
// SIGHUP that its starter ignored (nohup, a script's background job) stays ignored, SIGTERM
// always ends it, and the three are unblocked if the starter blocked them.
void InstallBackgroundSignalFlags();

// The descriptor that is readable while the break's wake is pending (for a loop that
// polls itself, the simulator's).
int BreakWakeFd();

// The one wait on descriptors that a break or signal ends at once, for a program's own
// loop: poll(2) on the descriptors (at most kMaxWatched; -1 is left out) together with the
// wake pipe, for at most timeout_ms (-1: no limit). Gives poll's result (-1 with errno when
// it failed) and what each showed in revents; a pending break shows as PendingBreak() != 0.
struct PolledFd {
  int fd = -1;
  short events = 0;
  short revents = 0;
};
inline constexpr size_t kMaxWatched = 4;
int PollWithBreak(std::span<PolledFd> watched, int timeout_ms);
int PollWithBreak(int fd, short events, int timeout_ms, short& revents);

}  // namespace rb
