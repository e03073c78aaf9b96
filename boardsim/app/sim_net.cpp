/*
 * Plays the serial server in front of the board: a listening TCP socket with one client at a time,
 * whose bytes go on raw or, with RFC 2217, freed of their Telnet commands. Listen has to succeed
 * first; then Take accepts a client or reads from the one it has, and TakeSecond turns a further
 * one away. Take has no clock, so it only marks that something was heard, and Idle turns the mark
 * into a time that WakeAtMs builds on. Remarks for the log queue up in notes_ until TakeNote
 * fetches them.
 */
#include "boardsim/sim_net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/text.h"

namespace rb::sim {

using namespace rb::telnet;

// Settings the client has not asked for show as "?". With only 1200 baud, 8 data bits and parity 1
// asked, the text is "1200 baud, 8 data bits, no parity, ?, ?, DTR ?, RTS ?".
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
    // The codes are RFC 2217's and not a count of bits: 3 means one and a half.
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

// Take leaves the client's agreement to these options unanswered, so a change to this list needs
// the same change in its Verb case.
std::vector<uint8_t> Rfc2217Session::Greeting() {
  return {kIac, kDo, kOptBinary,  kIac, kWill, kOptBinary,
          kIac, kDo, kOptComPort, kIac, kWill, kOptSga};
}

// sub_ holds the option, the command and then the value. The answer repeats the value under the
// command's server code; only the signature is replaced by this program's own.
void Rfc2217Session::Subnegotiation(std::vector<uint8_t>& reply) {
  if (sub_.size() < 2 || sub_[0] != kOptComPort) return;
  const uint8_t command = sub_[1];
  std::vector<uint8_t> value(sub_.begin() + 2, sub_.end());
  switch (command) {
    case kSignature:
      value.assign({'b', 'o', 'a', 'r', 'd', 's', 'i', 'm'});
      break;
    case kSetBaudrate:
      // The rate comes in four bytes, highest first: 00 00 04 B0 is 4 * 256 + 176 = 1200. The
      // casts come before the shifts, as a byte from 0x80 up shifted by 24 would not fit an int.
      if (value.size() == 4) {
        const uint32_t v = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                           (uint32_t{value[2]} << 8) | value[3];
        if (v != 0) asked_.baud = v;
      }
      break;
    case kSetDatasize:
      // In RFC 2217 a zero asks for the present value, so it must not overwrite a setting asked
      // for earlier.
      if (!value.empty() && value[0] != 0) asked_.data_size = value[0];
      break;
    case kSetParity:
      if (!value.empty() && value[0] != 0) asked_.parity = value[0];
      break;
    case kSetStopsize:
      if (!value.empty() && value[0] != 0) asked_.stop_size = value[0];
      break;
    case kSetControl:
      if (!value.empty()) {
        const uint8_t v = value[0];
        // One command carries flow control, DTR and RTS, told apart by the value alone; each is
        // kept by itself, so switching DTR leaves the flow control as it was.
        if (v >= 1 && v <= 3) asked_.flow = v;
        if (v == kDtrOn || v == kDtrOff) asked_.dtr = v;
        if (v == kRtsOn || v == kRtsOff) asked_.rts = v;
      }
      break;
    default:
      break;  // masks, purge, flow suspend: answered as asked
  }
  // Codes from kServerOffset up are those a server answers with, so they get no answer themselves.
  if (command >= kServerOffset) return;
  const std::vector<uint8_t> answer =
      ComPortSub(static_cast<uint8_t>(command + kServerOffset), value);
  reply.insert(reply.end(), answer.begin(), answer.end());
}

// Appends to both vectors and clears neither. The decoder lives in the session, not in this call,
// so its state carries over from one read to the next.
void Rfc2217Session::Take(const uint8_t* bytes, size_t n, std::vector<uint8_t>& data,
                          std::vector<uint8_t>& reply) {
  for (size_t i = 0; i < n; ++i) {
    Event e = decoder_.Take(bytes[i]);
    switch (e.kind) {
      case Event::Kind::Data:
        data.push_back(e.byte);
        break;
      case Event::Kind::Verb:
        // Requests already made by the greeting need no answer; others are declined.
        if (e.verb == kWill && e.byte != kOptBinary && e.byte != kOptComPort)
          reply.insert(reply.end(), {kIac, kDont, e.byte});
        // Only WILL and DO are ever answered. A refusal that drew another refusal could go back
        // and forth without end.
        if (e.verb == kDo && e.byte != kOptBinary && e.byte != kOptSga)
          reply.insert(reply.end(), {kIac, kWont, e.byte});
        break;
      case Event::Kind::Sub:
        sub_.swap(e.sub);
        Subnegotiation(reply);
        break;
      case Event::Kind::None:
        break;
    }
  }
}

// False comes after a message on standard error. The address loop runs only while listen_ is
// negative, so no earlier listener may be open.
bool NetLine::Listen(const std::string& address, bool rfc2217, long idle_limit_ms) {
  rfc2217_ = rfc2217;
  idle_limit_ms_ = idle_limit_ms;
  std::string host, port;
  // An IPv6 address has colons of its own, so the port starts after "]:". "[::1]:4000" gives "::1"
  // and "4000"; without "]:" both stay empty and are refused below.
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
  // The port in digits, up to 65535 (0: one the kernel picks, as the tests do): the resolver
  // would take 65536 as 0 and listen on a port nobody named, while the log said 65536.
  const bool port_ok = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string::npos &&
                       std::stol(port) <= 65535;
  // An empty host is tested first, so front() is not reached with an empty address. A bare
  // "::1:4000" is refused, as its last colon could belong to the address.
  if (host.empty() || !port_ok || (host.find(':') != std::string::npos && address.front() != '[')) {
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
  // A name may stand for several addresses: the first that can be bound wins, and error keeps the
  // reason of the last that failed.
  for (addrinfo* ai = list; ai != nullptr && listen_ < 0; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int one = 1;
    // Lets a restarted simulator bind its port while connections of the run before are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 4) == 0) {
      listen_ = fd;
    } else {
      // Saved before close, which may change errno.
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

// True also when the caller went away or a signal came in between: client_ is then still negative
// and the listener goes on. Call it only without a client, or the old descriptor would be lost.
bool NetLine::Accept() {
  const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return errno == EINTR || errno == EAGAIN || errno == ECONNABORTED;
  client_ = c;
  // Makes the next Idle start the count afresh; with the time of the client before, a new one
  // could be dropped at once.
  heard_ = true;
  timed_ = false;
  settings_shown_ = false;
  // Half a command or settings from the client before must not reach this one.
  session_ = Rfc2217Session{};
  if (rfc2217_) {
    const std::vector<uint8_t> hello = Rfc2217Session::Greeting();
    (void)send(client_, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  return true;
}

// One recv for each call, appended to data. False means that the connection has ended, by the
// client or by an error. True can leave data as it was, when only Telnet commands came.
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

// Gives the settings once for each connection; what the client asks for later changes the session
// but makes no second note.
std::optional<AskedSettings> NetLine::TakeNewSettings() {
  if (settings_shown_ || !session_.asked().any()) return std::nullopt;
  settings_shown_ = true;
  return session_.asked();
}

bool NetLine::Take(short, std::vector<uint8_t>& bytes, std::string& failure) {
  if (!connected()) {
    if (Accept()) return true;
    // Shown puts errno back, so strerror still tells of the failed accept.
    failure = "accepting on " + Shown(address_) + " failed: " + std::strerror(errno);
    return false;
  }
  const size_t before = bytes.size();
  const bool alive = Read(bytes);
  heard_ = true;
  // The note waits for the first byte meant for the board, or the end of the connection, so
  // settings sent in several commands come out as one line.
  if (bytes.size() > before || !alive) {
    if (const std::optional<AskedSettings> asked = TakeNewSettings()) {
      last_asked_ = asked;
      notes_.push_back("line        " + asked->Text());
    }
  }
  // A client that leaves is no failure: the next Take accepts another.
  if (!alive) DropClient();
  return true;
}

std::string NetLine::TakeNote() {
  if (notes_.empty()) return {};
  std::string note = std::move(notes_.front());
  notes_.erase(notes_.begin());
  return note;
}

// One client at a time: the next is closed at once, before it can send anything that the
// board would only see once the first has gone.
void NetLine::TakeSecond(short) {
  // The client went in the same wait: the one waiting is the next client.
  if (client_ < 0) {
    Accept();
    return;
  }
  // Accepted only to be closed: left in the queue, it would keep the listening socket readable and
  // wake each wait at once.
  const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  // As ser2net says "Port already in use": a sender knows it was turned away, not cut off.
  static constexpr char kBusy[] = "busy: the board has another client\r\n";
  (void)send(c, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(c);
  notes_.push_back("client      turned away: the board is busy with another client");
}

// The moment at which Idle would drop the client, or -1 for none: heard at 10000 with a limit of
// 5000 gives 15000.
int64_t NetLine::WakeAtMs() const {
  if (client_ < 0 || idle_limit_ms_ <= 0 || !timed_) return -1;
  return last_heard_ms_ + idle_limit_ms_;
}

// The silence counts from the first Idle after a read. The comparison includes the limit itself,
// so a wake exactly at WakeAtMs is enough to drop the client.
void NetLine::Idle(int64_t now_ms) {
  if (client_ < 0) return;
  if (heard_ || !timed_) {
    last_heard_ms_ = now_ms;
    timed_ = true;
    heard_ = false;
    return;
  }
  if (idle_limit_ms_ > 0 && now_ms - last_heard_ms_ >= idle_limit_ms_) {
    DropClient();
    notes_.push_back("client      dropped: silent for " + std::to_string(idle_limit_ms_) + " ms");
  }
}

// The -1 makes a second call do nothing; the number could by then belong to another open file.
void NetLine::DropClient() {
  if (client_ >= 0) close(client_);
  client_ = -1;
}

// last_asked_ stays, as RunBoardSim prints it after closing.
void NetLine::Close() {
  DropClient();
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
}

}  // namespace rb::sim
