// The socket calls of a serial server's line on Winsock.
// SIO_TCP_INFO is declared for Windows 10 1703 and later; on an older one the call fails
// and the line does without it.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include "platform/net_socket.h"

#include <mstcpip.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace rb::net {

namespace {

// TCP_MAXRT (ws2ipdef.h of newer SDKs): the retransmission limit in seconds.
constexpr int kTcpMaxRt = 5;

// Widened through unsigned int so that the upper half of a 64-bit SOCKET is filled with zeros, not
// with copies of the sign bit. OpenStream hands out only values up to INT_MAX, so the trip to int
// and back gives the same handle.
SOCKET Native(int sock) {
  return static_cast<SOCKET>(static_cast<unsigned int>(sock));
}

// To be called straight after the failed call: another Winsock call in between may replace the
// thread's last error.
void SetErrno() {
  errno = ErrnoOfSocketError(WSAGetLastError());
}

}  // namespace

// Several Winsock errors may share one errno value, so the mapping cannot be turned back. 0 stays
// 0, which lets ConnectResult pass SO_ERROR through as it is; a code not listed becomes EIO.
int ErrnoOfSocketError(int error) {
  switch (error) {
    case 0:
      return 0;
    case WSAEINTR:
      return EINTR;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return EINPROGRESS;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return EHOSTUNREACH;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEACCES:
      return EACCES;
    case WSAEINVAL:
      return EINVAL;
    case WSAENOTSOCK:
      return EBADF;
    default:
      return EIO;
  }
}

void Start() {
  // Once per program; WSACleanup is left to the program's end.
  static const int started = [] {
    WSADATA data{};
    // WSAStartup returns its error itself; WSAGetLastError cannot be asked before Winsock has
    // started. The static keeps the result, so a failed start is not tried again.
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) errno = ErrnoOfSocketError(started);
}

int OpenStream(int family) {
  Start();
  const SOCKET s =
      WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    SetErrno();
    return kNoSocket;
  }
  // A larger value would turn negative as an int and look like a failure to a caller.
  if (s > static_cast<SOCKET>(INT_MAX)) {
    closesocket(s);
    errno = EMFILE;
    return kNoSocket;
  }
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    // The error is taken before closesocket, which may set one of its own.
    SetErrno();
    closesocket(s);
    return kNoSocket;
  }
  return static_cast<int>(s);
}

int Connect(int sock, const sockaddr* address, socklen_t length) {
  if (connect(Native(sock), address, length) == 0) return 0;
  const int error = WSAGetLastError();
  // A non-blocking connect that has only begun reports WSAEWOULDBLOCK; the general mapping would
  // make it EWOULDBLOCK, which here would not say that the connect goes on.
  errno = error == WSAEWOULDBLOCK ? EINPROGRESS : ErrnoOfSocketError(error);
  return -1;
}

int ConnectResult(int sock) {
  int error = 0;
  int len = sizeof error;
  // SO_ERROR is also 0 while the connect is still pending, so the answer counts only once Poll has
  // reported the socket. Errors are returned, and errno is not set.
  if (getsockopt(Native(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
    return ErrnoOfSocketError(WSAGetLastError());
  return ErrnoOfSocketError(error);
}

void SetLineOptions(int sock, std::chrono::milliseconds limit) {
  const DWORD one = 1;
  setsockopt(Native(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
             sizeof one);
  // Rounded up so that the connection is not given up before the limit: 1500 ms gives 2 s, and 0
  // ms is raised to 1 s.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit);
  const DWORD max_rt = static_cast<DWORD>(seconds.count() < 1 ? 1 : seconds.count());
  // Not every Windows (nor wine) has it: the frame limit of the line's own waits holds anyway.
  setsockopt(Native(sock), IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&max_rt),
             sizeof max_rt);
  setsockopt(Native(sock), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one),
             sizeof one);
}

ssize_t Send(int sock, const void* data, size_t size) {
  // Winsock takes the length as an int, so a larger block is cut to INT_MAX. Fewer bytes than
  // asked may go out in any case; the caller sends the rest.
  const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int n = send(Native(sock), static_cast<const char*>(data), chunk, 0);
  if (n == SOCKET_ERROR) {
    SetErrno();
    return -1;
  }
  return n;
}

ssize_t Receive(int sock, void* data, size_t size) {
  const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int n = recv(Native(sock), static_cast<char*>(data), chunk, 0);
  if (n == SOCKET_ERROR) {
    SetErrno();
    return -1;
  }
  return n;
}

int Poll(PollEntry* entries, PollCount count, int timeout_ms) {
  // The entries are copied because WSAPOLLFD holds a SOCKET where PollEntry holds an int, so the
  // two layouts may differ.
  std::vector<WSAPOLLFD> fds(count);
  for (PollCount i = 0; i < count; ++i) {
    fds[i].fd = Native(entries[i].fd);
    fds[i].events = entries[i].events;
    fds[i].revents = 0;
  }
  const int ready = WSAPoll(fds.data(), count, timeout_ms);
  if (ready == SOCKET_ERROR) {
    SetErrno();
    return -1;
  }
  // Copied for every entry, also when none is ready, so that no result of an earlier poll stays
  // behind. After an error the entries keep their old revents.
  for (PollCount i = 0; i < count; ++i) entries[i].revents = fds[i].revents;
  return ready;
}

int Unsent(int sock) {
  // Version 0 asks for the TCP_INFO_v0 layout, so the number and the type of info must change
  // together.
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (WSAIoctl(Native(sock), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got,
               nullptr, nullptr) != 0) {
    return 0;
  }
  return info.BytesInFlight > INT_MAX ? INT_MAX : static_cast<int>(info.BytesInFlight);
}

// The number must not be used afterwards: Windows may give the same handle value to something
// opened later.
void Close(int sock) {
  closesocket(Native(sock));
}

}  // namespace rb::net
