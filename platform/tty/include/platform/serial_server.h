// The board's line behind an Ethernet serial server. A COM port whose name
// (RATEBOARD_COMn) is a URL is reached over TCP:
//   socket://HOST:PORT   raw TCP; the server's serial port is already set to 1200 8N1
//   rfc2217://HOST:PORT  Telnet with the COM-PORT-OPTION (RFC 2217): before each frame the
//                        remote port is set to 1200 baud, 8 data bits, no parity, one stop
//                        bit, no flow control, DTR on and RTS off, and the server must
//                        confirm each setting; byte FFh in the data goes out doubled.
// HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1]).
//
// The line behaves as a local one. The connection is made at the frame's SetUp (a whole
// text upload is one frame here) and closed when the frame ends, so a server that takes one
// client at a time is held for one frame only. Frames of programs on this machine that use
// the same server port take turns through a lock file keyed by host and port (in
// RATEBOARD_LOCK_DIR, else /run/lock, else /tmp). Each frame's eleven bytes go to the server
// in one write, so its serial port sends them back to back; the sender then waits out the
// byte times (8.33 ms a byte at 1200 baud) as if the bytes left here, so the pauses after
// frames are timed from the moment the bytes have left the remote line. A server that
// reports its transmitter state (NOTIFY-LINESTATE) is waited for as well.
//
// Failures (a name that is no valid address, host unknown, connection refused, no answer
// within the connect limit, settings not confirmed or refused, the frame not taken within
// the frame limit, the connection dropped) abandon the frame: Failure() tells what happened,
// with the URL as the device, and the next SetUp tries again. A bad name is refused
// before anything is looked up or connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boardlink/line.h"

namespace rb {

struct ServerAddress {
  enum class Kind { Raw, Rfc2217 };
  Kind kind = Kind::Raw;
  std::string host;  // without brackets
  uint16_t port = 0;
};

struct ParsedServerName {
  std::optional<ServerAddress> address;
  std::string problem;  // why the name is refused, when address is empty
};

// A port name with "://" is a serial server's URL (or a refused one).
bool IsServerName(std::string_view name);
// Checks a URL completely, without any lookup or connection.
ParsedServerName ParseServerName(std::string_view name);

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
  // A text upload holds a second lock file of the server port (LockPath + ".upload") for
  // its whole length, so the blocks of two uploads from this machine never mix, while
  // other frames still take the server port between two blocks.
  bool BeginMessage(HoldWait wait) override;
  void EndMessage() override;
  void Drain() override;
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

  // The lock file that frames of one server port take turns on.
  static std::string LockPath(const ServerAddress& address);

 private:
  using Steady = std::chrono::steady_clock;

  void Fail(LinkStep step, int error, std::string detail = {});
  void Disconnect();
  LineReady StartFrame(HoldWait wait);
  LineReady TakeLock(HoldWait wait);
  void NoteClosed();
  void WaitServerSettled();
  bool Connect();
  bool Negotiate();
  std::optional<std::chrono::nanoseconds> SendFrame();
  void WaitGone(bool whole_line);
  // Reads what the server sent, until the deadline or (with wait false) what is there now;
  // false once the connection has failed.
  bool Pump(Steady::time_point deadline, bool wait);
  void Take(const uint8_t* data, size_t n);
  void Answer(uint8_t verb, uint8_t option);
  void TakeSubnegotiation();
  bool WriteAll(const std::vector<uint8_t>& bytes, Steady::time_point deadline);

  uint8_t port_ = 0;
  std::string url_;
  std::optional<ServerAddress> address_;
  std::string problem_;  // why the name is refused, when address_ is empty
  int sock_ = -1;
  int lock_fd_ = -1;
  int message_fd_ = -1;  // the upload lock file, open for message_path_
  std::string message_path_;
  bool message_locked_ = false;
  std::chrono::milliseconds message_wait_{60000};
  bool abandoned_ = false;
  std::vector<uint8_t> frame_;         // the bytes of the frame being handed over
  Steady::time_point line_free_at_{};  // when the last byte sent has left the remote line
  bool sent_since_idle_ = false;
  std::optional<LinkFailure> failure_;
  std::chrono::milliseconds lock_wait_{5000};
  std::chrono::milliseconds connect_limit_{3000};
  std::chrono::milliseconds frame_limit_{2000};

  // Telnet state of the connection.
  enum class In { Data, Iac, Verb, Sub, SubIac };
  In in_ = In::Data;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
  bool server_takes_binary_ = false;   // DO BINARY
  bool server_takes_comport_ = false;  // DO COM-PORT-OPTION
  bool refused_ = false;               // DONT BINARY or DONT COM-PORT-OPTION
  std::string refusal_;
  // The settings as the server confirmed them (empty until answered).
  std::optional<uint32_t> baud_;
  std::optional<uint8_t> data_size_, parity_, stop_size_, flow_, dtr_, rts_;
  bool reports_line_state_ = false;    // the server accepted the transmitter-empty mask
  std::optional<uint8_t> line_state_;  // the last NOTIFY-LINESTATE since the frame was sent
};

}  // namespace rb
