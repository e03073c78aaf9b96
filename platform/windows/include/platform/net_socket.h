// The socket calls of a serial server's line (platform/serial_server.h) on Winsock, under
// the names the line's logic and the server's URL use on every platform (platform/posix has
// them on Linux). Errors are errno values, Winsock's turned into them. A socket is an int
// here too: Winsock's SOCKET is a kernel handle, and Windows keeps a handle's value within
// 32 bits (so that 32- and 64-bit programs can share them); one that is not is refused.
// Every socket is non-blocking and not inherited by programs this one starts.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <sys/types.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstddef>

#include "console/wait.h"

namespace rb::net {

inline constexpr int kNoSocket = -1;
// One socket to watch, as poll(2) has it (WSAPoll's events).
struct PollEntry {
  int fd = kNoSocket;
  short events = 0;
  short revents = 0;
};
using PollCount = unsigned long;
inline constexpr short kReadable = POLLRDNORM;
inline constexpr short kWritable = POLLWRNORM;

// Starts Winsock once for the program (WSAStartup); every call below does it first.
void Start();
// A non-blocking TCP socket of the family; kNoSocket with errno.
int OpenStream(int family);
// connect: 0, or -1 with errno (EINPROGRESS while it goes on).
int Connect(int sock, const sockaddr* address, socklen_t length);
// The outcome of a connect that went on: 0 or its errno.
int ConnectResult(int sock);
// No small-write delay (TCP_NODELAY), bytes unacknowledged for `limit` fail the
// connection (TCP_MAXRT, in whole seconds), and an idle one is probed (SO_KEEPALIVE).
void SetLineOptions(int sock, std::chrono::milliseconds limit);
// Windows has no switch for delayed acknowledgements per read: nothing to do.
inline void QuickAck(int /*sock*/) {}
// send and recv: bytes, 0 at the end (Receive), or -1 with errno (EWOULDBLOCK: nothing now).
ssize_t Send(int sock, const void* data, size_t size);
ssize_t Receive(int sock, void* data, size_t size);
// WSAPoll: ready entries, 0 at the time limit, -1 with errno.
int Poll(PollEntry* entries, PollCount count, int timeout_ms);
// Bytes sent that the server has not acknowledged yet (SIO_TCP_INFO); 0 when Windows
// cannot tell.
int Unsent(int sock);
void Close(int sock);
// The socket as the program's wait watches it: none yet (the Windows wait takes handles; a
// connection is kept between frames only where the wait can watch it).
inline WaitSource SourceOf(int) {
  return {};
}
// The errno value of a Winsock error (WSAECONNREFUSED: ECONNREFUSED, ...).
int ErrnoOfSocketError(int error);

}  // namespace rb::net
