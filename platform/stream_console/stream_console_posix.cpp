// The tool's console's input on Linux: a byte of standard input, waited for in poll(2) with
// the break, so that Ctrl-C or a signal ends the wait at once.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/poll_wait.h"
#include "platform/stream_console.h"

namespace rb {

int StreamConsole::ReadByte() {
  if (at_end_) return -1;
  for (;;) {
    CheckBreak();
    short revents = 0;
    const int ready = PollWithBreak(in_fd_, POLLIN, -1, revents);
    if (ready < 0) {
      if (errno == EINTR) continue;
      at_end_ = true;
      return -1;
    }
    CheckBreak();
    if (revents & POLLNVAL) {
      at_end_ = true;  // standard input is closed
      return -1;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      unsigned char byte = 0;
      const ssize_t n = read(in_fd_, &byte, 1);
      if (n == 1) return byte;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      at_end_ = true;
      return -1;
    }
  }
}

}  // namespace rb
