// The board's line of a port on Windows as its name (RATEBOARD_COMn, else COMn) asks: a COM
// port (com_line.h), or a serial server's URL (socket://HOST:PORT, rfc2217://HOST:PORT;
// serial_server.h, the same line as on Linux over Winsock). The choice is made at Open, once
// per open, so the programs install this one line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "boardlink/line.h"
#include "boardlink/line_choice.h"
#include "platform/com_line.h"
#include "platform/serial_server.h"

namespace rb {

class WinPortLine : public LineChoice {
 public:
  WinPortLine() : LineChoice(&com_) {}
  void Open(PortIndex port) override;

  ComLine& Com() { return com_; }
  SerialServerLine& Server() { return server_; }

 private:
  ComLine com_;
  SerialServerLine server_;
};

}  // namespace rb
