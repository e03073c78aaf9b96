#include "boardsim/sim_net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/text.h"

namespace rb::sim {

namespace {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kOptBinary = 0, kOptSga = 3, kOptComPort = 44;

}  // namespace

std::string AskedSettings::Text() const {
  auto or_unset = [](bool set, const std::string& text) { return set ? text : std::string("?"); };
  std::string parity_text = "?";
  if (parity) {
    static const char* const kNames[] = {"parity asked", "no parity",   "odd parity",
                                         "even parity",  "mark parity", "space parity"};
    parity_text = *parity <= 5 ? kNames[*parity] : "parity " + std::to_string(*parity);
  }
  std::string stop_text = "?";
  if (stop_size) {
    stop_text = *stop_size == 1   ? "1 stop bit"
                : *stop_size == 2 ? "2 stop bits"
                : *stop_size == 3 ? "1.5 stop bits"
                                  : "stop size " + std::to_string(*stop_size);
  }
  std::string flow_text = "?";
  if (flow) {
    flow_text = *flow == 1   ? "no flow control"
                : *flow == 2 ? "XON/XOFF flow control"
                : *flow == 3 ? "hardware flow control"
                             : "flow control asked";
  }
  std::string text = or_unset(baud.has_value(), baud ? std::to_string(*baud) : "") + " baud, " +
                     or_unset(data_size.has_value(), data_size ? std::to_string(*data_size) : "") +
                     " data bits, " + parity_text + ", " + stop_text + ", " + flow_text;
  text += dtr ? (*dtr == 8 ? ", DTR on" : ", DTR off") : ", DTR ?";
  text += rts ? (*rts == 11 ? ", RTS on" : ", RTS off") : ", RTS ?";
  return text;
}

std::vector<uint8_t> Rfc2217Session::Greeting() {
  return {kIac, kDo, kOptBinary,  kIac, kWill, kOptBinary,
          kIac, kDo, kOptComPort, kIac, kWill, kOptSga};
}

void Rfc2217Session::Subnegotiation(std::vector<uint8_t>& reply) {
  if (sub_.size() < 2 || sub_[0] != kOptComPort) return;
  const uint8_t command = sub_[1];
  std::vector<uint8_t> value(sub_.begin() + 2, sub_.end());
  switch (command) {
    case 0:  // SIGNATURE
      value.assign({'b', 'o', 'a', 'r', 'd', 's', 'i', 'm'});
      break;
    case 1:
      if (value.size() == 4) {
        const uint32_t v = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                           (uint32_t{value[2]} << 8) | value[3];
        if (v != 0) asked_.baud = v;
      }
      break;
    case 2:
      if (!value.empty() && value[0] != 0) asked_.data_size = value[0];
      break;
    case 3:
      if (!value.empty() && value[0] != 0) asked_.parity = value[0];
      break;
    case 4:
      if (!value.empty() && value[0] != 0) asked_.stop_size = value[0];
      break;
    case 5:
      if (!value.empty()) {
        const uint8_t v = value[0];
        if (v >= 1 && v <= 3) asked_.flow = v;
        if (v == 8 || v == 9) asked_.dtr = v;
        if (v == 11 || v == 12) asked_.rts = v;
      }
      break;
    default:
      break;  // masks, purge, flow suspend: answered as asked
  }
  if (command >= 100) return;
  reply.insert(reply.end(), {kIac, kSb, kOptComPort, static_cast<uint8_t>(command + 100)});
  for (uint8_t b : value) {
    reply.push_back(b);
    if (b == kIac) reply.push_back(kIac);
  }
  reply.insert(reply.end(), {kIac, kSe});
}

void Rfc2217Session::Take(const uint8_t* bytes, size_t n, std::vector<uint8_t>& data,
                          std::vector<uint8_t>& reply) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    switch (in_) {
      case In::Data:
        if (b == kIac)
          in_ = In::Iac;
        else
          data.push_back(b);
        break;
      case In::Iac:
        if (b == kIac) {
          data.push_back(kIac);
          in_ = In::Data;
        } else if (b == kSb) {
          sub_.clear();
          in_ = In::Sub;
        } else if (b >= kWill) {
          verb_ = b;
          in_ = In::Verb;
        } else {
          in_ = In::Data;
        }
        break;
      case In::Verb:
        // Requests already made by the greeting need no answer; others are declined.
        if (verb_ == kWill && b != kOptBinary && b != kOptComPort)
          reply.insert(reply.end(), {kIac, kDont, b});
        if (verb_ == kDo && b != kOptBinary && b != kOptSga)
          reply.insert(reply.end(), {kIac, kWont, b});
        in_ = In::Data;
        break;
      case In::Sub:
        if (b == kIac)
          in_ = In::SubIac;
        else if (sub_.size() < 64)
          sub_.push_back(b);
        break;
      case In::SubIac:
        if (b == kSe) {
          Subnegotiation(reply);
          in_ = In::Data;
        } else {
          if (sub_.size() < 64) sub_.push_back(b);
          in_ = In::Sub;
        }
        break;
    }
  }
}

