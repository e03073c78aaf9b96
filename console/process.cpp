// The program's end: exit statuses, the runtime stop, exit hooks, the reporting opens'
// result code, and the flags that signal handlers set for the safe points.
#include "console/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>

#include "console/fd_io.h"
#include "console/text.h"

namespace rb {

void ExitProgram(int status) {
  throw ProgramExit{status & 0xFF, {}, {}};
}

std::string RuntimeErrorText(int code, unsigned location) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Runtime error %03d at %04X:%04X.", code % 1000,
                (location >> 16) & 0xFFFFu, location & 0xFFFFu);
  return buf;
}

namespace {

// The code address after the failing call, as an offset into the program's image, so the
// same failure gives the same location in every run.
unsigned LocationOf(const void* return_address) {
  Dl_info info{};
  auto address = reinterpret_cast<uintptr_t>(return_address);
  if (dladdr(return_address, &info) != 0 && info.dli_fbase != nullptr) {
    address -= reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  return static_cast<unsigned>(address & 0xFFFFFFFFu);
}

std::string OsWords(int code) {
  if (code == 101) return "short write (disk full?)";
  char buf[256];
  // The GNU strerror_r gives a pointer that may or may not be buf.
  const char* words = strerror_r(code, buf, sizeof buf);
  return words != nullptr ? words : "unknown error";
}

}  // namespace

void RuntimeError(int code, std::string_view what) {
  ProgramExit stop;
  stop.status = code & 0xFF;
  stop.stdout_text = RuntimeErrorText(code, LocationOf(__builtin_return_address(0))) + "\r\n";
  std::string line = ProgramName().empty() ? std::string("error") : ProgramName();
  line += ": ";
  line += PrintableUtf8(what);
  line += ": ";
  line += OsWords(code);
  line += '\n';
  stop.stderr_text = std::move(line);
  throw stop;
}

void BreakExit(int status) {
  throw ProgramExit{status & 0xFF, {}, {}};
}

int LastChildExitCode() {
  return 0;
}

namespace {
int g_io_result = 0;
}  // namespace

Program& ProgramInForce() {
  Program* program = Installer<Program>::Current();
  if (program == nullptr) NothingInstalled("program");
  return *program;
}

void SetIoResult(int code) {
  g_io_result = code;
}
int IoResultCode() {
  const int code = g_io_result;
  g_io_result = 0;
  return code;
}

void SetProgramName(std::string_view name) {
  ProgramInForce().SetName(name);
}
const std::string& ProgramName() {
  static const std::string kNone;
  const Program* program = Installer<Program>::Current();
  return program != nullptr ? program->Name() : kNone;
}

void AtProgramExit(std::function<void()> hook) {
  ProgramInForce().AtExit(std::move(hook));
}

void Program::RunExitHooks() {
  while (!hooks_.empty()) {
    std::function<void()> hook = std::move(hooks_.back());
    hooks_.pop_back();
    try {
      hook();
    } catch (...) {
    }
  }
}

void WriteAll(int fd, std::string_view text) {
  // Output that is gone (a closed pipe): nothing more can be shown.
  WriteAllTo(fd, text.data(), text.size());
}

int RunProgram(const std::function<void()>& body) {
  Program& program = ProgramInForce();
  ProgramExit end;
  try {
    body();
  } catch (const ProgramExit& e) {
    end = e;
  } catch (const std::exception& e) {
    end.status = 1;
    end.stderr_text = (ProgramName().empty() ? std::string("error") : ProgramName()) +
                      ": internal error: " + e.what() + "\n";
  }
  program.RunExitHooks();
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, end.stdout_text);
  std::fflush(stderr);
  WriteAll(STDERR_FILENO, end.stderr_text);
  return end.status;
}

namespace {

volatile std::sig_atomic_t g_break = 0;
int g_wake[2] = {-1, -1};

void EnsureWakePipe() {
  if (g_wake[0] >= 0) return;
  if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    g_wake[0] = g_wake[1] = -1;
  }
}

void Wake() {
  if (g_wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_wake[1], &byte, 1);
  }
}

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  if (g_break == 0) g_break = signo == SIGINT ? 255 : 128 + signo;
  Wake();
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

int PendingBreak() {
  return g_break;
}

void RaiseBreak(int status) {
  EnsureWakePipe();
  if (g_break == 0) g_break = status;
  Wake();
}

void ClearBreak() {
  g_break = 0;
  if (g_wake[0] >= 0) {
    char buf[64];
    while (read(g_wake[0], buf, sizeof buf) > 0) {
    }
  }
}

int BreakWakeFd() {
  EnsureWakePipe();
  return g_wake[0];
}

int PollWithBreak(std::span<Watched> watched, int timeout_ms) {
  pollfd fds[kMaxWatched + 1];
  const size_t n = std::min(watched.size(), kMaxWatched);
  for (size_t i = 0; i < n; ++i) fds[i] = {watched[i].fd, watched[i].events, 0};
  fds[n] = {BreakWakeFd(), POLLIN, 0};
  const nfds_t count = fds[n].fd >= 0 ? n + 1 : n;
  const int ready = poll(fds, count, timeout_ms);
  for (size_t i = 0; i < n; ++i) watched[i].revents = ready > 0 ? fds[i].revents : 0;
  return ready;
}

int PollWithBreak(int fd, short events, int timeout_ms, short& revents) {
  Watched one[1] = {{fd, events, 0}};
  const int ready = PollWithBreak(one, timeout_ms);
  revents = one[0].revents;
  return ready;
}

}  // namespace rb
