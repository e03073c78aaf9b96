#include "platform/serial_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/fd_io.h"
#include "platform/tty_uart.h"

namespace rb {

namespace {

using namespace std::chrono_literals;
using Ns = std::chrono::nanoseconds;

// A server needs a moment after a client has gone before it takes the next one (ser2net
// turns a client away with "Port already in use" meanwhile). The lock file holds the
// moment the last connection was closed; the next one is made this much later. A row's
// pause (300 ms) covers it; the blocks of an upload keep their connection instead.
constexpr auto kServerSettle = 40ms;
// A server that turns the client away is asked again after 20 ms, then ever less often, up
// to every 200 ms.
constexpr auto kRetryAfterRefusal = 20ms;
constexpr auto kRetryLimit = 200ms;
// How long a raw connection is watched for a refusal before the frame goes.
constexpr auto kRefusalWatch = 1ms;
constexpr size_t kFrameSize = std::tuple_size_v<BoardFrame>;
// The connection's wait before the next look at a queue that is not empty yet.
constexpr auto kQueueLook = 5ms;

int MsUntil(Ns deadline, Ns now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
}

void QuickAck(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

}  // namespace

int SocketWaits::Poll(pollfd* fds, nfds_t count, Ns deadline) {
  Clock& clock = ActiveClock();
  for (;;) {
    const int ready = poll(fds, count, MsUntil(deadline, clock.Now()));
    if (ready < 0 && errno == EINTR) continue;
    // Nothing came: the clock is at the deadline (a test's clock is moved there).
    if (ready == 0 && clock.Now() < deadline) clock.SleepFor(deadline - clock.Now());
    return ready;
  }
}

std::string SerialServerUart::NotTaken() const {
  return "write (the server did not take the frame within " + std::to_string(frame_limit_.count()) +
         " ms)";
}

SerialServerUart::~SerialServerUart() {
  Disconnect();
}

Ns SerialServerUart::Now() const {
  return ActiveClock().Now();
}

void SerialServerUart::SleepUntil(Ns moment) const {
  Clock& clock = ActiveClock();
  const Ns left = moment - clock.Now();
  if (left > 0ns) clock.SleepFor(left);
}

void SerialServerUart::Fail(std::string what, int error) {
  failure_ = LinkFailure{port_, url_, error, std::move(what)};
  abandoned_ = true;
  frame_.clear();
  Disconnect();
}

void SerialServerUart::FailLock(const LockProblem& problem) {
  Fail(problem.what, problem.error);
}

// Closes the connection at once (a failure, the port changed) and lets go of the line.
void SerialServerUart::Disconnect() {
  if (sock_ >= 0) {
    close(sock_);
    line_lock_.NoteClosed(Now());
  }
  sock_ = -1;
  kept_ = false;
  sent_since_idle_ = false;
  handed_over_.reset();
  telnet_ = telnet::ComPortClient{};
  line_lock_.Release();
}

// The end of a connection whose frames went through: the server has them.
void SerialServerUart::CloseConnection(bool for_waiter) {
  if (sock_ >= 0) {
    close(sock_);
    line_lock_.NoteClosed(Now());
  }
  sock_ = -1;
  kept_ = false;
  sent_since_idle_ = false;
  telnet_ = telnet::ComPortClient{};
  line_lock_.Release(for_waiter);
}

// The server's addresses and its lock file, once per port name.
bool SerialServerUart::LookUp() {
  if (endpoints_.empty()) {
    const Resolved r = Resolve(*address_);
    if (r.endpoints.empty()) {
      Fail("connect (" + r.problem + ")", r.error);
      return false;
    }
    endpoints_ = SameServer(r.endpoints);
  }
  if (const auto problem = line_lock_.Open(LockName(endpoints_.front().key))) {
    FailLock(*problem);
    return false;
  }
  return true;
}

bool SerialServerUart::BeginMessage(uint8_t port) {
  failure_.reset();
  abandoned_ = false;
  if (port > 3) return true;  // InitPort reports it
  const std::string name = TtyUart::DevicePath(port);
  const ParsedServerName parsed = ParseServerName(name);
  if (!parsed.address) return true;  // InitPort reports the bad name
  if (name != url_) {
    Disconnect();
    endpoints_.clear();
    url_ = name;
  }
  port_ = port;
  address_ = parsed.address;
  if (!LookUp()) return false;
  const std::string path = line_lock_.Path() + ".upload";
  if (const auto problem = message_lock_.Open(LockName(endpoints_.front().key) + ".upload")) {
    Fail(problem->what, problem->error);
    return false;
  }
  if (message_lock_.Held()) {
    in_message_ = true;
    return true;
  }
  const int error = message_lock_.Take(message_wait_);
  if (error == 0) {
    in_message_ = true;
    return true;
  }
  Fail(error == EWOULDBLOCK ? "lock (the message display is busy with another upload)"
                            : "lock file " + path + " (" + std::strerror(error) + ")",
       error);
  return false;
}

void SerialServerUart::EndMessage() {
  in_message_ = false;
  // The upload's connection was kept to the end; its last frame's pause is over.
  if (kept_) {
    if (!abandoned_ && sock_ >= 0) WaitGone(true);
    CloseConnection(false);
  }
  message_lock_.Release();
}

bool SerialServerUart::Connect(Ns deadline) {
  int error = ECONNREFUSED;
  for (const Endpoint& e : endpoints_) {
    const int fd = socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = waits_->Poll(&p, 1, deadline);
      if (ready == 0) {
        close(fd);
        error = ETIMEDOUT;
        break;  // the limit holds for the whole connection, all addresses together
      }
      socklen_t len = sizeof error;
      if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      rc = error == 0 ? 0 : -1;
    } else if (rc != 0) {
      error = errno;
    }
    if (rc == 0) {
      sock_ = fd;
      break;
    }
    close(fd);
  }
  if (sock_ < 0) {
    endpoints_.clear();  // looked up again by the next frame
    if (error == ETIMEDOUT) {
      Fail("connect (no answer within " + std::to_string(connect_limit_.count()) + " ms)",
           ETIMEDOUT);
    } else {
      Fail("connect", error);
    }
    return false;
  }
  ++connections_;
  const int one = 1;
  setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bytes the server does not acknowledge fail the connection within the frame limit, and
  // an idle kept connection to a server that went away is found out the same.
  const unsigned limit_ms = static_cast<unsigned>(frame_limit_.count());
  setsockopt(sock_, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
  QuickAck(sock_);
  line_free_at_ = Now();
  return true;
}

bool SerialServerUart::WriteAll(const std::vector<uint8_t>& bytes, Ns deadline) {
  const char* step = "write (the connection was dropped)";
  // One send that takes at least one byte: while the socket takes nothing, it waits until
  // it does, up to the deadline.
  auto send_some = [&](const uint8_t* data, size_t count, size_t) -> ssize_t {
    for (;;) {
      const ssize_t n = send(sock_, data, count, MSG_NOSIGNAL);
      if (n > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
      pollfd p{sock_, POLLOUT, 0};
      const int ready = waits_->Poll(&p, 1, deadline);
      if (ready == 0 || Now() >= deadline) {
        step = "write (the server takes no more bytes)";
        errno = ETIMEDOUT;
        return -1;
      }
    }
  };
  const int error = WriteAllWith(bytes.data(), bytes.size(), send_some);
  if (error != 0) {
    const bool gave_up = error == ETIMEDOUT && std::string_view(step).find("dropped") != std::string_view::npos;
    Fail(gave_up ? NotTaken() : std::string(step), error);
    return false;
  }
  return true;
}

bool SerialServerUart::Pump(Ns deadline, bool wait) {
  for (;;) {
    pollfd p{sock_, POLLIN, 0};
    const int ready = waits_->Poll(&p, 1, wait ? deadline : Now());
    if (ready <= 0) return true;
    uint8_t buf[512];
    const ssize_t n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      QuickAck(sock_);
      if (address_->kind == ServerAddress::Kind::Rfc2217) {
        std::vector<uint8_t> reply;
        telnet_.Take(buf, static_cast<size_t>(n), reply);
        // Answers are small and sent at once; a failure shows at the next write.
        if (!reply.empty()) (void)send(sock_, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      if (wait) return true;
      if (Now() >= deadline) return true;  // a server that talks without end
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait) return true;
      continue;
    }
    const int error = n == 0 ? ECONNRESET : errno;
    // The kernel gave the connection up: bytes unacknowledged for the frame limit.
    Fail(error == ETIMEDOUT ? NotTaken() : "connection (the server closed it)", error);
    return false;
  }
}

// Asks the remote port for the board's settings and waits until the server has confirmed
// each one; a setting answered with another value is a refused frame.
bool SerialServerUart::Negotiate() {
  const Ns deadline = Now() + frame_limit_;
  const std::string within = " within " + std::to_string(frame_limit_.count()) + " ms)";
  if (!WriteAll(telnet::ComPortClient::Opening(), deadline)) return false;
  while (!telnet_.Accepted() && !telnet_.Refused()) {
    if (Now() >= deadline) {
      Fail("line settings (the server did not take up RFC 2217" + within, ETIMEDOUT);
      return false;
    }
    if (!Pump(deadline, true)) return false;
  }
  if (telnet_.Refused()) {
    Fail("line settings (" + telnet_.Refusal() + ")", EPROTO);
    return false;
  }
  if (!WriteAll(telnet::ComPortClient::SettingsRequest(), deadline)) return false;
  while (!telnet_.Confirmed()) {
    if (Now() >= deadline) {
      Fail("line settings (the server did not confirm 1200 8N1" + within, ETIMEDOUT);
      return false;
    }
    if (!Pump(deadline, true)) return false;
  }
  // DTR and RTS are answered only by servers whose port has the lines: what came with the
  // other answers counts.
  if (!Pump(deadline, false)) return false;
  if (const std::string wrong = telnet_.Wrong(); !wrong.empty()) {
    Fail("line settings (the server refused 1200 8N1: it set " + wrong + ")", EINVAL);
    return false;
  }
  return true;
}

void SerialServerUart::InitPort(uint8_t port, uint8_t) {
  failure_.reset();
  abandoned_ = false;
  frame_.clear();
  port_ = port;
  if (port > 3) {
    Disconnect();
    url_.clear();
    address_.reset();
    Fail("no such port", EINVAL);
    return;
  }
  const std::string name = TtyUart::DevicePath(port);
  if (name != url_) {
    Disconnect();
    endpoints_.clear();
    url_ = name;
  }
  ParsedServerName parsed = ParseServerName(name);
  if (!parsed.address) {
    address_.reset();
    Fail("use the port name: " + parsed.problem, EINVAL);
    return;
  }
  address_ = parsed.address;
  StartFrame();
}

void SerialServerUart::BeginFrame() {
  failure_.reset();
  abandoned_ = false;
  frame_.clear();
  if (address_) StartFrame();
}

// Takes the server port for a frame: the lock, then the connection (and its settings),
// unless the upload's connection is kept.
void SerialServerUart::StartFrame() {
  if (kept_ && sock_ >= 0) {
    // Still ours, unless the server closed it since the last block: then that block may
    // not have reached the line either, and the upload fails.
    Pump(Now(), false);
    return;
  }
  kept_ = false;
  if (!LookUp()) return;
  const int error = line_lock_.Take(lock_wait_);
  if (error != 0) {
    if (error == EWOULDBLOCK) {
      Fail("lock (the server port is busy with another program)", error);
    } else {
      FailLock({error, "lock file " + line_lock_.Path() + " (" + std::strerror(error) + ")"});
    }
    return;
  }
  if (const auto closed = line_lock_.LastClosed(); closed && *closed <= Now())
    SleepUntil(*closed + kServerSettle);
  // A server that turns the client away before anything was sent (busy with another
  // client, or with one that has only just gone) is a busy port: asked again while the lock
  // limit lasts.
  const Ns start = Now();
  const Ns give_up = start + lock_wait_;
  Ns retry = kRetryAfterRefusal;
  for (;;) {
    const Ns connect_deadline = Now() + connect_limit_;
    if (Connect(connect_deadline)) {
      if (address_->kind == ServerAddress::Kind::Rfc2217 ? Negotiate() : WatchForRefusal()) {
        return;
      }
    }
    const bool turned_away =
        failure_ && (failure_->what.rfind("connection (", 0) == 0 ||
                     failure_->what.rfind("write (the connection", 0) == 0 ||
                     (failure_->what == "connect" && failure_->error == ECONNRESET));
    if (!turned_away) return;
    if (Now() + retry >= give_up) {
      Fail("lock (the server turns the connection away: it is busy with another client)",
           EBUSY);
      return;
    }
    failure_.reset();
    abandoned_ = false;
    if (!line_lock_.Held() && line_lock_.Take(lock_wait_) != 0) {
      Fail("lock (the server port is busy with another program)", EWOULDBLOCK);
      return;
    }
    SleepUntil(Now() + retry);
    retry = std::min<Ns>(2 * retry, kRetryLimit);
  }
}

// A raw server says nothing before the frame, unless it turns the client away (ser2net's
// "Port already in use" and its close): watched for a moment, whatever it says.
bool SerialServerUart::WatchForRefusal() {
  const Ns until = Now() + kRefusalWatch;
  while (Now() < until) {
    if (!Pump(until, true)) return false;
  }
  return true;
}

// The frame's bytes in one write, timed as if they left the remote line one after the other
// from now (or from the end of the frame before, if that is later).
bool SerialServerUart::SendFrame() {
  const Ns deadline = Now() + frame_limit_;
  if (!Pump(deadline, false)) return false;
  std::vector<uint8_t> out;
  if (address_->kind == ServerAddress::Kind::Rfc2217) {
    telnet::AppendData(out, frame_.data(), frame_.size());
  } else {
    out = frame_;
  }
  const size_t count = frame_.size();
  frame_.clear();
  if (!WriteAll(out, deadline)) return false;
  const Ns start = std::max(Now(), line_free_at_);
  line_free_at_ = start + static_cast<int64_t>(count) * kLineByteTime;
  handed_over_ = line_free_at_ - kLineByteTime;
  sent_since_idle_ = true;
  telnet_.ExpectLineState();
  return true;
}

std::optional<Ns> SerialServerUart::Flush() {
  if (!abandoned_ && sock_ >= 0 && !frame_.empty()) SendFrame();
  std::optional<Ns> moment;
  moment.swap(handed_over_);
  return moment;
}

// Until the server has taken (acknowledged) every byte sent; a server that reports its
// transmitter also until it shows it empty.
bool SerialServerUart::WaitTaken(Ns deadline) {
  for (;;) {
    int queued = 0;
    if (ioctl(sock_, TIOCOUTQ, &queued) != 0) queued = 0;
    const auto state = telnet_.LineState();
    const bool waiting_line =
        telnet_.ReportsLineState() && state && (*state & telnet::kShiftEmpty) == 0;
    if (queued <= 0 && !waiting_line) break;
    if (Now() >= deadline) {
      Fail(NotTaken(), ETIMEDOUT);
      return false;
    }
    if (!Pump(std::min(deadline, Now() + kQueueLook), true)) return false;
  }
  // A connection that the server dropped meanwhile may have lost the frame.
  return Pump(deadline, false);
}

// Returns when the server has taken every byte sent, and the remote line has sent them up
// to the last one (with whole_line, that one too).
void SerialServerUart::WaitGone(bool whole_line) {
  if (!frame_.empty()) {
    if (!SendFrame()) return;
  }
  handed_over_.reset();
  if (!sent_since_idle_ || sock_ < 0) return;
  SleepUntil(line_free_at_ - (whole_line ? Ns::zero() : Ns(kLineByteTime)));
  if (!WaitTaken(Now() + frame_limit_)) return;
  sent_since_idle_ = false;
}

uint8_t SerialServerUart::ReadRegister(uint16_t address) {
  const PortIndex p = port_ & 3;
  if (address == LineStatusPorts[p]) {
    // Bytes of a frame being handed over are queued; earlier frames must have left.
    if (!abandoned_ && sock_ >= 0 && frame_.empty() && sent_since_idle_)
      SleepUntil(line_free_at_);
    return kLineStatusIdle;
  }
  if (address == ModemControlPorts[p]) return 0x01;
  if (address == LineControlPorts[p]) return 0x03;
  return 0xFF;
}

void SerialServerUart::WriteRegister(uint16_t address, uint8_t value) {
  if (abandoned_ || !address_) return;
  if (address != TxDataPorts[port_ & 3]) return;  // line and modem control: set per connection
  // A later frame of the same line set-up that did not say BeginFrame takes the server port
  // again with its first byte.
  if (sock_ < 0 && frame_.empty()) StartFrame();
  if (abandoned_ || sock_ < 0) return;
  frame_.push_back(value);
  if (frame_.size() == kFrameSize) SendFrame();
}

void SerialServerUart::EndFrame() {
  // A frame cut short (the program stopped inside it) is not sent: whole frames only.
  frame_.clear();
  if (abandoned_ || sock_ < 0) {
    line_lock_.Release();
    return;
  }
  // An upload keeps its connection for the next block; the pause runs meanwhile, and its
  // end checks that the server took the block.
  if (in_message_) {
    kept_ = true;
    return;
  }
  // The last byte may still be on its way out of the server's port, as the last byte of a
  // frame on a local line; the server has it, and the pause after the frame runs meanwhile.
  WaitGone(false);
  if (abandoned_) return;
  CloseConnection(false);
}

void SerialServerUart::AfterPause() {
  if (!kept_ || abandoned_ || sock_ < 0) return;
  if (sent_since_idle_) {
    if (!WaitTaken(Now() + frame_limit_)) return;
    if (line_free_at_ <= Now()) sent_since_idle_ = false;
  }
  // Another program waits for the server: it goes next, the upload after it.
  if (line_lock_.Waited()) CloseConnection(true);
}

void SerialServerUart::Drain() {
  if (!abandoned_ && sock_ >= 0) WaitGone(true);
}

}  // namespace rb
