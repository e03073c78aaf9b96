// The board's line of a port on Windows as its name (RATEBOARD_COMn, else COMn) asks: a COM
// port (com_line.h), or a serial server's URL (socket://HOST:PORT, rfc2217://HOST:PORT;
// serial_server.h, the same line as on Linux over Winsock). The choice is made at Open, once
// per open, so the programs install this one line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "boardlink/line.h"
#include "platform/com_line.h"
#include "platform/serial_server.h"

namespace rb {

class WinPortLine : public Line {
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

  ComLine& Com() { return com_; }
  SerialServerLine& Server() { return server_; }

 private:
  ComLine com_;
  SerialServerLine server_;
  Line* current_ = &com_;
};

}  // namespace rb
