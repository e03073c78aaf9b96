// rateedit1..rateedit4: the rate editor for COM1..COM4. One source, four builds that differ
// only in RATEEDIT_PORT (0..3). The editor is RunEditor; here its terminal and its serial
// line are set up.
#include "boardlink/boardlink.h"
#include "console/console.h"
#include "console/process.h"
#include "console/text.h"
#include "editor/editor.h"
#include "platform/terminal.h"
#include "platform/tty_uart.h"

#ifndef RATEEDIT_PORT
#error "RATEEDIT_PORT (0..3) names the build's serial port"
#endif

int main(int argc, char** argv) {
  rb::SetProgramName(RATEEDIT_NAME);
  rb::SetCommandLine(argc, argv);
  // Before curses: a signal only sets a flag, acted on at a key read or a screen write, so
  // never in the middle of a save or a frame.
  rb::InstallSignalFlags();

  rb::TtyUart uart;
  rb::SetActiveUart(&uart);
  // Whatever ends the program, the last frame leaves the line whole.
  rb::AtProgramExit([] { rb::DrainLine(); });

  return rb::RunProgram([] {
    auto terminal = rb::CursesTerminal::Open();
    rb::ScreenConsole console(*terminal, terminal.get());
    rb::SetActiveConsole(&console);
    // The console goes when the program ends; nothing may write to it afterwards.
    struct Unset {
      ~Unset() { rb::SetActiveConsole(nullptr); }
    } unset;
    rb::RunEditor(RATEEDIT_PORT);
  });
}
