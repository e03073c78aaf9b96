// The UART of a COM port as its name (RATEBOARD_COMn) asks: a local tty device, or a
// serial server's URL (rfc2217://HOST:PORT, socket://HOST:PORT; see serial_server.h).
// The choice is made again at every InitPort, so the programs install this one UART.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "boardlink/uart.h"
#include "platform/serial_server.h"
#include "platform/tty_uart.h"

namespace rb {

// The port's variable ("RATEBOARD_COM1") when it is set but empty: such a port is refused
// by the programs before they touch anything, rather than taken for the default device,
// which may be some other machine's line (a printer, a till, a modem). Empty otherwise.
std::string EmptyPortVariable(uint8_t port);
// The programs' words for that refusal, for standard error.
std::string EmptyPortVariableText(const std::string& program, const std::string& variable,
                                  uint8_t port);

class PortUart : public Uart {
 public:
  void InitPort(uint8_t port, uint8_t params) override;
  uint8_t ReadRegister(uint16_t address) override { return current_->ReadRegister(address); }
  void WriteRegister(uint16_t address, uint8_t value) override {
    current_->WriteRegister(address, value);
  }
  std::optional<std::chrono::nanoseconds> Flush() override { return current_->Flush(); }
  void BeginFrame() override { current_->BeginFrame(); }
  void EndFrame() override { current_->EndFrame(); }
  bool BeginMessage(uint8_t port) override;
  void EndMessage() override { current_->EndMessage(); }
  void AfterPause() override { current_->AfterPause(); }
  void Drain() override { current_->Drain(); }
  std::optional<LinkFailure> Failure() const override { return current_->Failure(); }
  int LineWatchFd() const override { return current_->LineWatchFd(); }
  bool LetGoOfGoneLine() override { return current_->LetGoOfGoneLine(); }

  TtyUart& Tty() { return tty_; }
  SerialServerUart& Server() { return server_; }

 private:
  void Choose(uint8_t port);

  TtyUart tty_;
  SerialServerUart server_;
  Uart* current_ = &tty_;
};

}  // namespace rb
