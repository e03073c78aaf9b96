// The line the board link sends on, and what a failure's step and error mean to the user.
// Programs install the line of their port (platform/tty), tests a RecordingLine.
#include "boardlink/line.h"

#include <cerrno>

#include "boardlink/boardlink.h"
#include "boardlink/line_choice.h"

namespace rb {

// The step is judged first because it can say more than the error number. Steps that break out,
// such as a send, fall through to the error: a Lock failure with EACCES ends as NoAccess.
LinkCause CauseOf(const LinkFailure& failure) {
  switch (failure.step) {
    case LinkStep::OwnTerminal:
      return LinkCause::OwnTerminal;
    case LinkStep::Lock:
    case LinkStep::MessageLock:
      // POSIX lets EWOULDBLOCK differ from EAGAIN, and the second switch lists only EAGAIN.
      if (failure.error == EWOULDBLOCK) return LinkCause::Busy;
      break;
    case LinkStep::LockFile:
      return LinkCause::LockFile;
    case LinkStep::LineSettings:
      return failure.error == ENOTTY ? LinkCause::NotSerial : LinkCause::SetUp;
    case LinkStep::Connect:
    case LinkStep::Connection:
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

std::string PortName(PortIndex port) {
  // Port 0 gives "COM1", port 3 "COM4".
  return "COM" + std::to_string(port + 1);
}

Line& ActiveLine() {
  Line* line = LineInstaller::Current();
  if (line == nullptr) NothingInstalled("line");
  return *line;
}

void LineChoice::Choose(Line& wanted, PortIndex port) {
  if (&wanted != current_) {
    // These three calls must reach the old transport, so current_ changes only after them.
    // Draining comes first: queued bytes leave before the line is handed back.
    current_->Drain();
    current_->Release();
    current_->EndMessage();
    current_ = &wanted;
  }
  // Runs for an unchanged transport too, since the port may differ.
  current_->Open(port);
}

}  // namespace rb
