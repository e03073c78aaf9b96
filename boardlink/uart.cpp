// The UART the board link talks to. Programs install the tty UART of the platform layer,
// tests a SimulatedUart; without either, every frame fails with "no serial line".
#include "boardlink/uart.h"

#include <cerrno>

#include "boardlink/boardlink.h"

namespace rb {

namespace {

// Stands in until a program installs its UART: the transmitter always shows empty, so
// nothing waits, writes go nowhere, and every frame reports that there is no line.
class NoUart : public Uart {
 public:
  void InitPort(uint8_t port, uint8_t) override { port_ = port; }
  uint8_t ReadRegister(uint16_t) override { return LineStatusIdle; }
  void WriteRegister(uint16_t, uint8_t) override {}
  std::optional<LinkFailure> Failure() const override {
    return LinkFailure{port_, "", ENODEV, "no serial line"};
  }

 private:
  uint8_t port_ = 0;
};

NoUart no_uart;
Uart* active_uart = nullptr;

}  // namespace

Uart& ActiveUart() {
  return active_uart != nullptr ? *active_uart : no_uart;
}

void SetActiveUart(Uart* uart) {
  active_uart = uart;
}

}  // namespace rb
