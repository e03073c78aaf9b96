#include "platform/port_uart.h"

namespace rb {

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
