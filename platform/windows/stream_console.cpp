// The tool's console's input on Windows (the rest of StreamConsole is
// platform/stream_console/stream_console.cpp, shared with Linux). A read waits in ReadFile:
// on a console, Ctrl-C ends it at once (the read returns and the break is acted on); on a
// pipe or a file the read returns with its data or the end. The program sets the console's
// output code page to UTF-8 (SetConsoleOutputCP), so the UTF-8 the console writes shows as
// the same letters on a console window as in a file or a pipe.
#include "platform/stream_console.h"

#include <io.h>
#include <windows.h>

#include "console/process.h"

namespace rb {

int StreamConsole::ReadByte() {
  if (at_end_) return -1;
  const HANDLE in = reinterpret_cast<HANDLE>(_get_osfhandle(in_fd_));
  for (;;) {
    CheckBreak();
    if (in == INVALID_HANDLE_VALUE) {
      at_end_ = true;  // standard input is closed
      return -1;
    }
    unsigned char byte = 0;
    DWORD got = 0;
    const BOOL ok = ReadFile(in, &byte, 1, &got, nullptr);
    CheckBreak();
    if (ok && got == 1) return byte;
    if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) continue;  // Ctrl-C on a console
    at_end_ = true;  // the end of input, a closed pipe, an error
    return -1;
  }
}

}  // namespace rb
