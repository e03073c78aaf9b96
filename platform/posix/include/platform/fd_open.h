// The open that never waits for a FIFO's other side or a tty's carrier, for the Linux layer
// (the tty line, the data files, the upload's file, the simulator's files).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace rb {

// Makes a descriptor opened with O_NONBLOCK blocking again.
inline void ClearNonblocking(int fd) {
  const int now = fcntl(fd, F_GETFL);
  if (now >= 0) fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
}

// What a descriptor opened without waiting is left as.
enum class AfterOpen { Blocking, Nonblocking };

// An open through open_call (open(2) given the flags to add: O_NONBLOCK) that never blocks
// on a FIFO waiting for its other side or on a tty waiting for its carrier, so that a signal
// can end the wait that follows; made again when interrupted. The descriptor is left
// blocking, or with Nonblocking as opened (its writes then wait in poll(2)).
template <class Open>
int OpenWithoutWaitingWith(Open&& open_call, AfterOpen after = AfterOpen::Blocking) {
  int fd;
  do {
    fd = open_call(O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && after == AfterOpen::Blocking) ClearNonblocking(fd);
  return fd;
}

}  // namespace rb
