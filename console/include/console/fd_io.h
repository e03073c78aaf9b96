// The descriptor helper every layer shares: the one loop that writes a whole buffer. (The
// open that never waits for a FIFO's other side is POSIX's: platform/fd_open.h.)
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace rb {

// What WriteAllWith gives when a call took no byte and gave no error.
inline constexpr int kNoProgress = -1;

// Hands size bytes to write_some (a call like write(2): given where the bytes still to go
// start, how many they are, and how many went before them) until all went: a short write
// goes on from where it stopped, an interrupted one (EINTR) is made again. 0 when all went;
// otherwise the errno of the call that failed, or kNoProgress.
template <class WriteSome>
int WriteAllWith(const void* data, size_t size, WriteSome&& write_some) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write_some(p + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kNoProgress;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// All of the bytes to fd by write(2); 0, or what WriteAllWith gives when a write failed.
inline int WriteAllTo(int fd, const void* data, size_t size) {
  return WriteAllWith(data, size,
                      [fd](const uint8_t* p, size_t n, size_t) { return ::write(fd, p, n); });
}

}  // namespace rb
