// The simulator as a board behind a serial server: a TCP port that serves one client at a
// time, as ser2net does: a client that comes while another is served is turned away at once
// (closed, with a line in the log), and a client silent for longer than the idle limit is
// dropped, so that no sender is left believing its frame was shown while the board holds
// it back. Raw, the client's bytes are the line's;
// as an RFC 2217 server (Telnet with the COM-PORT-OPTION) Telnet commands are answered,
// doubled FFh bytes taken as one, and the line settings a client asks for are kept so the
// simulator can show them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boardsim/sim_loop.h"
#include "platform/telnet.h"

namespace rb::sim {

// What an RFC 2217 client asked the port to be.
struct AskedSettings {
  std::optional<uint32_t> baud;
  std::optional<uint8_t> data_size, parity, stop_size, flow, dtr, rts;
  bool any() const { return baud || data_size || parity || stop_size || flow || dtr || rts; }
  // "1200 baud, 8 data bits, no parity, 1 stop bit, no flow control, DTR on, RTS off"
  std::string Text() const;
};

// The Telnet side of one RFC 2217 connection: bytes in, data bytes and answers out.
class Rfc2217Session {
 public:
  // The server's opening requests: binary both ways and the COM port option.
  static std::vector<uint8_t> Greeting();
  // Takes bytes from the client; appends the line's data bytes to data and what to send
  // back to reply.
  void Take(const uint8_t* bytes, size_t n, std::vector<uint8_t>& data,
            std::vector<uint8_t>& reply);
  const AskedSettings& asked() const { return asked_; }

 private:
  void Subnegotiation(std::vector<uint8_t>& reply);
  telnet::Decoder decoder_;
  std::vector<uint8_t> sub_;  // the subnegotiation being answered
  AskedSettings asked_;
};

// The TCP port as the simulator's line: a client that goes ends its connection, not the
// simulator; the next may come.
class NetLine : public LineSource {
 public:
  NetLine() = default;
  NetLine(const NetLine&) = delete;
  NetLine& operator=(const NetLine&) = delete;
  ~NetLine() override { Close(); }

  // HOST:PORT or [IPv6]:PORT; false with a message on standard error. idle_limit_ms: how
  // long a client may stay silent (0: for ever).
  bool Listen(const std::string& address, bool rfc2217, long idle_limit_ms = 5000);
  // The descriptor to wait on: the client's, or the listening one while there is none.
  int fd() const override { return client_ >= 0 ? client_ : listen_; }
  // While a client is served: the listening one, whose next client is turned away.
  int second_fd() const override { return client_ >= 0 ? listen_ : -1; }
  void TakeSecond(short revents) override;
  int64_t WakeAtMs() const override;
  void Idle(int64_t now_ms) override;
  bool connected() const { return client_ >= 0; }
  const std::string& address() const { return address_; }
  // Takes the waiting client; false if accepting failed.
  bool Accept();
  // Reads from the client into data (the line's bytes). False when the client has gone;
  // the settings it asked for are then in last_asked().
  bool Read(std::vector<uint8_t>& data);
  void DropClient();
  std::optional<AskedSettings> TakeNewSettings();  // once per connection, when asked
  void Close();

  // The loop's side: a waiting client taken, or the client's bytes (false only when
  // accepting failed); the settings a client asked for as the log's note, once.
  bool Take(short revents, std::vector<uint8_t>& bytes, std::string& failure) override;
  std::string TakeNote() override;
  // The line settings the last RFC 2217 client asked for.
  const std::optional<AskedSettings>& LastAsked() const { return last_asked_; }

 private:
  int listen_ = -1;
  int client_ = -1;
  bool rfc2217_ = false;
  bool settings_shown_ = false;
  std::string address_;
  Rfc2217Session session_;
  std::optional<AskedSettings> last_asked_;
  std::vector<std::string> notes_;
  long idle_limit_ms_ = 5000;
  bool heard_ = false;         // the client was heard (or came) since the last Idle
  int64_t last_heard_ms_ = 0;  // when the client was last heard
  bool timed_ = false;         // last_heard_ms_ is set for this client
};

}  // namespace rb::sim
