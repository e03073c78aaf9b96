// The board's line behind an Ethernet serial server. A COM port whose name
// (RATEBOARD_COMn) is a URL is reached over TCP:
//   socket://HOST:PORT   raw TCP; the server's serial port is already set to 1200 8N1
//   rfc2217://HOST:PORT  Telnet with the COM-PORT-OPTION (RFC 2217): on each connection the
//                        remote port is set to 1200 baud, 8 data bits, no parity, one stop
//                        bit, no flow control, DTR on and RTS off, and the server must
//                        confirm each setting; byte FFh in the data goes out doubled.
// HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1]).
//
// One queue per server: the name is looked up first (once per port name; again after a
// failed connection), the locks are keyed on the address and port about to be dialled
// (every loopback address one host), and only the addresses of that key are dialled. Frames
// of programs on this machine take turns through the server's lock files (server_lock.h).
//
// The line behaves as a local one. A frame takes the line lock and connects at its SetUp;
// its eleven bytes go to the server in one write at Send, so its serial port sends them back
// to back (the board link times the byte times and the pause from the first byte's
// hand-over). A frame alone (a row, a command) closes its connection at its Release, once
// the server has taken every byte; the server's settle time after a close runs during the
// pause. The blocks of an upload keep one connection and the line lock from block to block
// while no other program waits for the lock: when one does, the upload lets go at the end of
// its current pause (CheckAfterPause) and takes the server again after the other's frame. The
// editor's rows do the same (KeepRows), with a short linger once idle. A server
// that reports its transmitter (NOTIFY-LINESTATE) is waited for as well. Delayed acknowledgements
// are turned off after each read (TCP_QUICKACK, where the system has it), so the settings'
// small answers cost no 40 ms waits. The socket calls are the platform's (platform/net_socket.h:
// POSIX on Linux, Winsock on Windows); the logic here is the same on both.
//
// Failures (a name that is no valid address, host unknown, a lock file that cannot be used,
// connection refused, no answer within the connect limit, settings not confirmed or
// refused, the frame not taken within the frame limit, the connection dropped) abandon the
// frame: Failure() tells what happened, with the URL as the device, and the next SetUp
// tries again. A server that turns the connection away before anything was sent (busy with
// another client: ser2net's "Port already in use", a simulator with a client) is a busy
// port: asked again until the lock limit (HoldWait::Wait), or Busy at once (NoWait). A bad name is
// refused before anything is looked up or connected. All timing is on the active clock; the socket
// waits go through SocketWaits, so tests run the limits on a FakeClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boardlink/line.h"
#include "platform/net_socket.h"
#include "platform/server_lock.h"
#include "platform/server_url.h"
#include "platform/telnet.h"

namespace rb {

// The port's name (RATEBOARD_COMn, else the platform's default for the port), as the
// platform's port line reads it.
std::string ServerPortName(PortIndex port);

// How the line waits for its socket: as poll(2), until a moment of the active clock; 0 when
// that moment has come. Tests put in one that moves a FakeClock on.
class SocketWaits {
 public:
  virtual ~SocketWaits() = default;
  virtual int Poll(net::PollEntry* fds, net::PollCount count, std::chrono::nanoseconds deadline);
};

class SerialServerLine : public Line {
 public:
  SerialServerLine() = default;
  SerialServerLine(const SerialServerLine&) = delete;
  SerialServerLine& operator=(const SerialServerLine&) = delete;
  ~SerialServerLine() override;

  // The name is the port's URL, read at Open; ports other than 0..3 fail as on a tty.
  void Open(PortIndex port) override;
  LineReady SetUp(HoldWait wait) override;
  std::optional<std::chrono::nanoseconds> Send(const LineFrame& frame) override;
  void Release() override;
  // A text upload holds the server's message lock file (NAME.lock.upload) for its whole
  // length, so the blocks of two uploads from this machine never mix, while other frames
  // still take the server port between two blocks. No lock file to be had fails the upload.
  bool BeginMessage(HoldWait wait) override;
  void EndMessage() override;
  void CheckAfterPause() override;
  void Drain() override;
  // A connection kept between frames is watched while it is idle: what the server says is
  // read (and answered) as it comes, a server that closes it is noticed, and Service looks
  // every kWaiterLook for another program waiting for the line, and closes the connection at
  // the end of its linger.
  WaitSource Source() const override;
  void LetGo() override;
  SourceEvents SourceWants() const override;
  std::optional<std::chrono::nanoseconds> ServiceAt() const override;
  void Service() override;
  std::optional<LinkFailure> Failure() const override { return failure_; }
  std::string DeviceName() const override { return url_; }
  // How long an upload waits for another upload to the same server port.
  void SetMessageWait(std::chrono::milliseconds wait) { message_wait_ = wait; }

