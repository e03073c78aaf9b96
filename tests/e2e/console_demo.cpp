// A small full-screen program on the console and the curses terminal, driven end to end
// under tmux: it shows Polish letters and hostile control bytes from code page 852, and
// the code of every key it reads. F10 ends it with status 0, "e" with a runtime stop, "d"
// pauses for a second before it writes again.
// Argument 1: a file to write the process id into (so the test can signal it).
// Usage: console_demo [PID_FILE]; --help prints the usage. Any other argument that begins
// with "-" (or an empty one) is refused with status 2, never taken for a file name.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "console/text.h"
#include "platform/poll_wait.h"
#include "platform/terminal.h"

namespace {

void Body() {
  using namespace rb;
  if (ArgumentCount() >= 1) {
    if (FILE* f = std::fopen(Argument(1).c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  auto term = CursesTerminal::Open();
  ScreenConsole console(*term, term.get());
  ConsoleInstaller console_in(console);
  SetCurrentAttribute(7);
  SetWindow(1, 1, 80, 25);
  ClearWindow();
  // "Kursy walut: Złoty ąęśćżźńół ĄĘŚĆŻŹŃÓŁ" in code page 852
  PutText(
      "Kursy walut: Z\x88oty \xA5\xA9\x98\x86\xBE\xAB\xE4\xA2\x88 "
      "\xA4\xA8\x97\x8F\xBD\x8D\xE3\xE0\x9D");
  MoveCursor(1, 3);
  // Escape sequences in the data (clear screen, retitle, bell, cursor home) show as glyphs.
  PutText("Nazwa:\x1b[2J\x1b]0;zle\x1b[H|");
  MoveCursor(1, 5);
  SetCurrentAttribute(112);
  PutText("4.15", 6);
  SetCurrentAttribute(0x1E);  // yellow (bright brown) on blue
  PutText(" Kolor ");
  SetCurrentAttribute(0x07);
  SetBright();
  PutText("Jasny");
  SetDim();
  MoveCursor(1, 7);
  PutText("Klawisz:");
  for (;;) {
    const uint8_t ch = WaitKey();
    int scan = -1;
    if (ch == 0) scan = WaitKey();
    SetWindow(1, 9, 80, 25);
    ClearWindow();
    SetWindow(1, 1, 80, 25);
    MoveCursor(1, 9);
    if (ch == 0) {
      PutText("rozszerzony " + std::to_string(scan));
      if (scan == kScanF10) {
        MoveCursor(1, 11);
        PutText("Koniec.");
        ExitProgram(0);
      }
    } else {
      PutText("znak " + std::to_string(ch) + " ");
      if (ch >= 32) PutText(std::string(1, static_cast<char>(ch)));
      if (ch == 'e') RuntimeError(2, "cannot open brak.txt");
      if (ch == 'd') {  // a stretch of pauses without writes, as the start-up's row frames
        for (int i = 0; i < 5; ++i) DelayMs(200);
        MoveCursor(1, 11);
        PutText("Gotowe.");
      }
    }
  }
}

constexpr const char* kUsage =
    "usage: console_demo [PID_FILE]\n"
    "A test screen of the full-screen console for the end-to-end checks; needs a terminal\n"
    "of at least 80x25. F10 ends it, e stops it with a runtime error, d pauses a second.\n"
    "PID_FILE: a file to write the process id into.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2 || (argc == 2 && (argv[1][0] == '-' || argv[1][0] == '\0'))) {
    std::fprintf(stderr, "console_demo: bad arguments\n%s", kUsage);
    return 2;
  }
  rb::Program program("console_demo");
  rb::SetCommandLine(argc, argv);
  rb::InstallSignalFlags();  // before the terminal opens: curses then leaves the signals alone
  rb::SystemClock clock;
  rb::ClockInstaller clock_in(clock);
  rb::PollWait wait;
  rb::WaitInstaller wait_in(wait);
  return rb::RunProgram(Body);
}
