// The console of the command-line tool: writing goes to standard output as UTF-8 (code page
// 852 through the same table as the screen, control bytes other than BEL, CR, LF and BS as
// their glyphs, so nothing raw reaches the terminal), lines are read from standard input. A
// write that fails (a full disk, a closed standard output) is a failing console operation:
// the runtime-error report, with the OS error as exit status.
//
//   rb::InstallSignalFlags();  // Ctrl-C (SIGINT), SIGTERM, SIGHUP only set the break flag
//   rb::StreamConsole console;
//   rb::ConsoleInstaller console_in(console);
//
// There is no screen: windows, cursor moves and attributes are kept but do nothing visible.
// Reading never hangs or spins when standard input is closed, a file or at its end. A break
// (SIGINT, SIGTERM, SIGHUP) is acted on at the next write or read: "^C", a line end, exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.h"

namespace rb {

class StreamConsole : public Console {
 public:
  // in_fd / out_fd: standard input and output unless a test gives others.
  explicit StreamConsole(int in_fd = 0, int out_fd = 1) : in_fd_(in_fd), out_fd_(out_fd) {}
  ~StreamConsole() override;

  void SetWindow(int, int, int, int) override {}
  void ClearWindow() override {}
  void MoveCursor(int, int) override {}
  void SetBright() override { attribute_ |= 0x08; }
  void SetDim() override { attribute_ &= static_cast<uint8_t>(~0x08); }
  uint8_t CurrentAttribute() const override { return attribute_; }
  void SetCurrentAttribute(uint8_t attr) override { attribute_ = attr; }
  void PutText(std::string_view text, int width) override;
  void NewLine() override;
  // One byte of input; Enter (CR or LF) and the end of input give 13.
  uint8_t WaitKey() override;
  // Up to the line end or the end of input; UTF-8 letters become code page 852 bytes,
  // characters code page 852 lacks are dropped.
  std::string ReadConsoleLine() override;
  void Present() override { Flush(); }
  bool InputIsTerminal() const override;
  bool OutputIsTerminal() const override;

  // The UTF-8 that PutText writes for these code page 852 bytes.
  static std::string Encode(std::string_view bytes);

 private:
  void CheckBreak();
  // Writes what is held; a failing write stops the program with the runtime-error report
  // (the OS error as status). FlushQuietly gives up silently (the break, the end).
  void Flush();
  void FlushQuietly();
  int WriteHeld();
  // -1 at the end of input (or a break when checked by the caller).
  int ReadByte();

  int in_fd_;
  int out_fd_;
  uint8_t attribute_ = 7;
  std::string out_;
  bool at_end_ = false;
};

}  // namespace rb
