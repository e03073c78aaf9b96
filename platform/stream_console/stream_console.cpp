// The command-line tool's console on standard input and output, on every platform; how a
// byte of input is waited for and read is the platform's (stream_console_posix.cpp here,
// platform/windows/stream_console.cpp on Windows).
#include "platform/stream_console.h"

#include <unistd.h>

#include <cerrno>

#include "console/fd_io.h"
#include "console/process.h"
#include "console/text.h"

namespace rb {

StreamConsole::~StreamConsole() {
  FlushQuietly();
}

bool StreamConsole::InputIsTerminal() const {
  return isatty(in_fd_) == 1;
}

bool StreamConsole::OutputIsTerminal() const {
  return isatty(out_fd_) == 1;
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
  const int error = WriteAllTo(out_fd_, out_.data(), out_.size());
  out_.clear();
  return error == kNoProgress ? EIO : error;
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
