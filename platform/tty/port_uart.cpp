#include "platform/port_uart.h"

#include <cstdlib>

namespace rb {

std::string EmptyPortVariable(uint8_t port) {
  const std::string name = "RATEBOARD_COM" + std::to_string(port + 1);
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value == '\0' ? name : std::string();
}

std::string EmptyPortVariableText(const std::string& program, const std::string& variable,
                                  uint8_t port) {
  return program + ": " + variable + " is empty: set it to the board's serial device (" + variable +
         "=/dev/ttyUSB0) or unset it for /dev/ttyS" + std::to_string(port) + "; nothing was sent\n";
}

void PortUart::Choose(uint8_t port) {
  Uart* wanted = &tty_;
  if (port <= 3 && IsServerName(TtyUart::DevicePath(port))) wanted = &server_;
  if (wanted != current_) {
    // The line used so far gives back what it holds before the other one is used.
    current_->Drain();
    current_->EndFrame();
    current_->EndMessage();
    current_ = wanted;
  }
}

void PortUart::InitPort(uint8_t port, uint8_t params) {
  Choose(port);
  current_->InitPort(port, params);
}

// A text upload takes the message display before its first frame's InitPort.
bool PortUart::BeginMessage(uint8_t port) {
  Choose(port);
  return current_->BeginMessage(port);
}

}  // namespace rb
