// rateedit1.exe..rateedit4.exe: the rate editor for COM1..COM4 on Windows. One source, four
// builds that differ only in RATEEDIT_PORT (0..3). The editor is RunEditor; here its console
// window, its wait and the break, its files and its line (a COM port or a
// serial server) are set up.
// winsock2.h brings windows.h in after itself: windows.h first would bring the old Winsock,
// which the serial server line's Winsock 2 does not go with.
#include <unistd.h>
#include <winsock2.h>

#include <optional>
#include <string>
#include <string_view>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/data_files.h"
#include "console/process.h"
#include "console/text.h"
#include "console/version.h"
#include "console/wait.h"
#include "editor/editor.h"
#include "platform/com_line.h"
#include "platform/win_console.h"
#include "platform/win_files.h"
#include "platform/win_port_line.h"
#include "platform/win_wait.h"

#ifndef RATEEDIT_PORT
#error "RATEEDIT_PORT (0..3) names the build's serial port"
#endif

namespace {

#define RATEEDIT_STR(x) #x
#define RATEEDIT_XSTR(x) RATEEDIT_STR(x)
#define RATEEDIT_NUMBER RATEEDIT_XSTR(RATEEDIT_PORT_NUMBER)

constexpr char kUsage[] =
    "usage: " RATEEDIT_NAME
    " [--help | --version]\n"
    "\n"
    "The exchange-rate editor for the board on COM" RATEEDIT_NUMBER
    ": the buy and sell rates of\n"
    "the board's 24 rows on a full 80x25 console window. Every change goes to the board at\n"
    "once and is saved to kursy.dat.\n"
    "\n"
    "Files, in the folder it starts in:\n"
    "  kursy.txt   the currency names, one line per board row (code page 852); needed\n"
    "  kursy.dat   the rates, 384 bytes, rewritten after every change\n"
    "\n"
    "Environment:\n"
    "  RATEBOARD_COM" RATEEDIT_NUMBER "  the COM port of COM" RATEEDIT_NUMBER
    ", e.g. COM7 (default COM" RATEEDIT_NUMBER
    "),\n"
    "                  or a serial server: socket://HOST:PORT, rfc2217://HOST:PORT\n"
    "\n"
    "Keys: arrows move the cursor; Enter retypes the rate (Enter stores, Esc keeps the old\n"
    "one); Space sets or clears the no-rate mark; F10 ends the editor.\n"
    "\n"
    "Other arguments are ignored. See docs\\WINDOWS.md and docs\\USER-GUIDE.md.\n";

std::optional<int> InformationRequest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help") return rb::WriteStandardOutput(RATEEDIT_NAME, kUsage);
    if (a == "--version") {
      return rb::WriteStandardOutput(RATEEDIT_NAME, rb::VersionText(RATEEDIT_NAME));
    }
  }
  // A port whose variable is set but empty is refused before anything is touched.
  if (const std::string variable = rb::EmptyComVariable(RATEEDIT_PORT); !variable.empty()) {
    rb::WriteAll(STDERR_FILENO, rb::EmptyComVariableText(RATEEDIT_NAME, variable, RATEEDIT_PORT));
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  SetConsoleOutputCP(CP_UTF8);
  if (const std::optional<int> status = InformationRequest(argc, argv)) return *status;
  rb::Program program(RATEEDIT_NAME);
  rb::SetCommandLine(argc, argv);
  rb::WinWait wait;  // keys and the break in one wait
  rb::WaitInstaller wait_in(wait);
  // Ctrl-C, Ctrl-Break and closing the window only raise the break, acted on at a key read
  // or a screen write, so never in the middle of a save or a frame.
  rb::InstallBreakHandler();

  rb::SystemClock clock;
  rb::ClockInstaller clock_in(clock);
  // kursy.txt and kursy.dat in this folder
  rb::DataFilesInstaller data_files_in(rb::WindowsDataFiles());
  rb::WinPortLine line;  // the port's COM name or serial server URL
  rb::LineInstaller line_in(line);
  // Whatever ends the program, the last frame leaves the line whole; a closed window waits
  // for that.
  rb::AtProgramExit([] { rb::ProgramDone(); });
  rb::AtProgramExit([] { rb::DrainLine(); });

  return rb::RunProgram([] {
    auto console = rb::WinConsole::Open();
    rb::ScreenConsole screen(*console, console.get());
    // The console goes when the program ends; nothing may write to it afterwards.
    rb::ConsoleInstaller console_in(screen);
    rb::RunEditor(RATEEDIT_PORT);
  });
}
