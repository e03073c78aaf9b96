#include "platform/serial_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/fd_io.h"
#include "platform/net_socket.h"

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
// A raw connection is watched for a refusal during the first nine byte times of its first
// frame: a frame alone waits that long anyway before its connection is closed, and a server
// on a loaded machine may take that long to turn the client away.
constexpr size_t kRefusalWatchBytes = 9;
// The connection's wait before the next look at a queue that is not empty yet.
constexpr auto kQueueLook = 5ms;

int MsUntil(Ns deadline, Ns now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
}

}  // namespace

int SocketWaits::Poll(net::PollEntry* fds, net::PollCount count, Ns deadline) {
  Clock& clock = ActiveClock();
  for (;;) {
    const int ready = net::Poll(fds, count, MsUntil(deadline, clock.Now()));
    if (ready < 0 && errno == EINTR) continue;
    // Nothing came: the clock is at the deadline (a test's clock is moved there).
    if (ready == 0 && clock.Now() < deadline) clock.SleepFor(deadline - clock.Now());
    return ready;
  }
}

// Another program has the server port: named by the lock file it holds, so that the user can
// find it (fuser, lsof).
std::string SerialServerLine::BusyText() const {
  return "the lock file " + line_lock_.Path() + " is held";
}

std::string SerialServerLine::NotTaken() const {
  return "the server did not take the frame within " + std::to_string(frame_limit_.count()) + " ms";
}

SerialServerLine::~SerialServerLine() {
  Disconnect();
}

Ns SerialServerLine::Now() const {
  return ActiveClock().Now();
}

void SerialServerLine::SleepUntil(Ns moment) const {
  Clock& clock = ActiveClock();
  const Ns left = moment - clock.Now();
  if (left > 0ns) clock.SleepFor(left);
}

void SerialServerLine::Fail(LinkStep step, int error, std::string detail) {
  failure_ = LinkFailure{port_, url_, error, step, std::move(detail)};
  abandoned_ = true;
  Disconnect();
}

void SerialServerLine::FailLock(const LockProblem& problem) {
  Fail(LinkStep::LockFile, problem.error, problem.path);
}

// Closes the connection at once (a failure, the port changed) and lets go of the line.
void SerialServerLine::Disconnect() {
  if (sock_ >= 0) {
    net::Close(sock_);
    line_lock_.NoteClosed(Now());
  }
  sock_ = -1;
  kept_ = false;
  fresh_raw_ = false;
  sent_since_idle_ = false;
  telnet_ = telnet::ComPortClient{};
  line_lock_.Release();
}

// The end of a connection whose frames went through: the server has them.
void SerialServerLine::CloseConnection(bool for_waiter) {
  if (sock_ >= 0) {
    net::Close(sock_);
    line_lock_.NoteClosed(Now());
  }
  sock_ = -1;
  kept_ = false;
  fresh_raw_ = false;
  sent_since_idle_ = false;
  telnet_ = telnet::ComPortClient{};
  line_lock_.Release(for_waiter);
}

