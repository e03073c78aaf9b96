// The board agent's logic: what a branch's board is owed from the chain's messages, and
// which frame goes to it next. The agent holds the latest value of every row and what the
// board last got; a row whose frame failed, or that changed while the board was away, is
// owed and gets its latest value only. Plain messages (commands, speed, clock) go out while
// they are fresh and are never replayed. The message display's text is uploaded once per
// change: what was last uploaded is kept in the agent's state folder, so neither a
// reconnect nor a restart uploads it again. A row that arrives during an upload goes out
// between two blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boardlink/boardlink.h"
#include "chain/payload.h"

namespace rb {

// The agent's board: one whole frame at a time, with its kind and number, and its pause.
class BoardLine {
 public:
  virtual ~BoardLine() = default;
  // Sends the frame and waits its pause (ms); the failure, or empty when it went.
  virtual std::optional<LinkFailure> Send(const LineFrame& frame, uint16_t pause_ms) = 0;
  // An upload holds the message display from its first block to its end.
  virtual std::optional<LinkFailure> BeginMessage() { return std::nullopt; }
  virtual void EndMessage() {}
};

// A failed frame is tried again after this long.
inline constexpr std::chrono::milliseconds kAgentRetry{2000};
// Plain messages waiting for the board beyond this many: the oldest goes.
inline constexpr size_t kMaxWaitingPlain = 32;

struct AgentOptions {
  std::string prefix;     // the chain's topics
  std::string name;       // the agent's own status topic: PREFIX/status/NAME
  std::string state_dir;  // where what was last uploaded is kept; empty: nowhere
};

class Agent {
 public:
  // wall_ms: the time of day, ms since 1970, for the plain messages' freshness; log: one
  // line for the journal, without the program's name.
  Agent(AgentOptions options, std::function<int64_t()> wall_ms,
        std::function<void(const std::string&)> log);

  // The topics to subscribe to.
  std::vector<std::string> Subscriptions() const;
  std::string StatusTopic() const;
  // Reads what was last uploaded from the state folder.
  void LoadState();

  // One message from the broker: checked, then taken or logged and dropped. `retained`:
  // it came from the broker's store (a retained message), not as it was published.
  void OnMessage(std::string_view topic, std::string_view payload, bool retained);

  // Whether a frame is waiting to go now (`now` on the monotonic clock).
  bool HasWork(std::chrono::nanoseconds now) const;
  // When a frame that failed may be tried again; empty when none waits for that.
  std::optional<std::chrono::nanoseconds> RetryAt() const;
  // Sends the next frame: a fresh plain message first, then an owed row, then the next
  // block of an upload.
  void Step(BoardLine& line, std::chrono::nanoseconds now);

  StatusPayload Status() const;
  unsigned OwedRows() const;
  // The upload the board still owes: not yet begun or in the middle.
  bool UploadOwed() const;

 private:
  struct RowValue {
    std::string buy;
    std::string sell;
    bool operator==(const RowValue&) const = default;
  };
  struct Plain {
    TopicKind kind = TopicKind::Command;
    LineFrame frame{};  // Command and Speed; the clock is built when sent
    int64_t at_ms = 0;
    std::string what;
  };

  void Drop(std::string_view topic, std::string_view payload, const std::string& why);
  void TakePlain(Plain plain);
  bool Sent(const std::optional<LinkFailure>& failure, std::chrono::nanoseconds now);
  void StepUpload(BoardLine& line, std::chrono::nanoseconds now);
  void SaveUploaded();

  AgentOptions options_;
  std::function<int64_t()> wall_ms_;
  std::function<void(const std::string&)> log_;

  std::map<uint8_t, RowValue> wanted_;    // the latest value of every row
  std::map<uint8_t, RowValue> on_board_;  // what the board last got
  std::deque<Plain> plain_;
  std::optional<std::string> wanted_message_;
  std::optional<std::string> uploaded_message_;
  // The upload going on: its bytes, its frames and the next one.
  std::optional<std::string> upload_bytes_;
  std::vector<LineFrame> upload_frames_;
  size_t upload_next_ = 0;
  bool holding_message_ = false;

  std::optional<std::chrono::nanoseconds> retry_at_;
  std::string failure_;
  int64_t last_frame_ms_ = 0;
};

// A failure for the status and the log: "COM1 /dev/ttyUSB0: send: Input/output error".
std::string FailureText(const LinkFailure& failure);
// The frames of an upload with their kinds and block numbers.
std::vector<LineFrame> UploadLineFrames(std::string_view bytes);

}  // namespace rb
