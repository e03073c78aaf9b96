// The command-line tool's console on Windows: the same StreamConsole as on Linux
// (platform/stream_console.h), over the C runtime's descriptors of standard input and output.
// The program sets the console's output code page to UTF-8 (SetConsoleOutputCP), so the
// UTF-8 it writes shows as the same letters on a console window as in a file or a pipe.
// A read waits in ReadFile: on a console, Ctrl-C ends it at once (the read returns and the
// break is acted on); on a pipe or a file the read returns with its data or the end.
#include "platform/stream_console.h"

#include <io.h>
#include <windows.h>

#include <cerrno>

#include "console/process.h"
#include "console/text.h"

namespace rb {

StreamConsole::~StreamConsole() {
  FlushQuietly();
}

bool StreamConsole::InputIsTerminal() const {
  return _isatty(in_fd_) != 0;
}

bool StreamConsole::OutputIsTerminal() const {
  return _isatty(out_fd_) != 0;
}

std::string StreamConsole::Encode(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    switch (c) {
      case '\a':
      case '\r':
      case '\n':
      case '\b':
        out += c;  // the console's own control bytes act as they do on the screen
        break;
      default:
        out += Cp852ToUtf8(std::string_view(&c, 1));
    }
  }
  return out;
}

// What is held, written out: 0, or the error of the write that failed.
int StreamConsole::WriteHeld() {
  size_t done = 0;
  int error = 0;
  while (done < out_.size()) {
    const int n = _write(out_fd_, out_.data() + done, static_cast<unsigned>(out_.size() - done));
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) {
      error = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  out_.clear();
  return error;
}

void StreamConsole::FlushQuietly() {
  WriteHeld();  // output gone: nothing more can be shown
}

void StreamConsole::Flush() {
  if (const int error = WriteHeld()) RuntimeError(error, "cannot write standard output");
}

void StreamConsole::CheckBreak() {
  if (const int status = PendingBreak()) {
    out_ += "^C\n";
    FlushQuietly();
    BreakExit(status);
  }
}

void StreamConsole::PutText(std::string_view text, int width) {
  CheckBreak();
  for (int i = static_cast<int>(text.size()); i < width; ++i) out_ += ' ';
  out_ += Encode(text);
  if (out_.size() > 4096) Flush();
}

void StreamConsole::NewLine() {
  CheckBreak();
  out_ += "\r\n";
  Flush();
}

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

uint8_t StreamConsole::WaitKey() {
  Flush();
  const int byte = ReadByte();
  if (byte < 0 || byte == '\n' || byte == '\r') return kKeyEnter;
  return static_cast<uint8_t>(byte);
}

std::string StreamConsole::ReadConsoleLine() {
  Flush();
  std::string utf8;
  for (;;) {
    const int byte = ReadByte();
    if (byte < 0 || byte == '\n') break;
    if (byte != '\r') utf8 += static_cast<char>(byte);
  }
  return Utf8ToCp852(utf8);
}

}  // namespace rb
