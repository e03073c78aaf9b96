// The line of a COM port as its name (RATEBOARD_COMn) asks: a local tty device, or a
// serial server's URL (rfc2217://HOST:PORT, socket://HOST:PORT; see serial_server.h). The
// choice is made at Open, once per open, so the programs install this one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "boardlink/line.h"
#include "platform/serial_server.h"
#include "platform/tty_line.h"

namespace rb {

// The port's variable ("RATEBOARD_COM1") when it is set but empty: such a port is refused
// by the programs before they touch anything, rather than taken for the default device,
// which may be some other machine's line (a printer, a till, a modem). Empty otherwise.
std::string EmptyPortVariable(uint8_t port);
// The programs' words for that refusal, for standard error.
std::string EmptyPortVariableText(const std::string& program, const std::string& variable,
                                  uint8_t port);

class PortLine : public Line {
 public:
  void Open(PortIndex port) override;
  LineReady SetUp(HoldWait wait) override { return current_->SetUp(wait); }
  std::optional<std::chrono::nanoseconds> Send(const LineFrame& frame) override {
    return current_->Send(frame);
  }
  void Release() override { current_->Release(); }
  bool BeginMessage(HoldWait wait) override { return current_->BeginMessage(wait); }
  void EndMessage() override { current_->EndMessage(); }
  void CheckAfterPause() override { current_->CheckAfterPause(); }
  void Drain() override { current_->Drain(); }
  std::optional<LinkFailure> Failure() const override { return current_->Failure(); }
  std::string DeviceName() const override { return current_->DeviceName(); }
  WaitSource Source() const override { return current_->Source(); }
  void LetGo() override { current_->LetGo(); }
  SourceEvents SourceWants() const override { return current_->SourceWants(); }
  std::optional<std::chrono::nanoseconds> ServiceAt() const override {
    return current_->ServiceAt();
  }
  void Service() override { current_->Service(); }

  TtyLine& Tty() { return tty_; }
  SerialServerLine& Server() { return server_; }

 private:
  TtyLine tty_;
  SerialServerLine server_;
  Line* current_ = &tty_;
};

}  // namespace rb
