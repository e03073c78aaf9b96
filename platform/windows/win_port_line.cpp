#include "platform/win_port_line.h"

namespace rb {

std::string ServerPortName(PortIndex port) {
  return ComPortName(port);
}

void WinPortLine::Open(PortIndex port) {
  Line* wanted = &com_;
  if (port <= 3 && IsServerName(ComPortName(port))) wanted = &server_;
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
