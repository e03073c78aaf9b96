// A serial server's port name: the URL (socket://HOST:PORT, rfc2217://HOST:PORT), checked
// completely without any lookup, and the addresses it resolves to, each with the key that
// the server's lock files are named by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_socket.h"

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

// One address to dial.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
  // The server's name in lock files: the address and port ("192.0.2.7-2001",
  // "2001_db8__7-2001"); every loopback address (127.0.0.0/8, ::1, ::ffff:127.x) is one host,
  // "loopback-2001". An IPv4 address mapped into IPv6 is the IPv4 address.
  std::string key;
};

// The key of an address and port (see Endpoint::key).
std::string EndpointKey(const sockaddr* address, uint16_t port);

struct Resolved {
  std::vector<Endpoint> endpoints;  // in the resolver's order; empty on failure
  int error = 0;                    // errno-style: ENXIO for an unknown host
  std::string problem;              // "host tablica.example unknown: ..."
};
// Looks the host up (a numeric address needs no lookup).
Resolved Resolve(const ServerAddress& address);

// The addresses of one lookup that share the first one's key, in order: the server the
// frame takes the locks for and dials, whichever of them answers.
std::vector<Endpoint> SameServer(const std::vector<Endpoint>& endpoints);

}  // namespace rb
