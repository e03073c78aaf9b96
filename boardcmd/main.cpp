// boardcmd: sends one command to the rate board. The logic is RunBoardCmd; here the
// program's console (standard output and input) and serial line (a tty) are set up.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "boardcmd/boardcmd.h"
#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "console/text.h"
#include "console/version.h"
#include "platform/mqtt_line.h"
#include "platform/poll_wait.h"
#include "platform/port_line.h"
#include "platform/stream_console.h"

namespace {

// The usage of --help; its COMMAND lines come from the table of board commands.
std::string Usage() {
  return "usage: boardcmd PORT COMMAND [PARAM3 [PARAM4]]\n"
         "       boardcmd --help | --version | --commands\n"
         "\n"
         "Sends one command to the exchange-rate board and ends.\n"
         "  PORT     0 = COM1, 1 = COM2, 2 = COM3, 3 = COM4 (the device is $RATEBOARD_COM1..4,\n"
         "           default /dev/ttyS0../dev/ttyS3; or rfc2217://HOST:PORT, "
         "socket://HOST:PORT,\n"
         "           a chain's broker mqtt://HOST[:PORT]/PREFIX or mqtts://...)\n" +
         rb::CommandUsage() +
         "Numbers may be hexadecimal after $ ($20 is 32). A bad command line is named on\n"
         "standard error, then the board's own help text (in Polish) follows and the tool ends\n"
         "with status 2. --commands lists the command numbers. See boardcmd(1).\n";
}

// A standard descriptor that is closed at start is held by /dev/null opened the other way
// round: a write to standard output (or a read of standard input) still fails as on a
// closed descriptor, and no device the tool opens later can take its number.
void HoldClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedStandardDescriptors();
  // --help, --version and --commands come first; neither can be a port number.
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    return rb::WriteStandardOutput("boardcmd", Usage());
  }
  if (argc >= 2 && std::strcmp(argv[1], "--commands") == 0) {
    return rb::WriteStandardOutput("boardcmd", rb::CommandList());
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    return rb::WriteStandardOutput("boardcmd", rb::VersionText("boardcmd"));
  }

  // The port's device must be named when its variable is set: an empty RATEBOARD_COMn is
  // refused before anything is sent, never taken for the default device.
  if (argc >= 2) {
    const rb::IntegerResult port = rb::TextToInteger(argv[1]);
    if (port.error_position == 0 && port.value >= 0 && port.value <= 3) {
      const auto index = static_cast<uint8_t>(port.value);
      if (const std::string variable = rb::EmptyPortVariable(index); !variable.empty()) {
        rb::WriteAll(STDERR_FILENO, rb::EmptyPortVariableText("boardcmd", variable, index));
        return 2;
      }
    }
  }

  rb::Program program("boardcmd");
  rb::SetCommandLine(argc, argv);
  rb::InstallSignalFlags();

  rb::SystemClock clock;
  rb::ClockInstaller clock_in(clock);
  rb::StreamConsole console;
  rb::ConsoleInstaller console_in(console);
  rb::PollWait wait;
  rb::WaitInstaller wait_in(wait);
  // A tty device, a serial server or a chain's broker, by the port's name.
  rb::ChainPortLine line(false, "");
  rb::LineInstaller line_in(line);
  // The tool returns only when its last byte has left the line, whatever ends it.
  rb::AtProgramExit([] { rb::DrainLine(); });

  return rb::RunProgram(rb::RunBoardCmd);
}
