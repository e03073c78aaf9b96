#include "platform/port_line.h"

#include <cstdlib>

namespace rb {

std::string ServerPortName(PortIndex port) {
  return TtyLine::DevicePath(port);
}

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

void PortLine::Open(PortIndex port) {
  Line* wanted = &tty_;
  if (port <= 3 && IsServerName(TtyLine::DevicePath(port))) wanted = &server_;
  if (wanted != current_) {
    // The line used so far gives back what it holds before the other one is used.
    current_->Drain();
    current_->Release();
    current_->EndMessage();
    current_ = wanted;
  }
  current_->Open(port);
}

}  // namespace rb
