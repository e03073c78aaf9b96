// boardcmd.exe: sends one command to the rate board from Windows. The logic is RunBoardCmd;
// here the program's console (standard output and input), its wait and the break, and its
// line (a COM port or a serial server) are set up.
// winsock2.h brings windows.h in after itself: windows.h first would bring the old Winsock,
// which the serial server line's Winsock 2 does not go with.
#include <unistd.h>
#include <winsock2.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "boardcmd/boardcmd.h"
#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "console/text.h"
#include "console/version.h"
#include "console/wait.h"
#include "platform/com_line.h"
#include "platform/stream_console.h"
#include "platform/win_port_line.h"
#include "platform/win_wait.h"

namespace {

constexpr char kUsage[] =
    "usage: boardcmd PORT COMMAND [PARAM3 [PARAM4]]\n"
    "       boardcmd --help | --version\n"
    "\n"
    "Sends one command to the exchange-rate board and ends.\n"
    "  PORT     0 = COM1, 1 = COM2, 2 = COM3, 3 = COM4 (the port is %RATEBOARD_COM1%..4,\n"
    "           e.g. COM7, default COM1..COM4; or a serial server: socket://HOST:PORT,\n"
    "           rfc2217://HOST:PORT)\n"
    "  COMMAND  1-32, 48-88, 91: the rates PARAM3 (buy) and PARAM4 (sell) of a row\n"
    "           33, 35, 37 / 34, 36, 38: start / end of a board test\n"
    "           40: the board maker's data     41: the clock from this PC's time\n"
    "           90, 92, 93: cursor off, switch the point / the no-rate mark\n"
    "           127: speed of the message display (PARAM3, PARAM4)\n"
    "           128: the text file PARAM3 (standard input without it) for the message\n"
    "           display, at most 1016 bytes\n"
    "Numbers may be hexadecimal after $ ($20 is 32). A bad command line shows the board's\n"
    "own help text (in Polish) and ends with status 2. See docs\\boardcmd.md.\n";

// The command line as UTF-8, from its UTF-16 form: the program's code page would give a
// letter it has not as a look-alike by best fit, and so open another file ("ł.txt" as
// "l.txt") or read a full-width digit as a port number.
std::vector<std::string> Utf8Arguments(int argc, wchar_t** wargv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    std::string utf8;
    const int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
      utf8.resize(static_cast<size_t>(n));
      WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, utf8.data(), n, nullptr, nullptr);
      utf8.pop_back();
    }
    arguments.push_back(std::move(utf8));
  }
  return arguments;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  // What the tool writes is UTF-8, on a console window as in a file.
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> arguments = Utf8Arguments(argc, wargv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  char** argv = pointers.data();
  // --help and --version come first; neither can be a port number.
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    return rb::WriteStandardOutput("boardcmd", kUsage);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    return rb::WriteStandardOutput("boardcmd", rb::VersionText("boardcmd"));
  }

  // A port whose variable is set but empty is refused before anything is touched, rather
  // than taken for the default port, which may be some other device.
  if (argc >= 2) {
    const rb::IntegerResult port = rb::TextToInteger(argv[1]);
    if (port.error_position == 0 && port.value >= 0 && port.value <= 3) {
      const auto index = static_cast<rb::PortIndex>(port.value);
      if (const std::string variable = rb::EmptyComVariable(index); !variable.empty()) {
        rb::WriteAll(STDERR_FILENO, rb::EmptyComVariableText("boardcmd", variable, index));
        return 2;
      }
    }
  }

  rb::Program program("boardcmd");
  rb::SetCommandLine(argc, argv);
  rb::WinWait wait;  // the break wakes it
  rb::WaitInstaller wait_in(wait);
  rb::InstallBreakHandler();

  rb::SystemClock clock;
  rb::ClockInstaller clock_in(clock);
  rb::StreamConsole console;
  rb::ConsoleInstaller console_in(console);
  rb::WinPortLine line;  // the port's COM name or serial server URL
  rb::LineInstaller line_in(line);
  // The tool returns only when its last byte has left the line, whatever ends it; a closed
  // window waits for that.
  rb::AtProgramExit([] { rb::ProgramDone(); });
  rb::AtProgramExit([] { rb::DrainLine(); });

  return rb::RunProgram(rb::RunBoardCmd);
}
