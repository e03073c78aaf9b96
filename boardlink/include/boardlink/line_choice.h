// A port's line that is one of several transports, chosen by the port's name at Open (a tty
// or a serial server, a COM port or a serial server, a port or a broker). Every verb goes to
// the transport chosen; a subclass only chooses (Open, through Choose).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "boardlink/line.h"

namespace rb {

class LineChoice : public Line {
 public:
  LineChoice(const LineChoice&) = delete;
  LineChoice& operator=(const LineChoice&) = delete;
  LineReady SetUp(HoldWait wait) override { return current_->SetUp(wait); }
  std::optional<std::chrono::nanoseconds> Send(const LineFrame& frame) override {
    return current_->Send(frame);
  }
  void Release() override { current_->Release(); }
  bool BeginMessage(HoldWait wait) override { return current_->BeginMessage(wait); }
  void EndMessage() override { current_->EndMessage(); }
  void CheckAfterPause() override { current_->CheckAfterPause(); }
  void Drain() override { current_->Drain(); }
  bool KeepsPauses() const override { return current_->KeepsPauses(); }
  std::optional<LinkFailure> Failure() const override { return current_->Failure(); }
  std::string DeviceName() const override { return current_->DeviceName(); }
  WaitSource Source() const override { return current_->Source(); }
  void LetGo() override { current_->LetGo(); }
  SourceEvents SourceWants() const override { return current_->SourceWants(); }
  std::optional<std::chrono::nanoseconds> ServiceAt() const override {
    return current_->ServiceAt();
  }
  void Service() override { current_->Service(); }

 protected:
  // The transport in use until the first Open (a member of the subclass: only its address is
  // kept here).
  explicit LineChoice(Line* first) : current_(first) {}
  // The transport for the port from now on, opened for it. The one used so far gives back
  // what it holds first.
  void Choose(Line& wanted, PortIndex port);

 private:
  Line* current_;
};

}  // namespace rb
