// boardcmd: sends one command to the rate board. The logic is RunBoardCmd; here the
// program's console (standard output and input) and serial line (a tty) are set up.
#include "boardcmd/boardcmd.h"
#include "boardlink/boardlink.h"
#include "console/console.h"
#include "console/process.h"
#include "console/text.h"
#include "platform/stream_console.h"
#include "platform/tty_uart.h"

int main(int argc, char** argv) {
  rb::SetProgramName("boardcmd");
  rb::SetCommandLine(argc, argv);
  rb::InstallSignalFlags();

  rb::StreamConsole console;
  rb::SetActiveConsole(&console);
  rb::TtyUart uart;
  rb::SetActiveUart(&uart);
  // The tool returns only when its last byte has left the line, whatever ends it.
  rb::AtProgramExit([] { rb::DrainLine(); });

  return rb::RunProgram(rb::RunBoardCmd);
}
