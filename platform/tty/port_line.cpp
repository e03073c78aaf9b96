/*
 * Picks the line behind a port, serial server or tty, from the form of its configured name, and
 * words the complaint about a port variable set to nothing.
 */
#include "platform/port_line.h"

#include <cstdlib>

namespace rb {

std::string ServerPortName(PortIndex port) {
  return TtyLine::DevicePath(port);
}

std::string EmptyPortVariable(uint8_t port) {
  // Port indexes count from 0, the variables from 1: port 0 reads RATEBOARD_COM1.
  const std::string name = "RATEBOARD_COM" + std::to_string(port + 1);
  const char* value = std::getenv(name.c_str());
  // An unset variable gives an empty result, as a filled one does.
  return value != nullptr && *value == '\0' ? name : std::string();
}

std::string EmptyPortVariableText(const std::string& program, const std::string& variable,
                                  uint8_t port) {
  return program + ": " + variable + " is empty: set it to the board's serial device (" + variable +
         "=/dev/ttyUSB0) or unset it for /dev/ttyS" + std::to_string(port) + "; nothing was sent\n";
}

void PortLine::Open(PortIndex port) {
  // The range test comes first, so DevicePath sees only 0..3; a higher index goes to the tty line.
  const bool server = port <= 3 && IsServerName(TtyLine::DevicePath(port));
  Choose(server ? static_cast<Line&>(server_) : static_cast<Line&>(tty_), port);
}

}  // namespace rb
