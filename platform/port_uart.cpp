#include "platform/port_uart.h"

namespace rb {

void PortUart::InitPort(uint8_t port, uint8_t params) {
  Uart* wanted = &tty_;
  if (port <= 3 && IsServerName(TtyUart::DevicePath(port))) wanted = &server_;
  if (wanted != current_) {
    // The line used so far gives back what it holds before the other one is used.
    current_->Drain();
    current_->EndFrame();
    current_ = wanted;
  }
  current_->InitPort(port, params);
}

}  // namespace rb
