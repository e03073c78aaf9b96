/*
 * Turns a server URL into an address, and the address into socket endpoints that can be connected
 * to. ParseServerName judges the text alone; Resolve then asks the system resolver and labels each
 * endpoint through EndpointKey. SameServer compares those labels to keep the endpoints that share
 * the first one's. Failures come back as text in the result's problem field.
 */
#include "platform/server_url.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rb {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr size_t kMaxHostName = 253;

bool HostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool IsServerName(std::string_view name) {
  return name.find("://") != std::string_view::npos;
}

ParsedServerName ParseServerName(std::string_view name) {
  ParsedServerName out;
  // The address is assigned only after the last check, so a refusal never carries a half-filled
  // one.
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
    // For "[::1]:4000" the bracket closes at 4, so host is "::1" and the rest ":4000". The checks
    // below cover characters, a colon and length, not full IPv6 syntax; "%" is not among the
    // characters, so a scope suffix is refused.
    host = rest.substr(1, close - 1);
    if (host.empty()) return refuse("no host");
    // An IPv6 address has a colon, and no more than 45 characters (with an IPv4 tail).
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos ||
        host.find(':') == std::string_view::npos || host.size() > 45)
      return refuse("not an IPv6 address in brackets");
    const std::string_view after = rest.substr(close + 1);
    if (after.empty() || after.front() != ':') return refuse("no port after the host (HOST:PORT)");
    port = after.substr(1);
  } else {
    // Splitting at the last colon makes "::1:4000" give the host "::1", whose remaining colons
    // then lead to the hint about brackets.
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return refuse("no port after the host (HOST:PORT)");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty()) return refuse("no host before the port");
    if (host.find(':') != std::string_view::npos)
      return refuse("an IPv6 address goes in brackets: [::1]:PORT");
    if (!std::all_of(host.begin(), host.end(), HostNameChar)) return refuse("not a host name");
    // No name the resolver could look up is longer (RFC 1035): refused here, not sent out.
    if (host.size() > kMaxHostName)
      return refuse("host name longer than " + std::to_string(kMaxHostName) + " characters");
  }
  if (port.empty()) return refuse("no port after the host (HOST:PORT)");
  // Digits only, since strtol would also take a sign or leading blanks; at most five, so the value
  // cannot exceed 99999 and strtol cannot overflow.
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

std::string EndpointKey(const sockaddr* address, uint16_t port) {
  const std::string tail = "-" + std::to_string(port);
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127) return "loopback" + tail;
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text + tail;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return "loopback" + tail;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
      return EndpointKey(reinterpret_cast<const sockaddr*>(&v4), port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    std::string key = text;
    // With the scope below, fe80::1 on interface 2 at port 4000 becomes "fe80__1%2-4000".
    std::replace(key.begin(), key.end(), ':', '_');
    // A link-local address is one host per interface.
    if (in6->sin6_scope_id != 0) key += "%" + std::to_string(in6->sin6_scope_id);
    return key + tail;
  }
  return "unknown" + tail;
}

Resolved Resolve(const ServerAddress& address) {
  Resolved out;
  net::Start();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(address.port);
  const int r = getaddrinfo(address.host.c_str(), service.c_str(), &hints, &list);
  if (r != 0) {
#ifdef EAI_SYSTEM
    if (r == EAI_SYSTEM) {
      out.error = errno != 0 ? errno : EIO;
      out.problem = "looking up " + address.host;
      return out;
    }
#endif
    const bool unknown = r == EAI_NONAME || r == EAI_NODATA;
    // Resolver codes are not errno values, so one errno stands for them and the text keeps the
    // detail.
    out.error = ENXIO;
    out.problem = "host " + address.host + (unknown ? " unknown: " : " cannot be looked up: ") +
                  gai_strerror(r);
    return out;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint e;
    // The address is copied, so the endpoint outlives freeaddrinfo; the length test above bounds
    // the copy.
    std::memcpy(&e.address, ai->ai_addr, ai->ai_addrlen);
    e.length = ai->ai_addrlen;
    e.family = ai->ai_family;
    e.key = EndpointKey(ai->ai_addr, address.port);
    out.endpoints.push_back(e);
  }
  freeaddrinfo(list);
  if (out.endpoints.empty()) {
    out.error = ENXIO;
    out.problem = "host " + address.host + " has no IPv4 or IPv6 address";
  }
  return out;
}

std::vector<Endpoint> SameServer(const std::vector<Endpoint>& endpoints) {
  std::vector<Endpoint> out;
  for (const Endpoint& e : endpoints) {
    // Order is kept, and front() is not reached for an empty list.
    if (e.key == endpoints.front().key) out.push_back(e);
  }
  return out;
}

}  // namespace rb
