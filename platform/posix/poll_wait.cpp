// The wait and the break on Linux: poll(2), the wake pipe, the signal handlers.
#include "platform/poll_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "console/clock.h"
#include "console/process.h"

namespace rb {

namespace {

int g_wake[2] = {-1, -1};

void EnsureWakePipe() {
  if (g_wake[0] >= 0) return;
  if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) g_wake[0] = g_wake[1] = -1;
}

void WriteWake() {
  if (g_wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_wake[1], &byte, 1);
  }
}

// Takes back the wake bytes once they woke a wait: the break flag is what counts.
void DrainWake() {
  if (g_wake[0] < 0) return;
  char buf[64];
  while (read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  RaiseBreak(signo == SIGINT ? 255 : 128 + signo);
  WriteWake();  // also when no wait is installed yet: the first wait returns at once
  errno = saved;
}

void InstallFlags(bool keep_ignored) {
  EnsureWakePipe();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // file writes and pauses carry on; the safe points look
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (keep_ignored && sig != SIGTERM) {
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;
    }
    sigaction(sig, &sa, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

short PollEvents(SourceEvents want) {
  // hang-up and error are always reported
  return static_cast<short>(((want & kInput) != 0 ? POLLIN : 0) |
                            ((want & kOutput) != 0 ? POLLOUT : 0));
}

SourceEvents SeenOf(short revents) {
  SourceEvents seen = kNoEvents;
  if ((revents & POLLIN) != 0) seen |= kInput;
  if ((revents & POLLOUT) != 0) seen |= kOutput;
  if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) seen |= kGone;
  return seen;
}

// What is left to the deadline, to the nanosecond (a pause that ends in the wait ends on
// time, not up to a millisecond late); null: no deadline.
constexpr int64_t kLongestWaitNs = int64_t{60} * 1000000000;
const timespec* TimeLeft(std::optional<std::chrono::nanoseconds> deadline, timespec& left,
                         bool& cut) {
  cut = false;
  if (!deadline) return nullptr;
  int64_t ns = std::max<int64_t>((*deadline - ActiveClock().Now()).count(), 0);
  if (ns > kLongestWaitNs) {
    ns = kLongestWaitNs;
    cut = true;
  }
  left.tv_sec = static_cast<time_t>(ns / 1000000000);
  left.tv_nsec = static_cast<long>(ns % 1000000000);
  return &left;
}

}  // namespace

void InstallSignalFlags() {
  InstallFlags(false);
}

void InstallBackgroundSignalFlags() {
  InstallFlags(true);
  // The signals may have been blocked by whoever started the program.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int BreakWakeFd() {
  EnsureWakePipe();
  return g_wake[0];
}

void PollWait::Wake() {
  WriteWake();
}

WaitEnd PollWait::For(std::span<Watched> watched,
                      std::optional<std::chrono::nanoseconds> deadline) {
  for (Watched& w : watched) w.seen = kNoEvents;
  for (;;) {
    if (PendingBreak() != 0) return WaitEnd::Break;
    pollfd fds[kMaxWatched + 1];
    size_t index[kMaxWatched];
    nfds_t n = 0;
    for (size_t i = 0; i < watched.size() && n < kMaxWatched; ++i) {
      if (!watched[i].source.Valid()) continue;
      index[n] = i;
      fds[n++] = {static_cast<int>(watched[i].source.Native()), PollEvents(watched[i].want), 0};
    }
    const nfds_t wake = n;
    fds[wake] = {BreakWakeFd(), POLLIN, 0};
    const nfds_t count = fds[wake].fd >= 0 ? n + 1 : n;
    timespec left{};
    bool cut = false;
    const int ready = ppoll(fds, count, TimeLeft(deadline, left, cut), nullptr);
    if (ready < 0) {
      if (errno == EINTR) {
        // A signal: the break, or one that is no concern of the wait (a resize): the caller
        // looks at what it waits for.
        return PendingBreak() != 0 ? WaitEnd::Break : WaitEnd::Ready;
      }
      return WaitEnd::Failed;
    }
    if (count > wake && (fds[wake].revents & POLLIN) != 0) DrainWake();
    if (PendingBreak() != 0) return WaitEnd::Break;
    bool any = false;
    for (nfds_t k = 0; k < n; ++k) {
      Watched& w = watched[index[k]];
      w.seen = SeenOf(fds[k].revents) & (w.want | kGone);
      any = any || w.seen != kNoEvents;
    }
    if (any) return WaitEnd::Ready;
    if (ready == 0) {
      if (cut) continue;  // a wait cut at 60 s goes on to a deadline further away
      return WaitEnd::Deadline;
    }
    // Only the wake pipe, with no break pending (a stale wake): wait on.
  }
}

int PollWithBreak(std::span<PolledFd> watched, int timeout_ms) {
  pollfd fds[kMaxWatched + 1];
  const size_t n = std::min(watched.size(), kMaxWatched);
  for (size_t i = 0; i < n; ++i) fds[i] = {watched[i].fd, watched[i].events, 0};
  fds[n] = {BreakWakeFd(), POLLIN, 0};
  const nfds_t count = fds[n].fd >= 0 ? n + 1 : n;
  const int ready = poll(fds, count, timeout_ms);
  if (ready > 0 && count > n && (fds[n].revents & POLLIN) != 0) DrainWake();
  for (size_t i = 0; i < n; ++i) watched[i].revents = ready > 0 ? fds[i].revents : 0;
  return ready;
}

int PollWithBreak(int fd, short events, int timeout_ms, short& revents) {
  PolledFd one[1] = {{fd, events, 0}};
  const int ready = PollWithBreak(one, timeout_ms);
  revents = one[0].revents;
  return ready;
}

}  // namespace rb
