// A port's serial-server URL: any text is refused with words or taken apart into a kind, a
// host of name characters (or an IPv6 address) and a port 1..65535 that build the same URL
// back; nothing is looked up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/server_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const rb::ParsedServerName p = rb::ParseServerName(name);
  if (!p.address) {
    FUZZ_CHECK(!p.problem.empty(), "refused without a reason");
    return 0;
  }
  FUZZ_CHECK(p.problem.empty(), "taken with a problem: %s", p.problem.c_str());
  const rb::ServerAddress& a = *p.address;
  FUZZ_CHECK(a.port >= 1, "port 0 taken");
  FUZZ_CHECK(!a.host.empty(), "an empty host taken");
  const bool v6 = a.host.find(':') != std::string::npos;
  for (char c : a.host) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '.' || c == '_' || (v6 && c == ':');
    FUZZ_CHECK(ok, "host character %d taken", static_cast<int>(static_cast<unsigned char>(c)));
  }
  // The parts build a URL that reads back the same.
  const std::string again =
      std::string(a.kind == rb::ServerAddress::Kind::Raw ? "socket" : "rfc2217") + "://" +
      (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
  const rb::ParsedServerName q = rb::ParseServerName(again);
  FUZZ_CHECK(q.address && q.address->host == a.host && q.address->port == a.port &&
                 q.address->kind == a.kind,
             "%s does not read back", again.c_str());
  return 0;
}
