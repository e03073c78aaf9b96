#include "platform/serial_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/fd_io.h"
#include "platform/tty_line.h"

namespace rb {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLockRetry = 5ms;
// A server needs a moment after a client has gone before it takes the next one (ser2net
// turns a client away with "Port already in use" meanwhile). The lock file holds the
// time the last frame's connection was closed; the next frame connects this much later.
constexpr auto kServerSettle = 40ms;
constexpr auto kRetryAfterRefusal = 20ms;
constexpr const char* kDropped = "the connection was dropped";

// Telnet (RFC 854) and its COM-PORT-OPTION (RFC 2217).
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kOptBinary = 0, kOptSga = 3, kOptComPort = 44;
constexpr uint8_t kSetBaudrate = 1, kSetDatasize = 2, kSetParity = 3, kSetStopsize = 4,
                  kSetControl = 5, kSetLinestateMask = 10, kSetModemstateMask = 11;
constexpr uint8_t kNotifyLinestate = 6;
constexpr uint8_t kServerOffset = 100;  // a server's answer to command c is c + 100
constexpr uint8_t kParityNone = 1, kStopOne = 1;
constexpr uint8_t kNoFlowControl = 1, kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12;
constexpr uint32_t kBaud = 1200;
constexpr uint8_t kLineStateShiftEmpty = 0x40;  // NOTIFY-LINESTATE: the transmitter is empty

void Sleep(std::chrono::nanoseconds d) {
  if (d > 0ns) std::this_thread::sleep_for(d);
}

int MsLeft(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60000));
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

std::vector<uint8_t> Sub(std::initializer_list<uint8_t> body) {
  std::vector<uint8_t> out{kIac, kSb, kOptComPort};
  for (uint8_t b : body) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

}  // namespace

bool IsServerName(std::string_view name) {
  return name.find("://") != std::string_view::npos;
}

ParsedServerName ParseServerName(std::string_view name) {
  ParsedServerName out;
  auto refuse = [&](std::string why) {
    out.problem = std::move(why);
    return out;
  };
  const size_t sep = name.find("://");
  if (sep == std::string_view::npos)
    return refuse("not a URL (rfc2217://HOST:PORT or socket://HOST:PORT)");
  const std::string_view scheme = name.substr(0, sep);
  ServerAddress a;
  if (EqualNoCase(scheme, "rfc2217")) {
    a.kind = ServerAddress::Kind::Rfc2217;
  } else if (EqualNoCase(scheme, "socket")) {
    a.kind = ServerAddress::Kind::Raw;
  } else {
    return refuse("unknown kind of address \"" + std::string(scheme) +
                  "://\" (rfc2217://HOST:PORT or socket://HOST:PORT)");
  }
  std::string_view rest = name.substr(sep + 3);
  if (rest.empty()) return refuse("no host and port after \"" + std::string(scheme) + "://\"");
  if (rest.find_first_of("/?#@") != std::string_view::npos)
    return refuse("only HOST:PORT may follow \"" + std::string(scheme) + "://\"");
  std::string_view host, port;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return refuse("IPv6 address without its closing \"]\"");
    host = rest.substr(1, close - 1);
    if (host.empty()) return refuse("no host");
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return refuse("not an IPv6 address in brackets");
    const std::string_view after = rest.substr(close + 1);
    if (after.empty() || after.front() != ':') return refuse("no port after the host (HOST:PORT)");
    port = after.substr(1);
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return refuse("no port after the host (HOST:PORT)");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty()) return refuse("no host before the port");
    if (host.find(':') != std::string_view::npos)
      return refuse("an IPv6 address goes in brackets: [::1]:PORT");
    if (!std::all_of(host.begin(), host.end(), HostNameChar)) return refuse("not a host name");
  }
  if (port.empty()) return refuse("no port after the host (HOST:PORT)");
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return refuse("port \"" + std::string(port) + "\" is not a number 1..65535");
  const long number = std::strtol(std::string(port).c_str(), nullptr, 10);
  if (number < 1 || number > 65535)
    return refuse("port " + std::string(port) + " is out of range 1..65535");
  a.host = std::string(host);
  a.port = static_cast<uint16_t>(number);
  out.address = a;
  return out;
}

