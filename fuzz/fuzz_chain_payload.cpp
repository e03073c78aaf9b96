// The chain's payloads from anywhere on the broker: every strict reading either refuses
// with a reason or gives a value that writes back to a payload read the same; a row read
// gives a frame of known digit codes; the agent takes any topic and payload without sending
// what it refused, and its log lines hold no control byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "boardlink/boardlink.h"
#include "chain/agent.h"
#include "chain/payload.h"
#include "check.h"
#include "console/clock.h"

namespace {

constexpr int64_t kNow = 1'766'656'200'000;

class CountingLine : public rb::BoardLine {
 public:
  std::optional<rb::LinkFailure> Send(const rb::LineFrame& frame, uint16_t /*pause*/) override {
    if (frame.kind == rb::FrameKind::Row) {
      FUZZ_CHECK(rb::RowFrameIsSound(frame.bytes), "an unsound row frame went to the board");
    }
    ++sent;
    return std::nullopt;
  }
  size_t sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 6000) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the topic and whether the broker kept it.
  const uint8_t pick = size ? data[0] : 0;
  const std::string_view payload = size ? input.substr(1) : input;
  std::string why;

  if (const auto row = rb::DecodeRow(payload, static_cast<uint8_t>(pick % 40), why)) {
    FUZZ_CHECK(rb::EncodeRow(*row) == payload, "a row read back differs");
    FUZZ_CHECK(rb::RowFrameIsSound(rb::FrameOf(*row)), "a row gives unknown digit codes");
  } else {
    FUZZ_CHECK(!why.empty(), "a refused row without a reason");
  }
  why.clear();
  if (const auto message = rb::DecodeMessage(payload, why)) {
    FUZZ_CHECK(message->bytes.size() <= rb::kMaxMessageBytes, "a message too long");
    const auto again = rb::DecodeMessage(rb::EncodeMessage(*message), why);
    FUZZ_CHECK(again && again->bytes == message->bytes, "a message read back differs");
  }
  if (const auto c = rb::DecodeCommand(payload, why)) {
    FUZZ_CHECK(rb::IsChainCommand(c->command), "a command outside the chain's");
    FUZZ_CHECK(rb::EncodeCommand(*c) == payload, "a command read back differs");
  }
  if (const auto s = rb::DecodeStatus(payload, why)) {
    const auto again = rb::DecodeStatus(rb::EncodeStatus(*s), why);
    FUZZ_CHECK(again && again->failure == s->failure && again->owed == s->owed,
               "a status read back differs");
  }

  static rb::FakeClock clock;
  const rb::ClockInstaller clock_in(clock);
  static const char* const kTopics[] = {"r/row/01", "r/row/24", "r/message", "r/command",
                                        "r/speed",  "r/clock",  "r/editor",  "r/row/99"};
  bool clean = true;
  rb::Agent agent(
      rb::AgentOptions{"r", "a", ""}, [] { return kNow; },
      [&clean](const std::string& line) {
        for (const char ch : line) {
          if (static_cast<uint8_t>(ch) < 0x20 || ch == 0x7F) clean = false;
        }
      });
  agent.OnMessage(kTopics[pick % 8], payload, (pick & 0x80) != 0);
  FUZZ_CHECK(clean, "a log line with a control byte");
  CountingLine line;
  for (int i = 0; i < 200 && agent.HasWork(clock.Now()); ++i) agent.Step(line, clock.Now());
  return 0;
}
