// The board agent's logic on a recording board line: rows byte for byte, only the latest
// value of a row changed while the board was away, plain messages fresh or not at all, the
// upload once per change across a restart, a row between two blocks, malformed messages
// logged and not sent.
#include "chain/agent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "chain/payload.h"
#include "console/clock.h"
#include "tests/test_dir.h"

namespace rb {
namespace {

constexpr int64_t kNow = 1'766'656'200'000;

class RecordingLine : public BoardLine {
 public:
  std::optional<LinkFailure> Send(const LineFrame& frame, uint16_t pause_ms) override {
    if (failing) return LinkFailure{0, "/dev/ttyUSB0", 5, LinkStep::Send, ""};
    frames.push_back(frame.bytes);
    kinds.push_back(frame.kind);
    numbers.push_back(frame.number);
    pauses.push_back(pause_ms);
    return std::nullopt;
  }
  std::optional<LinkFailure> BeginMessage() override {
    ++messages_begun;
    return std::nullopt;
  }
  void EndMessage() override { ++messages_ended; }
  bool failing = false;
  std::vector<BoardFrame> frames;
  std::vector<FrameKind> kinds;
  std::vector<uint16_t> numbers;
  std::vector<uint16_t> pauses;
  int messages_begun = 0;
  int messages_ended = 0;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTestDir("agent"); }
  void TearDown() override { RemoveTestDir(dir_); }

  Agent Make() {
    return Agent(
        AgentOptions{"rates", "branch1", dir_}, [this] { return wall_ms_; },
        [this](const std::string& line) { log_.push_back(line); });
  }
  // Steps until the agent has nothing to send (at most n frames).
  void Drain(Agent& agent, int n = 400) {
    while (n-- > 0 && agent.HasWork(clock_.Now())) agent.Step(line_, clock_.Now());
  }
  static std::string Row(int row, const char* buy, const char* sell) {
    return EncodeRow(RowPayload{static_cast<uint8_t>(row), buy, sell});
  }
  static std::string RowTopic(int row) {
    Topic t;
    t.row = static_cast<uint8_t>(row);
    return TopicName("rates", t);
  }

