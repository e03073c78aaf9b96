// The socket calls of a serial server's line (platform/serial_server.h) on Linux: the
// system's own, as the line's logic and the server's URL shared by every platform ask for
// them (platform/windows has the same names on Winsock). A socket is an int; errors are
// errno values; every call is made on a non-blocking socket.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include "console/wait.h"

namespace rb::net {

inline constexpr int kNoSocket = -1;
using PollEntry = pollfd;
using PollCount = nfds_t;
inline constexpr short kReadable = POLLIN;
inline constexpr short kWritable = POLLOUT;

// Makes the socket library ready (nothing to do here).
inline void Start() {}
// A non-blocking TCP socket of the family (closed on exec); kNoSocket with errno.
int OpenStream(int family);
// connect(2): 0, or -1 with errno (EINPROGRESS while it goes on).
int Connect(int sock, const sockaddr* address, socklen_t length);
// The outcome of a connect that went on: 0 or its errno.
int ConnectResult(int sock);
// No small-write delay, bytes unacknowledged for `limit` fail the connection, and a
// connection quiet for a second probes the server (keep-alive every second).
void SetLineOptions(int sock, std::chrono::milliseconds limit);
// Acknowledges at once what came (no delayed acknowledgement after a read).
void QuickAck(int sock);
// send(2) and recv(2) without waiting and without SIGPIPE: bytes, 0 at the end (recv), or -1
// with errno.
ssize_t Send(int sock, const void* data, size_t size);
ssize_t Receive(int sock, void* data, size_t size);
// poll(2): ready entries, 0 at the time limit, -1 with errno.
int Poll(PollEntry* entries, PollCount count, int timeout_ms);
// Bytes sent that the server has not acknowledged yet; 0 when unknown.
int Unsent(int sock);
void Close(int sock);
// The socket as the program's wait watches it.
WaitSource SourceOf(int sock);

}  // namespace rb::net