  // How long to wait for another program's frame, for the connection, and for a frame
  // (the server's answers to the settings, the bytes taken and gone).
  void SetLimits(std::chrono::milliseconds lock_wait, std::chrono::milliseconds connect_limit,
                 std::chrono::milliseconds frame_limit) {
    lock_wait_ = lock_wait;
    connect_limit_ = connect_limit;
    frame_limit_ = frame_limit;
  }
  void SetWaits(SocketWaits& waits) { waits_ = &waits; }
  // Rows keep their connection and the line lock from one to the next (a refresh's rows go
  // on one connection), while no other program on this machine waits for the line: the
  // connection is closed at the end of the pause in which one does, at the latest
  // kWaiterLook after it marked itself while the connection is idle, when it has been idle
  // for linger, and at Drain. Zero (the default): each row closes its connection at Release.
  // Only a program whose waits serve the line (the editor's key wait: Service) keeps one.
  void KeepRows(std::chrono::milliseconds linger) { keep_linger_ = linger; }
  // How often an idle kept connection looks for a waiter.
  static constexpr std::chrono::milliseconds kWaiterLook{100};

  // The line lock file's name of a server (its key, "loopback-2001.lock"); the message lock
  // adds ".upload". The lock folder is rateboard's own.
  static std::string LockName(const std::string& key) { return key + ".lock"; }
  // The lock file in use, once a frame has looked the server up.
  const std::string& LockPath() const { return line_lock_.Path(); }
  // Connections made so far (each frame alone one, an upload's blocks one while unshared).
  int Connections() const { return connections_; }

 private:
  using Ns = std::chrono::nanoseconds;

  void Fail(LinkStep step, int error, std::string detail = {});
  void FailLock(const LockProblem& problem);
  std::string NotTaken() const;
  std::string BusyText() const;
  void Disconnect();
  void CloseConnection(bool for_waiter);
  bool LookUp();
  LineReady StartFrame(HoldWait wait);
  bool Connect(Ns deadline);
  bool Negotiate();
  bool WatchForRefusal(Ns until);
  bool WaitTaken(Ns deadline);
  void WaitGone(bool whole_line);
  // Reads what the server sent, until the deadline or (with wait false) what is there now;
  // false once the connection has failed.
  bool Pump(Ns deadline, bool wait);
  // Reads what a kept connection has now; a connection the server closed is let go of
  // without failing a frame, unless a frame's pause is still owed (CheckAfterPause fails it).
  void ServeKept();
  bool WriteAll(const std::vector<uint8_t>& bytes, Ns deadline);
  Ns Now() const;
  void SleepUntil(Ns moment) const;

  PortIndex port_ = 0;
  std::string url_;
  std::optional<ServerAddress> address_;
  std::string problem_;              // why the name is refused, when address_ is empty
  std::vector<Endpoint> endpoints_;  // the looked-up server, for url_; empty: look up again
  ServerLock line_lock_;
  ServerLock message_lock_;
  bool in_message_ = false;  // between a BeginMessage that had the lock and EndMessage
  bool kept_ = false;        // the connection and the line lock outlast the frame
  bool fresh_raw_ = false;   // a raw connection not yet watched for a refusal
  int sock_ = -1;
  int connections_ = 0;
  std::chrono::milliseconds message_wait_{60000};
  bool abandoned_ = false;
  Ns line_free_at_{0};  // when the last byte sent has left the remote line
  bool sent_since_idle_ = false;
  std::chrono::milliseconds keep_linger_{0};  // KeepRows; zero: rows are not kept
  FrameKind last_kind_ = FrameKind::Command;  // the kind of the last frame sent
  bool pause_owed_ = false;          // a kept connection's frame whose pause has not ended yet
  std::optional<LinkFailure> lost_;  // the kept connection was lost in that pause
  Ns next_look_{0};                  // when an idle kept connection looks for a waiter next
  Ns idle_until_{0};                 // when an idle kept connection (rows) is closed
  std::optional<LinkFailure> failure_;
  std::chrono::milliseconds lock_wait_{5000};
  std::chrono::milliseconds connect_limit_{3000};
  std::chrono::milliseconds frame_limit_{2000};
  SocketWaits default_waits_;
  SocketWaits* waits_ = &default_waits_;
  telnet::ComPortClient telnet_;  // the Telnet state of an RFC 2217 connection
};

}  // namespace rb
