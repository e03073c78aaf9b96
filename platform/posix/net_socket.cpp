/*
 * Wraps the Linux socket calls one for one, handing back their own results and errno. OpenStream
 * gives a non-blocking socket, so Connect may return -1 with EINPROGRESS; the caller then waits in
 * Poll for the socket to become writable and asks ConnectResult how the attempt ended.
 */
#include "platform/net_socket.h"

#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/poll_wait.h"

namespace rb::net {

int OpenStream(int family) {
  return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

int Connect(int sock, const sockaddr* address, socklen_t length) {
  return connect(sock, address, length);
}

int ConnectResult(int sock) {
  int error = 0;
  socklen_t len = sizeof error;
  // Reading SO_ERROR also clears it, so a second call no longer shows the same failure.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

void SetLineOptions(int sock, std::chrono::milliseconds limit) {
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const unsigned limit_ms = static_cast<unsigned>(limit.count());
  // Limits how long sent data may stay unacknowledged; with keepalive on, it also decides when an
  // idle, silent peer counts as lost.
  setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
  const int idle_s = 1;
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &idle_s, sizeof idle_s);
}

void QuickAck(int sock) {
  const int one = 1;
  // The kernel may drop this mode again by itself, so one call does not last for the whole
  // connection.
  setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

ssize_t Send(int sock, const void* data, size_t size) {
  // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE; with it the call fails with
  // EPIPE.
  return send(sock, data, size, MSG_NOSIGNAL);
}

ssize_t Receive(int sock, void* data, size_t size) {
  return recv(sock, data, size, MSG_DONTWAIT);
}

int Poll(PollEntry* entries, PollCount count, int timeout_ms) {
  return poll(entries, count, timeout_ms);
}

int Unsent(int sock) {
  int queued = 0;
  if (ioctl(sock, TIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

void Close(int sock) {
  close(sock);
}

WaitSource SourceOf(int sock) {
  return SourceOfFd(sock);
}

}  // namespace rb::net
