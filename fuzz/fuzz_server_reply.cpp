// What a serial server may send back on an RFC 2217 connection: the client's codec reads any
// bytes, whole or split anywhere, to the same state; its answers are whole Telnet commands
// (IAC, a verb, an option) of a fixed small size per request; what it reports holds together.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "platform/telnet.h"

namespace {

using rb::telnet::ComPortClient;

struct State {
  bool accepted, refused, confirmed, reports;
  std::string wrong, refusal;
  std::vector<uint8_t> reply;
  size_t ignored;
  bool operator==(const State&) const = default;
};

State Read(const uint8_t* data, size_t size, size_t split) {
  ComPortClient c;
  c.ExpectLineState();
  std::vector<uint8_t> reply;
  c.Take(data, split, reply);
  c.Take(data + split, size - split, reply);
  return {c.Accepted(), c.Refused(), c.Confirmed(), c.ReportsLineState(),
          c.Wrong(),    c.Refusal(), reply,         c.Ignored()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const State whole = Read(data, size, size);
  const State split = Read(data, size, size / 2);
  FUZZ_CHECK(whole == split, "a reply split in two read differently");
  // Every answer is IAC, one of the four verbs, an option: three bytes.
  FUZZ_CHECK(whole.reply.size() % 3 == 0, "an answer of %zu bytes", whole.reply.size());
  for (size_t i = 0; i < whole.reply.size(); i += 3) {
    FUZZ_CHECK(whole.reply[i] == rb::telnet::kIac, "an answer not starting with IAC");
    FUZZ_CHECK(whole.reply[i + 1] >= rb::telnet::kWill, "an answer that is no verb");
  }
  // At most one answer per three bytes received.
  FUZZ_CHECK(whole.reply.size() <= size, "more answered than received");
  FUZZ_CHECK(whole.ignored <= size, "more ignored than received");
  FUZZ_CHECK(!whole.refused || !whole.refusal.empty(), "a refusal without its words");
  FUZZ_CHECK(whole.wrong.size() < 64, "an overlong wrong setting");
  return 0;
}