std::string SerialServerLine::LockPath(const ServerAddress& address) {
  std::string dir;
  if (const char* d = std::getenv("RATEBOARD_LOCK_DIR"); d != nullptr && *d != '\0') {
    dir = d;
  } else if (access("/run/lock", W_OK | X_OK) == 0) {
    dir = "/run/lock";
  } else {
    dir = "/tmp";
  }
  std::string key;
  for (char c : address.host) {
    const auto u = static_cast<unsigned char>(c);
    key += std::isalnum(u) || c == '.' || c == '-' ? static_cast<char>(std::tolower(u)) : '_';
  }
  return dir + "/rateboard-" + key + "-" + std::to_string(address.port) + ".lock";
}

SerialServerLine::~SerialServerLine() {
  Disconnect();
  if (lock_fd_ >= 0) close(lock_fd_);
  if (message_fd_ >= 0) close(message_fd_);
}

bool SerialServerLine::BeginMessage(HoldWait wait) {
  failure_.reset();
  abandoned_ = false;
  if (port_ > 3) return true;  // SetUp reports it
  if (!address_) return true;  // SetUp reports the bad name
  const std::string path = LockPath(*address_) + ".upload";
  if (message_fd_ >= 0 && path != message_path_) {
    close(message_fd_);
    message_fd_ = -1;
    message_locked_ = false;
  }
  if (message_fd_ < 0) {
    message_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (message_fd_ < 0 && (errno == EACCES || errno == EPERM))
      message_fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    message_path_ = path;
  }
  if (message_fd_ < 0) return true;  // no lock file to be had: the upload goes as before
  if (message_locked_) return true;
  const int error = WaitForLock(message_fd_, false, wait == HoldWait::Wait ? message_wait_ : 0ms);
  if (error == 0) {
    message_locked_ = true;
    return true;
  }
  failure_ =
      LinkFailure{port_, url_, error, LinkStep::MessageLock,
                  error == EWOULDBLOCK ? "the message display is busy with another upload" : ""};
  return false;
}

void SerialServerLine::EndMessage() {
  if (message_locked_ && message_fd_ >= 0) {
    while (flock(message_fd_, LOCK_UN) != 0 && errno == EINTR) {
    }
  }
  message_locked_ = false;
}

void SerialServerLine::Fail(LinkStep step, int error, std::string detail) {
  failure_ = LinkFailure{port_, url_, error, step, std::move(detail)};
  abandoned_ = true;
  frame_.clear();
  Disconnect();
}

void SerialServerLine::Disconnect() {
  if (sock_ >= 0) close(sock_);
  sock_ = -1;
  sent_since_idle_ = false;
  in_ = In::Data;
  sub_.clear();
  server_takes_binary_ = server_takes_comport_ = refused_ = false;
  refusal_.clear();
  baud_.reset();
  data_size_.reset();
  parity_.reset();
  stop_size_.reset();
  flow_.reset();
  dtr_.reset();
  rts_.reset();
  reports_line_state_ = false;
  line_state_.reset();
}

// Frames of two programs on this machine to one server port never interleave.
LineReady SerialServerLine::TakeLock(HoldWait wait) {
  const std::string path = LockPath(*address_);
  if (lock_fd_ < 0) {
    const mode_t old = umask(0);
    lock_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    umask(old);
    if (lock_fd_ < 0 && (errno == EACCES || errno == EPERM))
      lock_fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock_fd_ < 0) {
      Fail(LinkStep::Lock, errno, "lock file " + path);
      return LineReady::Failed;
    }
  }
  const auto deadline = Steady::now() + lock_wait_;
  for (;;) {
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return LineReady::Ready;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      Fail(LinkStep::Lock, error, "lock file " + path);
      return LineReady::Failed;
    }
    if (wait == HoldWait::NoWait) {
      failure_ = LinkFailure{port_, url_, error, LinkStep::Lock,
                             "the server port is busy with another program"};
      return LineReady::Busy;
    }
    const auto now = Steady::now();
    if (now >= deadline) {
      Fail(LinkStep::Lock, error, "the server port is busy with another program");
      return LineReady::Failed;
    }
    Sleep(std::min<Steady::duration>(kLockRetry, deadline - now));
  }
}