// The server's addresses and its lock file, once per port name.
bool SerialServerLine::LookUp() {
  if (endpoints_.empty()) {
    const Resolved r = Resolve(*address_);
    if (r.endpoints.empty()) {
      Fail(LinkStep::Connect, r.error, r.problem);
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

bool SerialServerLine::BeginMessage(HoldWait wait) {
  failure_.reset();
  abandoned_ = false;
  if (port_ > 3 || !address_) return true;  // SetUp reports it
  if (!LookUp()) return false;
  if (const auto problem = message_lock_.Open(LockName(endpoints_.front().key) + ".upload")) {
    Fail(LinkStep::LockFile, problem->error, problem->path);
    return false;
  }
  if (!message_lock_.Held()) {
    const int error = message_lock_.Take(wait == HoldWait::Wait ? message_wait_ : 0ms);
    if (error == EWOULDBLOCK) {
      Fail(LinkStep::MessageLock, error, "the message display is busy with another upload");
      return false;
    }
    if (error != 0) {
      Fail(LinkStep::LockFile, error, message_lock_.Path());
      return false;
    }
  }
  in_message_ = true;
  return true;
}

void SerialServerLine::EndMessage() {
  in_message_ = false;
  // The upload's connection was kept to the end; its last frame's pause is over.
  if (kept_) {
    if (!abandoned_ && sock_ >= 0) WaitGone(true);
    CloseConnection(false);
  }
  message_lock_.Release();
}

bool SerialServerLine::Connect(Ns deadline) {
  int error = ECONNREFUSED;
  for (const Endpoint& e : endpoints_) {
    const int fd = net::OpenStream(e.family);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int rc = net::Connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      net::PollEntry p{fd, net::kWritable, 0};
      const int ready = waits_->Poll(&p, 1, deadline);
      if (ready == 0) {
        net::Close(fd);
        error = ETIMEDOUT;
        break;  // the limit holds for the whole connection, all addresses together
      }
      error = ready < 0 ? errno : net::ConnectResult(fd);
      rc = error == 0 ? 0 : -1;
    } else if (rc != 0) {
      error = errno;
    }
    if (rc == 0) {
      sock_ = fd;
      break;
    }
    net::Close(fd);
  }
  if (sock_ < 0) {
    endpoints_.clear();  // looked up again by the next frame
    if (error == ETIMEDOUT) {
      Fail(LinkStep::Connect, ETIMEDOUT,
           "no answer within " + std::to_string(connect_limit_.count()) + " ms");
    } else {
      Fail(LinkStep::Connect, error);
    }
    return false;
  }
  ++connections_;
  // Bytes the server does not acknowledge fail the connection within the frame limit, and
  // an idle kept connection to a server that went away is found out the same.
  // A kept connection that carries nothing probes the server after a second of quiet; a
  // server gone without a word then fails it within the frame limit, and the idle watch
  // sees it gone.
  net::SetLineOptions(sock_, frame_limit_);
  net::QuickAck(sock_);
  line_free_at_ = Now();
  return true;
}

bool SerialServerLine::WriteAll(const std::vector<uint8_t>& bytes, Ns deadline) {
  bool stuck = false;
  // One send that takes at least one byte: while the socket takes nothing, it waits until
  // it does, up to the deadline.
  auto send_some = [&](const uint8_t* data, size_t count, size_t) -> ssize_t {
    for (;;) {
      const ssize_t n = net::Send(sock_, data, count);
      if (n > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
      net::PollEntry p{sock_, net::kWritable, 0};
      const int ready = waits_->Poll(&p, 1, deadline);
      if (ready == 0 || Now() >= deadline) {
        stuck = true;
        errno = ETIMEDOUT;
        return -1;
      }
    }
  };
  const int error = WriteAllWith(bytes.data(), bytes.size(), send_some);
  if (error == 0) return true;
  if (stuck) {
    Fail(LinkStep::Send, error, "the server takes no more bytes");
  } else if (error == ETIMEDOUT) {
    // The kernel gave the connection up: bytes unacknowledged for the frame limit.
    Fail(LinkStep::Send, error, NotTaken());
  } else {
    Fail(LinkStep::Connection, error, "the connection was dropped");
  }
  return false;
}

bool SerialServerLine::Pump(Ns deadline, bool wait) {
  for (;;) {
    net::PollEntry p{sock_, net::kReadable, 0};
    const int ready = waits_->Poll(&p, 1, wait ? deadline : Now());
    if (ready <= 0) return true;
    uint8_t buf[512];
    const ssize_t n = net::Receive(sock_, buf, sizeof buf);
    if (n > 0) {
      net::QuickAck(sock_);
      if (address_->kind == ServerAddress::Kind::Rfc2217) {
        std::vector<uint8_t> reply;
        telnet_.Take(buf, static_cast<size_t>(n), reply);
        // Answers are small and sent at once; a failure shows at the next write.
        if (!reply.empty()) (void)net::Send(sock_, reply.data(), reply.size());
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
    if (error == ETIMEDOUT) {
      Fail(LinkStep::Send, error, NotTaken());
    } else {
      Fail(LinkStep::Connection, error, "the server closed it");
    }
    return false;
  }
}

// Asks the remote port for the board's settings and waits until the server has confirmed
// each one; a setting answered with another value is a refused frame. The options and the
// settings go in one write (one round trip): a server that refuses the option ignores the
// settings, and says so.
bool SerialServerLine::Negotiate() {
  const Ns deadline = Now() + frame_limit_;
  const std::string within = " within " + std::to_string(frame_limit_.count()) + " ms";
  std::vector<uint8_t> asks = telnet::ComPortClient::Opening();
  const std::vector<uint8_t> settings = telnet::ComPortClient::SettingsRequest();
  asks.insert(asks.end(), settings.begin(), settings.end());
  if (!WriteAll(asks, deadline)) return false;
  while (!telnet_.Refused() && !(telnet_.Accepted() && telnet_.Confirmed())) {
    if (Now() >= deadline) {
      Fail(LinkStep::LineSettings, ETIMEDOUT,
           telnet_.Accepted() ? "the server did not confirm 1200 8N1" + within
                              : "the server did not take up RFC 2217" + within);
      return false;
    }
    if (!Pump(deadline, true)) return false;
  }
  if (telnet_.Refused()) {
    Fail(LinkStep::LineSettings, EPROTO, telnet_.Refusal());
    return false;
  }
  // DTR and RTS are answered only by servers whose port has the lines: what came with the
  // other answers counts.
  if (!Pump(deadline, false)) return false;
  if (const std::string wrong = telnet_.Wrong(); !wrong.empty()) {
    Fail(LinkStep::LineSettings, EINVAL, "the server refused 1200 8N1: it set " + wrong);
    return false;
  }
  return true;
}

void SerialServerLine::Open(PortIndex port) {
  port_ = port;
  // The port's URL is read here, once for this open of the line.
  const std::string name = port <= 3 ? ServerPortName(port) : std::string();
  if (name == url_ && (address_ || !problem_.empty())) return;
  Disconnect();
  endpoints_.clear();
  url_ = name;
  const ParsedServerName parsed = ParseServerName(name);
  address_ = parsed.address;
  problem_ = parsed.problem;
}

LineReady SerialServerLine::SetUp(HoldWait wait) {
  failure_.reset();
  abandoned_ = false;
  pause_owed_ = false;  // a frame of its own now: any pause before it is over
  lost_.reset();
  if (port_ > 3) {
    Fail(LinkStep::Port, EINVAL);
    return LineReady::Failed;
  }
  if (!address_) {
    Fail(LinkStep::Name, EINVAL, problem_);
    return LineReady::Failed;
  }
  const LineReady ready = StartFrame(wait);
  if (ready != LineReady::Ready) return ready;
  return abandoned_ || sock_ < 0 ? LineReady::Failed : LineReady::Ready;
}

// Takes the server port for a frame: the lock, then the connection (and its settings),
// unless the upload's connection is kept.
LineReady SerialServerLine::StartFrame(HoldWait wait) {
  if (sock_ >= 0 && kept_ && !in_message_) {
    // Kept rows: another program that waits goes first; a connection the server closed
    // while idle (the row before it was taken) is made again.
    if (line_lock_.Waited()) {
      CloseConnection(true);
    } else if (!Pump(Now(), false)) {
      failure_.reset();
      abandoned_ = false;
    }
  }
  if (sock_ >= 0) {
    // Still ours (an upload's kept connection, or a set-up again): unless the server closed
    // it since the last frame, which may then not have reached the line either.
    return Pump(Now(), false) ? LineReady::Ready : LineReady::Failed;
  }
  kept_ = false;
  if (!LookUp()) return LineReady::Failed;
  const int error = line_lock_.Take(wait == HoldWait::Wait ? lock_wait_ : 0ms);
  if (error == EWOULDBLOCK) {
    if (wait == HoldWait::NoWait) {
      // Not failed: nothing is closed, and the failure says who holds the server port.
      failure_ = LinkFailure{port_, url_, EWOULDBLOCK, LinkStep::Lock, BusyText()};
      return LineReady::Busy;
    }
    Fail(LinkStep::Lock, error, BusyText());
    return LineReady::Failed;
  }
  if (error != 0) {
    Fail(LinkStep::LockFile, error, line_lock_.Path());
    return LineReady::Failed;
  }
  if (const auto closed = line_lock_.LastClosed(); closed && *closed <= Now())
    SleepUntil(*closed + kServerSettle);
  // A server that turns the client away before anything was sent (busy with another
  // client, or with one that has only just gone) is a busy port: asked again while the lock
  // limit lasts.
  const Ns give_up = Now() + lock_wait_;
  Ns retry = kRetryAfterRefusal;
  for (;;) {
    if (Connect(Now() + connect_limit_)) {
      // A raw connection is watched for a refusal right after the frame's bytes (Send),
      // within the frame's own byte times rather than before its first byte.
      fresh_raw_ = address_->kind == ServerAddress::Kind::Raw;
      if (fresh_raw_ || Negotiate()) return LineReady::Ready;
    }
    const bool turned_away =
        failure_ && ((failure_->step == LinkStep::Connection) ||
                     (failure_->step == LinkStep::Connect && failure_->error == ECONNRESET));
    if (!turned_away) return LineReady::Failed;
    if (wait == HoldWait::NoWait) {
      // Asked again by the sender's own wait; the failure says who holds the server.
      failure_ =
          LinkFailure{port_, url_, EWOULDBLOCK, LinkStep::Lock,
                      "the server turns the connection away: it is busy with another client"};
      abandoned_ = false;
      return LineReady::Busy;
    }
    if (Now() + retry >= give_up) {
      Fail(LinkStep::Connect, EBUSY,
           "the server turns the connection away: it is busy with another client");
      return LineReady::Failed;
    }
    failure_.reset();
    abandoned_ = false;
    SleepUntil(Now() + retry);
    retry = std::min<Ns>(2 * retry, kRetryLimit);
    if (!line_lock_.Held() && line_lock_.Take(lock_wait_) != 0) {
      Fail(LinkStep::Lock, EWOULDBLOCK, BusyText());
      return LineReady::Failed;
    }
  }
}

// A raw server says nothing before the frame, unless it turns the client away (ser2net's
// "Port already in use" and its close): watched for a moment, whatever it says.
bool SerialServerLine::WatchForRefusal(Ns until) {
  while (Now() < until) {
    if (!Pump(until, true)) return false;
  }
  return true;
}

// The frame's bytes in one write, once the frame before has left the remote line; gives
// that moment, the first byte's hand-over (the board link times the others from it).
std::optional<Ns> SerialServerLine::Send(const LineFrame& frame) {
  if (abandoned_ || sock_ < 0 || !address_) return std::nullopt;
  std::vector<uint8_t> out;
  if (address_->kind == ServerAddress::Kind::Rfc2217) {
    telnet::AppendData(out, frame.bytes.data(), frame.bytes.size());
  } else {
    out.assign(frame.bytes.begin(), frame.bytes.end());
  }
  std::optional<Ns> give_up;
  Ns retry = kRetryAfterRefusal;
  for (;;) {
    if (sent_since_idle_) SleepUntil(line_free_at_);
    const Ns deadline = Now() + frame_limit_;
    const bool fresh = fresh_raw_;  // a failure below closes the connection and clears it
    const bool written = Pump(deadline, false) && WriteAll(out, deadline);
    if (!written && !fresh) return std::nullopt;
    const Ns first = std::max(Now(), line_free_at_);
    if (written && (!fresh || WatchForRefusal(HandOverOf(first, kRefusalWatchBytes)))) {
      fresh_raw_ = false;
      line_free_at_ = LineFreeAfter(first);
      sent_since_idle_ = true;
      last_kind_ = frame.kind;
      telnet_.ExpectLineState();
      return first;
    }
    // Turned away: the server closed the new connection at once (ser2net says "Port already
    // in use" first, the simulator "busy"; the bytes the client had sent meanwhile make the
    // close a reset, which may take the words with it). It passed nothing on: the frame goes
    // again on a new connection while the lock limit lasts.
    fresh_raw_ = false;
    if (failure_->step != LinkStep::Connection) return std::nullopt;
    if (!give_up) give_up = Now() + lock_wait_;
    if (Now() + retry >= *give_up) {
      Fail(LinkStep::Connect, EBUSY,
           "the server turns the connection away: it is busy with another client");
      return std::nullopt;
    }
    failure_.reset();
    abandoned_ = false;
    SleepUntil(Now() + retry);
    retry = std::min<Ns>(2 * retry, kRetryLimit);
    if (StartFrame(HoldWait::Wait) != LineReady::Ready) return std::nullopt;
  }
}

// Until the server has taken (acknowledged) every byte sent; a server that reports its
// transmitter also until it shows it empty.
bool SerialServerLine::WaitTaken(Ns deadline) {
  for (;;) {
    const int queued = net::Unsent(sock_);
    const auto state = telnet_.LineState();
    const bool waiting_line =
        telnet_.ReportsLineState() && state && (*state & telnet::kShiftEmpty) == 0;
    if (queued <= 0 && !waiting_line) break;
    if (Now() >= deadline) {
      Fail(LinkStep::Send, ETIMEDOUT, NotTaken());
      return false;
    }
    if (!Pump(std::min(deadline, Now() + kQueueLook), true)) return false;
  }
  // A connection that the server dropped meanwhile may have lost the frame.
  return Pump(deadline, false);
}

// Returns when the server has taken every byte sent, and the remote line has sent them up
// to the last one (with whole_line, that one too).
void SerialServerLine::WaitGone(bool whole_line) {
  if (!sent_since_idle_ || sock_ < 0) return;
  SleepUntil(line_free_at_ - (whole_line ? Ns::zero() : Ns(kLineByteTime)));
  if (!WaitTaken(Now() + frame_limit_)) return;
  sent_since_idle_ = false;
}

void SerialServerLine::Release() {
  if (abandoned_ || sock_ < 0) {
    line_lock_.Release();
    return;
  }
  // An upload keeps its connection for the next block, and a row (KeepRows) for the next
  // frame; the pause runs meanwhile, and its end checks that the server took the frame. A
  // row is always followed by its pause and that check; other frames alone need not be.
  if (in_message_ || (keep_linger_ > 0ms && last_kind_ == FrameKind::Row)) {
    kept_ = true;
    pause_owed_ = true;
    return;
  }
  // The last byte may still be on its way out of the server's port, as the last byte of a
  // frame on a local line; the server has it, and the pause after the frame runs meanwhile.
  WaitGone(false);
  if (abandoned_) return;
  CloseConnection(false);
}

void SerialServerLine::CheckAfterPause() {
  const bool owed = std::exchange(pause_owed_, false);
  if (std::optional<LinkFailure> lost = std::exchange(lost_, std::nullopt); lost && owed) {
    // Lost in the pause: the frame may not have reached the line.
    Fail(lost->step, lost->error, lost->detail);
    return;
  }
  if (!kept_ || abandoned_ || sock_ < 0) return;
  if (sent_since_idle_) {
    if (!WaitTaken(Now() + frame_limit_)) return;
    if (line_free_at_ <= Now()) sent_since_idle_ = false;
  }
  // Another program waits for the server: it goes next, this program after it.
  if (line_lock_.Waited()) {
    CloseConnection(true);
    return;
  }
  next_look_ = Now() + kWaiterLook;
  idle_until_ = Now() + keep_linger_;
}

void SerialServerLine::Drain() {
  if (!abandoned_ && sock_ >= 0) WaitGone(true);
  // Kept rows end with the program's last frame.
  if (kept_ && !in_message_ && !pause_owed_ && !abandoned_ && sock_ >= 0) CloseConnection(false);
}

// Idle: kept, and no frame's pause owed. The pause's end is the frame's own check.
WaitSource SerialServerLine::Source() const {
  if (sock_ < 0 || !kept_ || abandoned_ || pause_owed_) return {};
  return net::SourceOf(sock_);
}

SourceEvents SerialServerLine::SourceWants() const {
  return Source().Valid() ? static_cast<SourceEvents>(kInput | kGone) : kGone;
}

std::optional<Ns> SerialServerLine::ServiceAt() const {
  if (!Source().Valid()) return std::nullopt;
  return in_message_ ? next_look_ : std::min(next_look_, idle_until_);
}

void SerialServerLine::ServeKept() {
  if (sock_ < 0 || !kept_ || abandoned_) return;
  // Pump fails the frame when the connection is gone; a frame's failure is its own, so the
  // failure is put back as it was and kept for the pause's end when a pause is owed.
  std::optional<LinkFailure> before = failure_;
  if (Pump(Now(), false)) return;
  if (pause_owed_) lost_ = failure_;
  failure_ = std::move(before);
  abandoned_ = false;
}

void SerialServerLine::Service() {
  ServeKept();
  if (sock_ < 0 || !kept_ || abandoned_ || pause_owed_) return;
  if (line_lock_.Waited()) {
    CloseConnection(true);
    return;
  }
  const Ns now = Now();
  if (!in_message_ && now >= idle_until_) {
    CloseConnection(false);
    return;
  }
  next_look_ = now + kWaiterLook;
}

// The kept connection's socket showed it gone (reset, or given up by the kernel).
void SerialServerLine::LetGo() {
  ServeKept();
  if (sock_ < 0 || !kept_ || abandoned_) return;
  if (pause_owed_ && !lost_) {
    lost_ = LinkFailure{port_, url_, ECONNRESET, LinkStep::Connection, "the server closed it"};
  }
  Disconnect();
}

}  // namespace rb