bool NetLine::Listen(const std::string& address, bool rfc2217) {
  rfc2217_ = rfc2217;
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find("]:");
    if (close != std::string::npos) {
      host = address.substr(1, close - 1);
      port = address.substr(close + 2);
    }
  } else if (const size_t colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || port.empty() ||
      (host.find(':') != std::string::npos && address.front() != '[')) {
    std::fprintf(stderr, "boardsim: --listen wants HOST:PORT or [IPv6]:PORT, not %s\n",
                 PrintableUtf8(address).c_str());
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (const int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); r != 0) {
    std::fprintf(stderr, "boardsim: cannot listen on %s: %s\n", PrintableUtf8(address).c_str(),
                 gai_strerror(r));
    return false;
  }
  int error = 0;
  for (addrinfo* ai = list; ai != nullptr && listen_ < 0; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 4) == 0) {
      listen_ = fd;
    } else {
      error = errno;
      close(fd);
    }
  }
  freeaddrinfo(list);
  if (listen_ < 0) {
    std::fprintf(stderr, "boardsim: cannot listen on %s: %s\n", PrintableUtf8(address).c_str(),
                 std::strerror(error));
    return false;
  }
  address_ = address;
  return true;
}

bool NetLine::Accept() {
  const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return errno == EINTR || errno == EAGAIN || errno == ECONNABORTED;
  client_ = c;
  settings_shown_ = false;
  session_ = Rfc2217Session{};
  if (rfc2217_) {
    const std::vector<uint8_t> hello = Rfc2217Session::Greeting();
    (void)send(client_, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  return true;
}

bool NetLine::Read(std::vector<uint8_t>& data) {
  uint8_t buffer[512];
  const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  if (!rfc2217_) {
    data.insert(data.end(), buffer, buffer + n);
    return true;
  }
  std::vector<uint8_t> reply;
  session_.Take(buffer, static_cast<size_t>(n), data, reply);
  if (!reply.empty()) (void)send(client_, reply.data(), reply.size(), MSG_NOSIGNAL);
  return true;
}

std::optional<AskedSettings> NetLine::TakeNewSettings() {
  if (settings_shown_ || !session_.asked().any()) return std::nullopt;
  settings_shown_ = true;
  return session_.asked();
}

bool NetLine::Take(short, std::vector<uint8_t>& bytes, std::string& failure) {
  if (!connected()) {
    if (Accept()) return true;
    failure = "accepting on " + Shown(address_) + " failed: " + std::strerror(errno);
    return false;
  }
  const size_t before = bytes.size();
  const bool alive = Read(bytes);
  if (bytes.size() > before || !alive) {
    if (const std::optional<AskedSettings> asked = TakeNewSettings()) {
      last_asked_ = asked;
      note_ = "line        " + asked->Text();
    }
  }
  if (!alive) DropClient();
  return true;
}

std::string NetLine::TakeNote() {
  std::string note;
  note.swap(note_);
  return note;
}

void NetLine::DropClient() {
  if (client_ >= 0) close(client_);
  client_ = -1;
}

void NetLine::Close() {
  DropClient();
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
}

}  // namespace rb::sim