// The time on the lock file: when the last frame's connection to this server was closed.
void SerialServerLine::NoteClosed() {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
          .count();
  (void)!pwrite(lock_fd_, &ns, sizeof ns, 0);
}

void SerialServerLine::WaitServerSettled() {
  int64_t ns = 0;
  if (pread(lock_fd_, &ns, sizeof ns, 0) != static_cast<ssize_t>(sizeof ns)) return;
  const Steady::time_point closed{std::chrono::nanoseconds(ns)};
  const auto now = Steady::now();
  if (closed <= now && closed + kServerSettle > now) Sleep(closed + kServerSettle - now);
}

bool SerialServerLine::Connect() {
  const auto deadline = Steady::now() + connect_limit_;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(address_->port);
  const int r = getaddrinfo(address_->host.c_str(), service.c_str(), &hints, &list);
  if (r != 0) {
    if (r == EAI_SYSTEM) {
      Fail(LinkStep::Connect, errno, "looking up " + address_->host);
    } else {
      const bool unknown = r == EAI_NONAME || r == EAI_NODATA;
      Fail(LinkStep::Connect, ENXIO,
           "host " + address_->host + (unknown ? " unknown: " : " cannot be looked up: ") +
               gai_strerror(r));
    }
    return false;
  }
  int error = ECONNREFUSED;
  for (addrinfo* ai = list; ai != nullptr && sock_ < 0; ai = ai->ai_next) {
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = poll(&p, 1, MsLeft(deadline));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        error = ETIMEDOUT;
        close(fd);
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
    } else {
      close(fd);
    }
  }
  freeaddrinfo(list);
  if (sock_ < 0) {
    if (error == ETIMEDOUT) {
      Fail(LinkStep::Connect, ETIMEDOUT,
           "no answer within " + std::to_string(connect_limit_.count()) + " ms");
    } else {
      Fail(LinkStep::Connect, error);
    }
    return false;
  }
  const int one = 1;
  setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  line_free_at_ = Steady::now();
  return true;
}

