// The program's end, the runtime stop, the break, and what the console procedures and the
// file operations report. ExitProgram does not return: it throws ProgramExit, which
// RunProgram (called by every main) catches after the exit hooks have put the terminal and
// the serial line back; so scenario tests can run a whole program in-process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/installer.h"

namespace rb {

struct ProgramExit {
  int status = 0;
  std::string stdout_text;  // written to standard output after the hooks ran (runtime stop)
  std::string stderr_text;  // one plain line for the user, after stdout_text
};

[[noreturn]] void ExitProgram(int status);

// All of text to the descriptor, across short and interrupted writes; output that has gone
// (a closed pipe) is given up silently.
void WriteAll(int fd, std::string_view text);

// The runtime stop of a failed file or console operation: "Runtime error NNN at SSSS:OOOO."
// and CR LF on standard output, exit status = code (the OS error number, 101 for a short
// write), then on standard error "<program>: <what>: <OS words>".
[[noreturn]] void RuntimeError(int code, std::string_view what);
// The text of the runtime stop's standard output line, for a code and a location.
std::string RuntimeErrorText(int code, unsigned location);

// Ctrl-Break or a terminating signal noticed at a safe point: pending keys are discarded by
// the caller, "^C" and a line end are written, and the program ends: 255 for the break,
// 128 + the signal number for SIGTERM and SIGHUP.
[[noreturn]] void BreakExit(int status);

// The return code of the last child process; neither program starts one, so 0.
int LastChildExitCode();

// One run of a program: its name for messages, its command tail (console/text.h) and the
// hooks that put the terminal and the serial line back at its end. main makes one first; it is in
// force for as long as it lives (the one made before it back after it), and RunProgram,
// AtProgramExit and the messages use the one in force. Tests get a fresh one for each test.
class Program {
 public:
  explicit Program(std::string_view name = {}) : name_(name) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string_view name) { name_ = std::string(name); }
  const std::string& CommandTail() const { return command_tail_; }
  void SetCommandTail(std::string_view tail) { command_tail_ = std::string(tail); }
  void AtExit(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }
  // Each hook once, the last registered first; a hook that fails does not keep the others
  // from running.
  void RunExitHooks();

 private:
  std::string name_;
  std::string command_tail_;
  std::vector<std::function<void()>> hooks_;
  Installer<Program> installed_{*this};
};

// Reporting opens leave their code here (0: success); reading it clears it.
void SetIoResult(int code);
int IoResultCode();

// The program in force; with none, the program stops (NothingInstalled).
Program& ProgramInForce();

// The name of the program in force for messages ("rateedit1", "boardcmd"); empty when it
// has none, or no program is in force.
void SetProgramName(std::string_view name);
const std::string& ProgramName();

// Hooks run by RunProgram in reverse order of registration before the exit messages are
// written: terminal restore, serial drain. Registered with the program in force.
void AtProgramExit(std::function<void()> hook);

// Runs body, catches ProgramExit, runs the exit hooks, writes its texts, gives the status.
// A body that returns normally gives status 0 (after the hooks).
int RunProgram(const std::function<void()>& body);

// The break: Ctrl-C / Ctrl-Break, a hang-up, a terminating signal. The platform notices it
// (platform/posix: signal handlers that only call RaiseBreak) and the safe points (key reads,
// screen writes) act on it: PendingBreak() tells them that they must end the program, and
// with which status (255 for the break, 128 + the signal number for SIGTERM and SIGHUP).
int PendingBreak();  // 0 when nothing is pending, else the exit status
// Sets the break (the first status stays) and wakes the wait in force (console/wait.h).
// Safe in a signal handler.
void RaiseBreak(int status);
void ClearBreak();  // tests, between two tests

}  // namespace rb
