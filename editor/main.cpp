// rateedit1..rateedit4: the rate editor for COM1..COM4. One source, four builds that differ
// only in RATEEDIT_PORT (0..3). The editor is RunEditor; here its terminal and its serial
// line are set up.
#include <unistd.h>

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
#include "editor/editor.h"
#include "platform/console_font.h"
#include "platform/mqtt_line.h"
#include "platform/poll_wait.h"
#include "platform/port_line.h"
#include "platform/rates_file.h"
#include "platform/terminal.h"

#ifndef RATEEDIT_PORT
#error "RATEEDIT_PORT (0..3) names the build's serial port"
#endif

namespace {

#define RATEEDIT_STR(x) #x
#define RATEEDIT_XSTR(x) RATEEDIT_STR(x)
#define RATEEDIT_NUMBER RATEEDIT_XSTR(RATEEDIT_PORT_NUMBER)

constexpr char kUsage[] =
    "usage: " RATEEDIT_NAME " [--help | --version]\n"
    "\n"
    "The exchange-rate editor for the board on COM" RATEEDIT_NUMBER ": the buy and sell rates of\n"
    "the board's 24 rows on a full 80x25 screen. Every change goes to the board at once\n"
    "and is saved to kursy.dat.\n"
    "\n"
    "Files, in the current directory:\n"
    "  kursy.txt   the currency names, one line per board row (code page 852); needed\n"
    "  kursy.dat   the rates, 384 bytes, rewritten after every change\n"
    "\n"
    "Environment:\n"
    "  RATEBOARD_COM" RATEEDIT_NUMBER "  the serial device of COM" RATEEDIT_NUMBER
    " (default /dev/ttyS" RATEEDIT_XSTR(RATEEDIT_PORT) "), or a board\n"
    "                  on a serial server: rfc2217://HOST:PORT or socket://HOST:PORT, or\n"
    "                  a chain's broker: mqtt://HOST[:PORT]/PREFIX or mqtts://...\n"
    "\n"
    "Keys: arrows move the cursor; Enter retypes the rate (Enter stores, Esc keeps the old\n"
    "one); Space sets or clears the no-rate mark; F10 ends the editor.\n"
    "\n"
    "Any other argument is refused, and so is an empty RATEBOARD_COM" RATEEDIT_NUMBER
    ". See rateedit(1).\n";

// --help and --version are the only arguments taken, before the terminal, the files or the
// serial line are touched; any other argument (a device name, a file) is refused, naming it,
// with the usage on standard error, and so is an empty RATEBOARD_COMn. Empty: the editor
// runs.
std::optional<int> InformationRequest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help") return rb::WriteStandardOutput(RATEEDIT_NAME, kUsage);
    if (a == "--version") {
      return rb::WriteStandardOutput(RATEEDIT_NAME, rb::VersionText(RATEEDIT_NAME));
    }
  }
  if (argc > 1) {
    const std::string text =
        std::string(RATEEDIT_NAME ": unknown argument \"") + rb::PrintableUtf8(argv[1]) +
        "\" (the port's device is set by RATEBOARD_COM" RATEEDIT_NUMBER ")\n\n" + kUsage;
    rb::WriteAll(STDERR_FILENO, text);
    return 2;
  }
  if (const std::string variable = rb::EmptyPortVariable(RATEEDIT_PORT); !variable.empty()) {
    rb::WriteAll(STDERR_FILENO, rb::EmptyPortVariableText(RATEEDIT_NAME, variable, RATEEDIT_PORT));
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = InformationRequest(argc, argv)) return *status;
  rb::Program program(RATEEDIT_NAME);
  rb::SetCommandLine(argc, argv);
  // The program's one install of the signal flags, before curses starts: a signal only sets
  // a flag, acted on at a key read or a screen write, so never in the middle of a save or a
  // frame.
  rb::InstallSignalFlags();

  rb::SystemClock clock;
  rb::ClockInstaller clock_in(clock);
  rb::FileCalls file_calls;  // the OS calls themselves
  rb::FileCallsInstaller file_calls_in(file_calls);
  // kursy.txt and kursy.dat in this folder
  rb::DataFilesInstaller data_files_in(rb::LinuxDataFiles());
  rb::PollWait wait;  // keys, the line and the break in one wait
  rb::WaitInstaller wait_in(wait);
  // A tty device, a serial server or a chain's broker, by the port's name; on a broker the
  // editor claims its prefix, one editor per chain.
  rb::ChainPortLine line(true, rb::EditorClaimName(RATEEDIT_NAME));
  rb::LineInstaller line_in(line);
  // A serial server's rows share one connection while they follow each other (a refresh),
  // and it is closed a second after the last, or as soon as another program waits for it.
  line.Port().Server().KeepRows(std::chrono::milliseconds(1000));
  // Whatever ends the program, the last frame leaves the line whole; on a broker the claim
  // is given up.
  rb::AtProgramExit([&line] {
    rb::DrainLine();
    line.Broker().Close();
  });
  // While the editor waits for a key, a device that goes away (a USB adapter pulled out) is
  // let go of at once, so that plugged back it keeps its name; and the line gets the
  // service it asks for meanwhile (a serial server's kept connection, a broker's keep-alive).
  rb::KeyWaitWatch watch{[&line] { return line.Source(); }, [&line] { line.LetGo(); },
                         [&line] { return line.SourceWants(); },
                         [&line] { return line.ServiceAt(); }, [&line] { line.Service(); }};
  rb::KeyWaitWatchInstaller watch_in(watch);

  // On the Linux text console, the font the kernel has loaded: the terminal draws a frame
  // character it lacks as its near one, and the editor tells when letters are missing.
  rb::LinuxConsoleFont font;
  rb::ScreenFontInstaller font_in(font);

  return rb::RunProgram([] {
    auto terminal = rb::CursesTerminal::Open();
    rb::ScreenConsole console(*terminal, terminal.get());
    // The console goes when the program ends; nothing may write to it afterwards.
    rb::ConsoleInstaller console_in(console);
    rb::RunEditor(RATEEDIT_PORT);
  });
}
