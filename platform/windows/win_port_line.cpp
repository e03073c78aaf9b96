/*
 * Chooses which of two lines serves a port, by its name.
 */
#include "platform/win_port_line.h"

namespace rb {

std::string ServerPortName(PortIndex port) {
  return ComPortName(port);
}

void WinPortLine::Open(PortIndex port) {
  // Ports above 3 take com_ without a name lookup.
  const bool server = port <= 3 && IsServerName(ComPortName(port));
  Choose(server ? static_cast<Line&>(server_) : static_cast<Line&>(com_), port);
}

}  // namespace rb
