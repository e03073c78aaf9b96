// The UART the board link talks to. Programs install the tty UART of the platform layer,
// tests a SimulatedUart.
#include "boardlink/uart.h"

#include <cerrno>
#include <string_view>

#include "boardlink/boardlink.h"

namespace rb {

// Turns the free text of `what` into a step. Only the own-terminal text must match in full; the
// others match by their beginning.
FailedStep StepOf(const LinkFailure& failure) {
  const std::string_view what = failure.what;
  if (what == kOwnTerminalStep) return {LinkStep::OwnTerminal, true};
  struct Named {
    std::string_view name;
    LinkStep step;
  };
  // A step is known by how `what` begins; "connection (the server closed it)" is a step of
  // the connection too.
  static constexpr Named kSteps[] = {{"write", LinkStep::Send},
                                     {"lock", LinkStep::Lock},
                                     {"drain", LinkStep::Drain},
                                     {"line settings", LinkStep::LineSettings},
                                     {"connect", LinkStep::Connect}};
  if (what.empty()) return {LinkStep::Send, true};
  for (const Named& n : kSteps) {
    // "drain (the transmitter does not empty)" gives Drain with plain false; "drain" alone gives
    // true. No name in the table begins another, so their order does not matter.
    if (what.substr(0, n.name.size()) == n.name) return {n.step, what.size() == n.name.size()};
  }
  return {LinkStep::Other, true};
}

// A step that settles the cause returns at once; the rest, such as write or drain, are judged by
// the error number.
LinkCause CauseOf(const LinkFailure& failure) {
  switch (StepOf(failure).step) {
    case LinkStep::OwnTerminal:
      return LinkCause::OwnTerminal;
    case LinkStep::Lock:
      if (failure.error == EWOULDBLOCK) return LinkCause::Busy;
      break;
    case LinkStep::LineSettings:
      // ENOTTY is how a device that is no terminal answers a request for line settings.
      return failure.error == ENOTTY ? LinkCause::NotSerial : LinkCause::SetUp;
    case LinkStep::Connect:
      return LinkCause::NoServer;
    default:
      break;
  }
  switch (failure.error) {
    case EACCES:
    case EPERM:
      return LinkCause::NoAccess;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return LinkCause::NoDevice;
    case EBUSY:
    case EAGAIN:
      return LinkCause::Busy;
    case EIO:
      return LinkCause::Io;
    case ETIMEDOUT:
      return LinkCause::Stuck;
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return LinkCause::NoServer;
    default:
      return LinkCause::Other;
  }
}

std::string LockFileOf(const LinkFailure& failure) {
  constexpr std::string_view kPrefix = "lock file ";
  const std::string_view what = failure.what;
  // The prefix ends in a space, so a plain "lock" yields an empty path.
  if (what.substr(0, kPrefix.size()) != kPrefix) return {};
  const std::string_view rest = what.substr(kPrefix.size());
  // Cuts at the last " (", so a path with brackets stays whole: "lock file /a (b) (denied)" gives
  // "/a (b)". With no bracket, rfind returns npos and the whole rest is kept.
  return std::string(rest.substr(0, rest.rfind(" (")));
}

std::string PortName(uint8_t port) {
  return "COM" + std::to_string(port + 1);
}

Uart& ActiveUart() {
  Uart* uart = UartInstaller::Current();
  // The dereference below relies on NothingInstalled not returning.
  if (uart == nullptr) NothingInstalled("UART");
  return *uart;
}

}  // namespace rb
