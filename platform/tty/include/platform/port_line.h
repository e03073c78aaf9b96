// The line of a COM port as its name (RATEBOARD_COMn) asks: a local tty device, or a
// serial server's URL (rfc2217://HOST:PORT, socket://HOST:PORT; see serial_server.h). The
// choice is made at Open, once per open, so the programs install this one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "boardlink/line.h"
#include "boardlink/line_choice.h"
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

class PortLine : public LineChoice {
 public:
  PortLine() : LineChoice(&tty_) {}
  void Open(PortIndex port) override;

  TtyLine& Tty() { return tty_; }
  SerialServerLine& Server() { return server_; }

 private:
  TtyLine tty_;
  SerialServerLine server_;
};

}  // namespace rb
