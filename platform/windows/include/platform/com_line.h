// The board's line on a Windows COM port. COM1..COM4 are the ports named by the environment
// variables RATEBOARD_COM1..RATEBOARD_COM4 ("COM7", or a device name "\\.\COM7"), or COM1..
// COM4 themselves when they are unset (a variable set but empty is refused); any COM number works,
// USB adapters included (COM3..COM12 as Device Manager names them). Other names are refused (no
// file, pipe or other device is ever opened as the board's line).
//
// A COM port on Windows is opened by one program at a time, so the port is held only for a
// frame: SetUp opens it (another program holding it: asked again every 20 ms, up to
// kBusyWait for the command tool; the editor's NoWait asks once) and sets it to 1200 baud 8N1,
// no flow control, DTR on, RTS off; Send hands the frame's eleven bytes over in one write;
// Release lets the frame's bytes leave the line (FlushFileBuffers) and closes the port, so
// that the next frame, or another program, finds the line idle. A text upload holds a named
// mutex of the port for its whole length, so the blocks of two uploads never mix while rows
// and commands still go out between them (up to kMessageWait for another upload).
//
// Modem lines that the port cannot set (error 50, "not supported": a virtual port) are not a
// failure; the line settings are. Every failure names its step and the error as errno
// values, so the programs' words for it are those of Linux.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "boardlink/line.h"

namespace rb {

inline constexpr std::chrono::milliseconds kBusyWait{5000};
inline constexpr std::chrono::milliseconds kMessageWait{60000};

// The Windows device name of a port's name ("COM7" -> "\\.\COM7"); empty when the name is
// no COM port.
std::wstring ComDeviceName(const std::string& name);
// The name of the port index 0..3: RATEBOARD_COMn, else COMn; empty when the variable is
// set but empty (never taken for the default port, which may be some other device).
std::string ComPortName(PortIndex port);
// The port's variable ("RATEBOARD_COM1") when it is set but empty, else empty: the programs
// refuse such a port before they touch anything.
std::string EmptyComVariable(PortIndex port);
// The programs' words for that refusal, for standard error.
std::string EmptyComVariableText(const std::string& program, const std::string& variable,
                                 PortIndex port);
// The errno value that stands for a Windows error of a COM port's step.
int ErrnoOfComError(unsigned long error, LinkStep step);

class ComLine : public Line {
 public:
  ComLine() = default;
  ComLine(const ComLine&) = delete;
  ComLine& operator=(const ComLine&) = delete;
  ~ComLine() override;

  void Open(PortIndex port) override;
  LineReady SetUp(HoldWait wait) override;
  std::optional<std::chrono::nanoseconds> Send(const LineFrame& frame) override;
  void Release() override;
  bool BeginMessage(HoldWait wait) override;
  void EndMessage() override;
  void Drain() override;
  std::optional<LinkFailure> Failure() const override { return failure_; }

 private:
  void Fail(LinkStep step, unsigned long error, std::string detail = {});
  void Close();
  bool Configure();

  PortIndex port_ = 0;
  bool opened_ = false;
  std::string name_;     // as the user gave it
  std::wstring device_;  // \\.\COMn
  void* handle_ = nullptr;
  void* message_ = nullptr;  // the upload's mutex while held
  std::optional<LinkFailure> failure_;
};

}  // namespace rb
