// The messages of a chain of offices on an MQTT broker: the topics under the chain's
// prefix and their payloads, versioned UTF-8 text of one fixed form (docs/CHAIN.md), with
// a strict reading of each. The frames a message stands for are built by the board link's
// own encoders (RowFrameOf ...); nothing here touches a line or a broker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "boardlink/boardlink.h"

namespace rb {

// The first word of every payload: the form and its version.
inline constexpr std::string_view kPayloadVersion = "rateboard/1";
// No payload of this form is longer (a full message upload, escaped, fits).
inline constexpr size_t kMaxPayloadBytes = 4096;
// A rate text as a payload carries it: at most this many characters of "0".."9", "-",
// ".", "," and the space (the editor's texts are seven: six value characters and the mark).
inline constexpr size_t kMaxRateTextBytes = 32;
// The message display takes this many bytes (127 blocks of eight).
inline constexpr size_t kMaxMessageBytes = 1016;
// The longest prefix a chain may use, and the longest agent name.
inline constexpr size_t kMaxPrefixBytes = 200;
inline constexpr size_t kMaxAgentNameBytes = 64;
// A plain message (command, speed, clock) older than this when it arrives, or stamped this
// far in the future, is dropped: a board test never runs late.
inline constexpr int64_t kPlainMessageLifeMs = 10'000;

// The topics under PREFIX.
enum class TopicKind {
  Row,      // PREFIX/row/NN, retained: the rates of board row NN (1..32)
  Message,  // PREFIX/message, retained: the text of the message display
  Command,  // PREFIX/command, plain: a board command (test, maker's data, cursor)
  Speed,    // PREFIX/speed, plain: the speed of the message display
  Clock,    // PREFIX/clock, plain: set the board's clock from the agent's own
  Editor,   // PREFIX/editor, retained: the one editor's claim, "offline" as its last will
  Status,   // PREFIX/status/NAME, retained: an agent's status, "offline" as its last will
};
struct Topic {
  TopicKind kind = TopicKind::Row;
  uint8_t row = 0;    // Row: 1..32
  std::string agent;  // Status: the agent's name
};
// The board rows a row topic may name: the board's row addresses 1..32.
inline constexpr uint8_t kFirstChainRow = 1;
inline constexpr uint8_t kLastChainRow = 32;
// The commands the command topic carries: the board tests, the maker's data, the cursor off
// and the point and no-rate switches.
bool IsChainCommand(int command);

std::string TopicName(std::string_view prefix, const Topic& topic);
// A prefix a chain may use: 1..kMaxPrefixBytes of printable ASCII without "+", "#" and
// spaces, levels separated by single "/", none empty.
bool IsValidPrefix(std::string_view prefix);
// An agent name: 1..kMaxAgentNameBytes of letters, digits, "-", "_" and ".".
bool IsValidAgentName(std::string_view name);
// The topic under the prefix, or empty with `why` telling what is wrong with it.
std::optional<Topic> ParseTopic(std::string_view prefix, std::string_view topic, std::string& why);

// The payloads.
struct RowPayload {
  uint8_t row = 1;
  std::string buy;  // the rate texts as the editor holds them, marks included
  std::string sell;
};
struct MessagePayload {
  std::string bytes;  // the file's bytes, as they go to the board
};
struct CommandPayload {
  uint8_t command = 0;
  int64_t at_ms = 0;  // when it was published, ms since 1970 (UTC)
};
struct SpeedPayload {
  uint8_t first = 0;
  uint8_t second = 0;
  int64_t at_ms = 0;
};
struct ClockPayload {
  int64_t at_ms = 0;
};
struct EditorPayload {
  bool online = false;
  std::string who;  // the editor's host and program, for the refusal of a second one
};
struct StatusPayload {
  bool online = false;
  unsigned owed = 0;          // rows not yet on the board
  int64_t last_frame_ms = 0;  // the last frame the board got, ms since 1970; 0: none yet
  std::string failure;        // the last failure, empty when the frames go through
};

std::string EncodeRow(const RowPayload& p);
std::string EncodeMessage(const MessagePayload& p);
std::string EncodeCommand(const CommandPayload& p);
std::string EncodeSpeed(const SpeedPayload& p);
std::string EncodeClock(const ClockPayload& p);
std::string EncodeEditor(const EditorPayload& p);
std::string EncodeStatus(const StatusPayload& p);

// Strict readings: the whole payload in its one form, or empty with `why` set. A row's
// number must be the one its topic names (DecodeRow checks it against `row`).
std::optional<RowPayload> DecodeRow(std::string_view payload, uint8_t row, std::string& why);
std::optional<MessagePayload> DecodeMessage(std::string_view payload, std::string& why);
std::optional<CommandPayload> DecodeCommand(std::string_view payload, std::string& why);
std::optional<SpeedPayload> DecodeSpeed(std::string_view payload, std::string& why);
std::optional<ClockPayload> DecodeClock(std::string_view payload, std::string& why);
std::optional<EditorPayload> DecodeEditor(std::string_view payload, std::string& why);
std::optional<StatusPayload> DecodeStatus(std::string_view payload, std::string& why);

// Whether a plain message stamped at `at_ms` may still go to the board at `now_ms`.
bool IsFresh(int64_t at_ms, int64_t now_ms);

// The frames, through the board link's encoders; each checked again to hold only what the
// board takes (known digit codes in a row frame).
BoardFrame FrameOf(const RowPayload& p);
BoardFrame FrameOf(const CommandPayload& p);
BoardFrame FrameOf(const SpeedPayload& p);
bool IsKnownDigitCode(uint8_t code);
bool RowFrameIsSound(const BoardFrame& frame);

// A payload or failure text for a log line: printable ASCII as it is, every other byte as
// \xNN, cut at `limit` bytes with "..." after it.
std::string LoggableText(std::string_view bytes, size_t limit = 120);

}  // namespace rb