bool SerialServerLine::WriteAll(const std::vector<uint8_t>& bytes, Steady::time_point deadline) {
  const char* detail = kDropped;
  // One send that takes at least one byte: while the socket takes nothing, it waits until
  // it does, up to the deadline.
  auto send_some = [&](const uint8_t* data, size_t count, size_t) -> ssize_t {
    for (;;) {
      const ssize_t n = send(sock_, data, count, MSG_NOSIGNAL);
      if (n > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
      pollfd p{sock_, POLLOUT, 0};
      const int ready = poll(&p, 1, MsLeft(deadline));
      if (ready == 0 || Steady::now() >= deadline) {
        detail = "the server takes no more bytes";
        errno = ETIMEDOUT;
        return -1;
      }
    }
  };
  const int error = WriteAllWith(bytes.data(), bytes.size(), send_some);
  if (error != 0) {
    Fail(LinkStep::Send, error, detail);
    return false;
  }
  return true;
}

// The server's reply to a Telnet option request of the client or its own request.
void SerialServerLine::Answer(uint8_t verb, uint8_t option) {
  std::vector<uint8_t> reply;
  switch (verb) {
    case kDo:
      if (option == kOptBinary || option == kOptComPort) {
        (option == kOptBinary ? server_takes_binary_ : server_takes_comport_) = true;
      } else if (option == kOptSga) {
        reply = {kIac, kWill, kOptSga};
      } else {
        reply = {kIac, kWont, option};
      }
      break;
    case kDont:
      if (option == kOptBinary || option == kOptComPort) {
        refused_ = true;
        refusal_ = option == kOptBinary ? "the server refuses binary transfer"
                                        : "the server does not offer RFC 2217 line settings";
      }
      break;
    case kWill:
      // Binary and suppress-go-ahead from the server are welcome; echo and the rest not.
      reply = {kIac, static_cast<uint8_t>(option == kOptBinary || option == kOptSga ? kDo : kDont),
               option};
      break;
    default:
      break;  // WONT: nothing to do
  }
  // Answers are small and sent at once; a failure shows at the next write.
  if (!reply.empty()) (void)send(sock_, reply.data(), reply.size(), MSG_NOSIGNAL);
}

void SerialServerLine::TakeSubnegotiation() {
  if (sub_.size() < 2 || sub_[0] != kOptComPort) return;
  const uint8_t command = sub_[1];
  const uint8_t* v = sub_.data() + 2;
  const size_t n = sub_.size() - 2;
  if (command < kServerOffset || n == 0) return;
  switch (command - kServerOffset) {
    case kSetBaudrate:
      if (n >= 4)
        baud_ = (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
      break;
    case kSetDatasize:
      data_size_ = v[0];
      break;
    case kSetParity:
      parity_ = v[0];
      break;
    case kSetStopsize:
      stop_size_ = v[0];
      break;
    case kSetControl:
      if (v[0] <= 3) flow_ = v[0];
      if (v[0] == kDtrOn || v[0] == kDtrOff) dtr_ = v[0];
      if (v[0] == kRtsOn || v[0] == kRtsOff) rts_ = v[0];
      break;
    case kSetLinestateMask:
      reports_line_state_ = (v[0] & kLineStateShiftEmpty) != 0;
      break;
    case kNotifyLinestate:
      if (sent_since_idle_) line_state_ = v[0];
      break;
    default:
      break;
  }
}

// What the server sends: on a raw connection plain data, thrown away (the board never
// talks); on RFC 2217 Telnet commands among the data.
void SerialServerLine::Take(const uint8_t* data, size_t n) {
  if (address_->kind == ServerAddress::Kind::Raw) return;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    switch (in_) {
      case In::Data:
        if (b == kIac) in_ = In::Iac;
        break;
      case In::Iac:
        if (b == kSb) {
          sub_.clear();
          in_ = In::Sub;
        } else if (b == kDo || b == kDont || b == kWill || b == kWont) {
          verb_ = b;
          in_ = In::Verb;
        } else {
          in_ = In::Data;  // IAC IAC (a data byte FFh) or a two-byte command
        }
        break;
      case In::Verb:
        Answer(verb_, b);
        in_ = In::Data;
        break;
      case In::Sub:
        if (b == kIac) {
          in_ = In::SubIac;
        } else if (sub_.size() < 64) {
          sub_.push_back(b);
        }
        break;
      case In::SubIac:
        if (b == kSe) {
          TakeSubnegotiation();
          in_ = In::Data;
        } else {
          if (sub_.size() < 64) sub_.push_back(b);  // IAC IAC inside: one FFh
          in_ = In::Sub;
        }
        break;
    }
  }
}

bool SerialServerLine::Pump(Steady::time_point deadline, bool wait) {
  for (;;) {
    pollfd p{sock_, POLLIN, 0};
    const int ready = poll(&p, 1, wait ? MsLeft(deadline) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    uint8_t buf[512];
    const ssize_t n = recv(sock_, buf, sizeof buf, 0);
    if (n > 0) {
      Take(buf, static_cast<size_t>(n));
      if (wait) return true;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    Fail(LinkStep::Connection, n == 0 ? ECONNRESET : errno, "the server closed it");
    return false;
  }
}

// Asks the remote port for the board's settings and waits until the server has confirmed
// each one; a setting answered with another value is a refused frame.
bool SerialServerLine::Negotiate() {
  const auto deadline = Steady::now() + frame_limit_;
  if (!WriteAll({kIac, kWill, kOptBinary, kIac, kDo, kOptBinary, kIac, kWill, kOptComPort},
                deadline))
    return false;
  while (!(server_takes_binary_ && server_takes_comport_) && !refused_) {
    if (Steady::now() >= deadline) {
      Fail(LinkStep::LineSettings, ETIMEDOUT,
           "the server did not take up RFC 2217 within " + std::to_string(frame_limit_.count()) +
               " ms");
      return false;
    }
    if (!Pump(deadline, true)) return false;
  }
  if (refused_) {
    Fail(LinkStep::LineSettings, EPROTO, refusal_);
    return false;
  }
  std::vector<uint8_t> asks;
  for (const auto& s :
       {Sub({kSetBaudrate, 0, 0, (kBaud >> 8) & 0xFF, kBaud & 0xFF}), Sub({kSetDatasize, 8}),
        Sub({kSetParity, kParityNone}), Sub({kSetStopsize, kStopOne}),
        Sub({kSetControl, kNoFlowControl}), Sub({kSetControl, kDtrOn}), Sub({kSetControl, kRtsOff}),
        Sub({kSetLinestateMask, kLineStateShiftEmpty}), Sub({kSetModemstateMask, 0})}) {
    asks.insert(asks.end(), s.begin(), s.end());
  }
  if (!WriteAll(asks, deadline)) return false;
  while (!(baud_ && data_size_ && parity_ && stop_size_ && flow_)) {
    if (Steady::now() >= deadline) {
      Fail(LinkStep::LineSettings, ETIMEDOUT,
           "the server did not confirm 1200 8N1 within " + std::to_string(frame_limit_.count()) +
               " ms");
      return false;
    }
    if (!Pump(deadline, true)) return false;
  }
  // DTR and RTS are answered only by servers whose port has the lines; a refusal counts.
  if (!Pump(deadline, false)) return false;
  std::string wrong;
  if (*baud_ != kBaud)
    wrong = std::to_string(*baud_) + " baud";
  else if (*data_size_ != 8)
    wrong = std::to_string(*data_size_) + " data bits";
  else if (*parity_ != kParityNone)
    wrong = "parity " + std::to_string(*parity_);
  else if (*stop_size_ != kStopOne)
    wrong = "stop size " + std::to_string(*stop_size_);
  else if (*flow_ != kNoFlowControl)
    wrong = "flow control " + std::to_string(*flow_);
  else if (dtr_ == kDtrOff)
    wrong = "DTR off";
  else if (rts_ == kRtsOn)
    wrong = "RTS on";
  if (!wrong.empty()) {
    Fail(LinkStep::LineSettings, EINVAL, "the server refused 1200 8N1: it set " + wrong);
    return false;
  }
  return true;
}

void SerialServerLine::Open(PortIndex port) {
  port_ = port;
  // The port's URL is read here, once for this open of the line.
  const std::string name = port <= 3 ? TtyLine::DevicePath(port) : std::string();
  if (name == url_ && (address_ || !problem_.empty())) return;
  if (sock_ >= 0) Disconnect();
  if (lock_fd_ >= 0) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
  url_ = name;
  ParsedServerName parsed = ParseServerName(name);
  address_ = parsed.address;
  problem_ = parsed.problem;
}

LineReady SerialServerLine::SetUp(HoldWait wait) {
  failure_.reset();
  abandoned_ = false;
  frame_.clear();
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

// Takes the server port for a frame: the lock, then the connection (and its settings).
LineReady SerialServerLine::StartFrame(HoldWait wait) {
  const LineReady lock = TakeLock(wait);
  if (lock != LineReady::Ready) return lock;
  if (sock_ >= 0) {
    // A connection dropped since the last frame fails it.
    return Pump(Steady::now(), false) ? LineReady::Ready : LineReady::Failed;
  }
  WaitServerSettled();
  // A server that turns the client away before anything was sent (busy with a client that
  // has only just gone) is asked again while the connection limit lasts.
  const auto give_up = Steady::now() + connect_limit_;
  for (;;) {
    if (Connect()) {
      if (address_->kind == ServerAddress::Kind::Rfc2217 ? Negotiate()
                                                         : Pump(Steady::now() + 1ms, true)) {
        return LineReady::Ready;
      }
    }
    // Nothing of the frame has gone yet: a connection closed by the server is asked again.
    const bool turned_away =
        failure_ && (failure_->step == LinkStep::Connection ||
                     (failure_->step == LinkStep::Send && failure_->detail == kDropped));
    if (!turned_away || Steady::now() + kRetryAfterRefusal >= give_up) return LineReady::Failed;
    Sleep(kRetryAfterRefusal);
    failure_.reset();
    abandoned_ = false;
  }
}

// The frame's bytes in one write; gives when its first byte is the one on the remote line
// (the bytes of the frame before gone), on the active clock.
std::optional<std::chrono::nanoseconds> SerialServerLine::SendFrame() {
  const auto deadline = Steady::now() + frame_limit_;
  if (!Pump(deadline, false)) return std::nullopt;
  std::vector<uint8_t> out;
  for (uint8_t b : frame_) {
    out.push_back(b);
    if (address_->kind == ServerAddress::Kind::Rfc2217 && b == kIac) out.push_back(kIac);
  }
  const size_t count = frame_.size();
  frame_.clear();
  if (!WriteAll(out, deadline)) return std::nullopt;
  const auto now = Steady::now();
  const auto start = std::max(now, line_free_at_);
  line_free_at_ = start + count * kLineByteTime;
  sent_since_idle_ = true;
  line_state_.reset();
  return ActiveClock().Now() + (start - now);
}

// Returns when the server has taken every byte sent, and the remote line has sent them up
// to the last one (with whole_line, that one too); a server that reports its transmitter
// is waited for until it shows it empty.
void SerialServerLine::WaitGone(bool whole_line) {
  if (!frame_.empty()) {
    if (!SendFrame()) return;
  }
  if (!sent_since_idle_ || sock_ < 0) return;
  const auto deadline = Steady::now() + frame_limit_;
  Sleep(line_free_at_ - (whole_line ? Steady::duration::zero() : Steady::duration(kLineByteTime)) -
        Steady::now());
  for (;;) {
    int queued = 0;
    if (ioctl(sock_, TIOCOUTQ, &queued) != 0) queued = 0;
    const bool waiting_line =
        reports_line_state_ && line_state_ && (*line_state_ & kLineStateShiftEmpty) == 0;
    if (queued <= 0 && !waiting_line) break;
    if (Steady::now() >= deadline) {
      Fail(LinkStep::Send, ETIMEDOUT,
           "the server did not take the frame within " + std::to_string(frame_limit_.count()) +
               " ms");
      return;
    }
    if (!Pump(std::min(deadline, Steady::now() + 5ms), true)) return;
  }
  // A connection that the server dropped meanwhile may have lost the frame.
  if (!Pump(deadline, false)) return;
  sent_since_idle_ = false;
}

std::optional<std::chrono::nanoseconds> SerialServerLine::Send(const LineFrame& frame) {
  if (abandoned_ || sock_ < 0 || !address_) return std::nullopt;
  // Earlier frames must have left the remote line before this one's first byte.
  if (sent_since_idle_) Sleep(line_free_at_ - Steady::now());
  frame_.assign(frame.bytes.begin(), frame.bytes.end());
  const auto first = SendFrame();
  if (!first || abandoned_) return std::nullopt;
  return first;
}

void SerialServerLine::Release() {
  // A frame cut short (the program stopped inside it) is not sent: whole frames only.
  frame_.clear();
  // The last byte may still be on its way out of the server's port, as the last byte of a
  // frame on a local line; the server has it, and the pause after the frame runs meanwhile.
  if (!abandoned_ && sock_ >= 0) WaitGone(false);
  const bool was_connected = sock_ >= 0;
  Disconnect();
  if (lock_fd_ >= 0) {
    if (was_connected) NoteClosed();
    while (flock(lock_fd_, LOCK_UN) != 0 && errno == EINTR) {
    }
  }
}

void SerialServerLine::Drain() {
  if (!abandoned_ && sock_ >= 0) WaitGone(true);
}

}  // namespace rb
