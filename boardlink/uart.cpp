// The UART the board link talks to. Programs install the tty UART of the platform layer,
// tests a SimulatedUart; without either, every frame fails with "no serial line".
#include "boardlink/uart.h"

#include <cerrno>
#include <string_view>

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

FailedStep StepOf(const LinkFailure& failure) {
  const std::string_view what = failure.what;
  if (what == OwnTerminalStep) return {LinkStep::kOwnTerminal, true};
  struct Named {
    std::string_view name;
    LinkStep step;
  };
  // A step is known by how `what` begins; "connection (the server closed it)" is a step of
  // the connection too.
  static constexpr Named kSteps[] = {{"write", LinkStep::kSend},
                                     {"lock", LinkStep::kLock},
                                     {"drain", LinkStep::kDrain},
                                     {"line settings", LinkStep::kLineSettings},
                                     {"connect", LinkStep::kConnect}};
  if (what.empty()) return {LinkStep::kSend, true};
  for (const Named& n : kSteps) {
    if (what.substr(0, n.name.size()) == n.name) return {n.step, what.size() == n.name.size()};
  }
  return {LinkStep::kOther, true};
}

LinkCause CauseOf(const LinkFailure& failure) {
  switch (StepOf(failure).step) {
    case LinkStep::kOwnTerminal:
      return LinkCause::kOwnTerminal;
    case LinkStep::kLock:
      if (failure.error == EWOULDBLOCK) return LinkCause::kBusy;
      break;
    case LinkStep::kLineSettings:
      return failure.error == ENOTTY ? LinkCause::kNotSerial : LinkCause::kSetUp;
    case LinkStep::kConnect:
      return LinkCause::kNoServer;
    default:
      break;
  }
  switch (failure.error) {
    case EACCES:
    case EPERM:
      return LinkCause::kNoAccess;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return LinkCause::kNoDevice;
    case EBUSY:
    case EAGAIN:
      return LinkCause::kBusy;
    case EIO:
      return LinkCause::kIo;
    case ETIMEDOUT:
      return LinkCause::kStuck;
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return LinkCause::kNoServer;
    default:
      return LinkCause::kOther;
  }
}

std::string PortName(uint8_t port) {
  return "COM" + std::to_string(port + 1);
}

Uart& ActiveUart() {
  return active_uart != nullptr ? *active_uart : no_uart;
}

void SetActiveUart(Uart* uart) {
  active_uart = uart;
}

}  // namespace rb