  FakeClock clock_;
  ClockInstaller clock_in_{clock_};
  RecordingLine line_;
  int64_t wall_ms_ = kNow;
  std::vector<std::string> log_;
  std::string dir_;
};

TEST_F(AgentTest, RowsGoOutByteForByteAndOnlyTheLatestValueAfterAFailure) {
  Agent agent = Make();
  agent.OnMessage(RowTopic(14), Row(14, "  4.15 ", "  4.20."), true);
  agent.OnMessage(RowTopic(2), Row(2, "  1.00 ", "  1.10 "), true);
  Drain(agent);
  ASSERT_EQ(line_.frames.size(), 2u);
  EXPECT_EQ(line_.frames[0], RowFrameOf(2, "  1.00 ", "  1.10 "));
  EXPECT_EQ(line_.frames[1], (BoardFrame{13, 15, 15, 20, 1, 5, 15, 15, 20, 2, 16}));
  EXPECT_EQ(line_.pauses[1], RowPause);
  EXPECT_EQ(line_.kinds[1], FrameKind::Row);
  EXPECT_EQ(line_.numbers[1], 14);

  // The board goes away; row 14 changes three times meanwhile.
  line_.failing = true;
  agent.OnMessage(RowTopic(14), Row(14, "  4.16 ", "  4.21 "), false);
  agent.Step(line_, clock_.Now());
  EXPECT_EQ(agent.Status().failure, "COM1 /dev/ttyUSB0: send: Input/output error");
  EXPECT_FALSE(agent.HasWork(clock_.Now())) << "a failed frame waits before it is tried again";
  agent.OnMessage(RowTopic(14), Row(14, "  4.17 ", "  4.22 "), false);
  agent.OnMessage(RowTopic(14), Row(14, "  4.18 ", "  4.23 "), false);
  EXPECT_EQ(agent.OwedRows(), 1u);
  line_.failing = false;
  clock_.Advance(kAgentRetry);
  Drain(agent);
  ASSERT_EQ(line_.frames.size(), 3u);
  EXPECT_EQ(line_.frames[2], RowFrameOf(14, "  4.18 ", "  4.23 "));
  EXPECT_EQ(agent.OwedRows(), 0u);
  EXPECT_EQ(agent.Status().failure, "");
  EXPECT_EQ(agent.Status().last_frame_ms, kNow);

  // A reconnect delivers the same retained values again: nothing more for the board.
  agent.OnMessage(RowTopic(14), Row(14, "  4.18 ", "  4.23 "), true);
  EXPECT_FALSE(agent.HasWork(clock_.Now()));
}

TEST_F(AgentTest, PlainMessagesOnlyWhileFreshAndNeverFromTheStore) {
  Agent agent = Make();
  agent.OnMessage("rates/command", EncodeCommand({33, kNow}), true);  // kept by the broker
  agent.OnMessage("rates/command", EncodeCommand({33, kNow - 60'000}), false);
  agent.OnMessage("rates/command", EncodeCommand({33, kNow + 60'000}), false);
  EXPECT_FALSE(agent.HasWork(clock_.Now()));
  EXPECT_EQ(log_.size(), 3u);

  DateTime d;
  d.year = 2024;
  d.month = 12;
  d.day = 31;
  d.hour = 23;
  d.minute = 59;
  d.second = 7;
  clock_.SetDate(d);
  agent.OnMessage("rates/command", EncodeCommand({35, kNow - 1000}), false);
  agent.OnMessage("rates/clock", EncodeClock({kNow}), false);
  agent.OnMessage("rates/speed", EncodeSpeed({5, 20, kNow}), false);
  Drain(agent);
  ASSERT_EQ(line_.frames.size(), 3u);
  EXPECT_EQ(line_.frames[0], CommandFrameOf(35));
  EXPECT_EQ(line_.kinds[1], FrameKind::Clock);
  EXPECT_EQ(line_.frames[1], (BoardFrame{40, 0x07, 0x59, 0x23, 0x31, 0x12, 0x24, 0, 0, 0, 0}));
  EXPECT_EQ(line_.frames[2], SpeedFrameOf("5", "20"));

  // A command that waits for a board that is away grows stale and is never sent.
  line_.failing = true;
  agent.OnMessage("rates/command", EncodeCommand({33, kNow}), false);
  agent.Step(line_, clock_.Now());
  line_.failing = false;
  wall_ms_ += kPlainMessageLifeMs + 1;
  clock_.Advance(kAgentRetry);
  Drain(agent);
  EXPECT_EQ(line_.frames.size(), 3u);
}

TEST_F(AgentTest, UploadOncePerChangeAcrossARestartWithRowsBetweenBlocks) {
  const std::string text(40, 'K');  // five blocks and the end frame
  const std::string payload = EncodeMessage({text});
  {
    Agent agent = Make();
    agent.LoadState();
    agent.OnMessage("rates/message", payload, true);
    // Two blocks, then a row arrives: it goes before the third block.
    agent.Step(line_, clock_.Now());
    agent.Step(line_, clock_.Now());
    agent.OnMessage(RowTopic(3), Row(3, "  2.00 ", "  2.10 "), false);
    Drain(agent);
    const std::vector<BoardFrame> upload = TextUploadFrames(text);
    ASSERT_EQ(line_.frames.size(), upload.size() + 1);
    EXPECT_EQ(line_.frames[0], upload[0]);
    EXPECT_EQ(line_.frames[1], upload[1]);
    EXPECT_EQ(line_.frames[2], RowFrameOf(3, "  2.00 ", "  2.10 "));
    EXPECT_EQ(line_.frames.back(), upload.back());
    EXPECT_EQ(line_.pauses[0], TextBlockPause);
    EXPECT_EQ(line_.kinds[0], FrameKind::TextBlock);
    EXPECT_EQ(line_.numbers[1], 129);
    EXPECT_EQ(line_.kinds.back(), FrameKind::TextEnd);
    EXPECT_EQ(line_.numbers.back(), 133);
    EXPECT_EQ(line_.messages_begun, 1);
    EXPECT_EQ(line_.messages_ended, 1);
    // A reconnect hands the same retained text again.
    agent.OnMessage("rates/message", payload, true);
    EXPECT_FALSE(agent.HasWork(clock_.Now()));
  }
  line_.frames.clear();
  {
    Agent restarted = Make();
    restarted.LoadState();
    restarted.OnMessage("rates/message", payload, true);
    EXPECT_FALSE(restarted.HasWork(clock_.Now())) << "uploaded again after a restart";
    restarted.OnMessage("rates/message", EncodeMessage({"Nowy kurs"}), true);
    Drain(restarted);
    EXPECT_EQ(line_.frames.size(), TextUploadFrames("Nowy kurs").size());
  }
}

TEST_F(AgentTest, AnUploadCutByAFailureStartsAgainFromItsFirstBlock) {
  Agent agent = Make();
  const std::string text(24, 'A');
  agent.OnMessage("rates/message", EncodeMessage({text}), true);
  agent.Step(line_, clock_.Now());
  line_.failing = true;
  agent.Step(line_, clock_.Now());
  line_.failing = false;
  clock_.Advance(kAgentRetry);
  Drain(agent);
  const std::vector<BoardFrame> upload = TextUploadFrames(text);
  ASSERT_EQ(line_.frames.size(), 1 + upload.size());
  EXPECT_EQ(line_.frames[1], upload[0]);
  EXPECT_EQ(line_.messages_begun, 2);
  EXPECT_EQ(line_.messages_ended, 2);
}

TEST_F(AgentTest, MalformedMessagesAreLoggedAndNotSent) {
  Agent agent = Make();
  agent.OnMessage("rates/row/99", Row(1, "1", "2"), true);
  agent.OnMessage(RowTopic(5), Row(6, "1", "2"), true);
  agent.OnMessage(RowTopic(5), "rateboard/1 row 5 buy=\"\x1b[2J\" sell=\"2\"", true);
  agent.OnMessage("rates/command", "rateboard/1 command 33 at=x", false);
  agent.OnMessage("rates/message", "rateboard/1 message length=5 text=abc", true);
  agent.OnMessage("rates/editor", EncodeEditor({true, "x"}), true);
  agent.OnMessage("other/row/01", Row(1, "1", "2"), true);
  EXPECT_FALSE(agent.HasWork(clock_.Now()));
  ASSERT_EQ(log_.size(), 7u);
  for (const std::string& line : log_) {
    EXPECT_EQ(line.rfind("dropped a message on ", 0), 0u) << line;
    for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }
  EXPECT_NE(log_[2].find("\\x1B[2J"), std::string::npos) << log_[2];
  EXPECT_EQ(line_.frames.size(), 0u);
}

}  // namespace
}  // namespace rb
