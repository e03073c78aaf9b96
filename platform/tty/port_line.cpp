#include "platform/port_line.h"

namespace rb {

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
