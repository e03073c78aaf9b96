// The program's end: exit statuses, the runtime stop, exit hooks, the reporting opens'
// result code, and the flags that signal handlers set for the safe points.
#include "console/process.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "console/fd_io.h"
#include "console/os.h"
#include "console/text.h"
#include "console/wait.h"

namespace rb {

// Ends by throwing, so the stack unwinds and destructors run before RunProgram catches it and runs
// the hooks. The mask keeps the low 8 bits: 256 ends as 0, -1 as 255.
void ExitProgram(int status) {
  throw ProgramExit{status & 0xFF, {}, {}};
}

// The location is split into two 16-bit halves: code 5 at 0x00123456 reads "Runtime error 005 at
// 0012:3456."
std::string RuntimeErrorText(int code, unsigned location) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Runtime error %03d at %04X:%04X.", code % 1000,
                (location >> 16) & 0xFFFFu, location & 0xFFFFu);
  return buf;
}

namespace {

std::string OsWords(int code) {
  // 101 is answered before the system is asked, since Linux has its own, unrelated error under
  // that number.
  if (code == 101) return "short write (disk full?)";
  return OsErrorWords(code);
}

}  // namespace

void RuntimeError(int code, std::string_view what) {
  ProgramExit stop;
  // The status and the report give Linux's number for the error on every platform.
  const int number = OsStatusNumber(code);
  stop.status = number & 0xFF;
  // The return address must be taken in this very function to name its caller; taken in a helper
  // it would point back in here.
  stop.stdout_text = RuntimeErrorText(number, CodeOffset(__builtin_return_address(0))) + "\r\n";
  std::string line = ProgramName().empty() ? std::string("error") : ProgramName();
  line += ": ";
  line += PrintableUtf8(what);
  line += ": ";
  // The words are looked up by the platform's own code, not by the converted number used for the
  // status.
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
// Reading clears the code, so a second call gives 0; a caller that needs it twice must keep it.
int IoResultCode() {
  const int code = g_io_result;
  g_io_result = 0;
  return code;
}

void SetProgramName(std::string_view name) {
  ProgramInForce().SetName(name);
}
// Gives an empty name instead of stopping when no program is installed: InternalError asks for the
// name while reporting just that, and going through ProgramInForce would recurse without end.
const std::string& ProgramName() {
  static const std::string kNone;
  const Program* program = Installer<Program>::Current();
  return program != nullptr ? program->Name() : kNone;
}

void AtProgramExit(std::function<void()> hook) {
  ProgramInForce().AtExit(std::move(hook));
}

// Last registered runs first. Each hook leaves the list before it is called, so one that throws is
// not run again and one that registers another hook does not disturb the loop. What a hook throws,
// a ProgramExit included, is swallowed, so the rest still run and the status stands.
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
  // Hooks run before the closing texts are written, so those texts come after whatever the hooks
  // print.
  program.RunExitHooks();
  // WriteAll goes straight to the descriptor; without the flush, text still in the stdio buffer
  // would come out after the closing text.
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, end.stdout_text);
  std::fflush(stderr);
  WriteAll(STDERR_FILENO, end.stderr_text);
  return end.status;
}

namespace {
// The type a signal handler may write while the main code reads it.
volatile std::sig_atomic_t g_break = 0;
}  // namespace

int PendingBreak() {
  return g_break;
}

void RaiseBreak(int status) {
  // The first break wins until ClearBreak: 130 followed by 143 stays 130. The flag is set before
  // Wake, so a wait that is woken finds it.
  if (g_break == 0) g_break = status;
  if (Wait* wait = WaitInstaller::Current()) wait->Wake();
}

void ClearBreak() {
  g_break = 0;
}

}  // namespace rb
