// The board agent's logic: the owed rows, the fresh plain messages and the one upload per
// change, on an abstract board line.
#include "chain/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console/clock.h"

namespace rb {

namespace {

// Bytes of the last message uploaded in full, kept under the state directory. LoadState reads it
// back so that a restart does not upload the same text again.
constexpr const char* kUploadedFile = "message.uploaded";

// write may take only part of the bytes, so the loop drops what went and offers the rest. An
// interrupted write is tried again; any other error gives false and leaves errno for the caller's
// message.
bool WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

const char* StepName(LinkStep step) {
  switch (step) {
    case LinkStep::Port:
      return "port";
    case LinkStep::Name:
      return "device name";
    case LinkStep::Open:
      return "open";
    case LinkStep::OwnTerminal:
      return "own terminal";
    case LinkStep::Lock:
      return "lock";
    case LinkStep::MessageLock:
      return "message display lock";
    case LinkStep::LockFile:
      return "lock file";
    case LinkStep::LineSettings:
      return "line settings";
    case LinkStep::ModemControl:
      return "modem control";
    case LinkStep::Connect:
      return "connect";
    case LinkStep::Connection:
      return "connection";
    case LinkStep::Send:
      return "send";
    case LinkStep::Drain:
      return "drain";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "send";
}

}  // namespace

// Builds port, device, step, detail and system error in that order, leaving out the empty parts:
// "PORT DEVICE: open (DETAIL): Permission denied". Sent compares this text with the previous one
// to tell a new failure from a repeated one.
std::string FailureText(const LinkFailure& failure) {
  std::string text = PortName(failure.port);
  if (!failure.device.empty()) text += " " + failure.device;
  text += std::string(": ") + StepName(failure.step);
  if (!failure.detail.empty()) text += " (" + failure.detail + ")";
  if (failure.error != 0) text += std::string(": ") + std::strerror(failure.error);
  return LoggableText(text, 200);
}

std::vector<LineFrame> UploadLineFrames(std::string_view bytes) {
  const std::vector<BoardFrame> frames = TextUploadFrames(bytes);
  // Eight bytes to a block, rounded up: 20 bytes give (20 + 7) / 8 = 3 blocks. The count is capped
  // at the block numbers there are.
  const size_t blocks = std::min<size_t>((bytes.size() + 7) / 8, TextBlockLimit - FirstTextBlock);
  std::vector<LineFrame> out;
  for (size_t k = 0; k < frames.size(); ++k) {
    LineFrame f;
    // Frames past the text blocks close the upload. With 3 blocks, indexes 0 to 2 are text and
    // index 3 onward is TextEnd; the numbering runs on through both.
    f.kind = k < blocks ? FrameKind::TextBlock : FrameKind::TextEnd;
    f.number = static_cast<uint16_t>(FirstTextBlock + k);
    f.bytes = frames[k];
    out.push_back(f);
  }
  return out;
}

// Two time scales are in use: wall_ms judges the stamps of plain messages and dates the last
// frame, while the retry wait runs on the time handed to Step. They must not be mixed.
Agent::Agent(AgentOptions options, std::function<int64_t()> wall_ms,
             std::function<void(const std::string&)> log)
    : options_(std::move(options)), wall_ms_(std::move(wall_ms)), log_(std::move(log)) {}

// The "+" stands for one topic level, so a single subscription covers every row.
std::vector<std::string> Agent::Subscriptions() const {
  const std::string& p = options_.prefix;
  return {p + "/row/+", p + "/message", p + "/command", p + "/speed", p + "/clock"};
}

std::string Agent::StatusTopic() const {
  Topic t;
  t.kind = TopicKind::Status;
  t.agent = options_.name;
  return TopicName(options_.prefix, t);
}

// Fills uploaded_message_ from the state file. Without a usable file it stays as it was, and a
// wanted message that differs from it counts as owed.
void Agent::LoadState() {
  if (options_.state_dir.empty()) return;
  const std::string path = options_.state_dir + "/" + kUploadedFile;
  // O_NOFOLLOW refuses a symbolic link in place of the file. A file that does not exist is the
  // normal first start and is not logged.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) log_("cannot read " + LoggableText(path) + ": " + std::strerror(errno));
    return;
  }
  std::string bytes;
  char chunk[2048];
  bool ok = true;
  for (;;) {
    const ssize_t r = read(fd, chunk, sizeof chunk);
    if (r == 0) break;
    if (r < 0 && errno == EINTR) continue;
    // The size is checked before appending, so bytes never grows past kMaxMessageBytes however
    // large the file is.
    if (r < 0 || bytes.size() + static_cast<size_t>(r) > kMaxMessageBytes) {
      ok = false;
      break;
    }
    bytes.append(chunk, static_cast<size_t>(r));
  }
  close(fd);
  if (ok) {
    uploaded_message_ = std::move(bytes);
  } else {
    log_("ignoring " + LoggableText(path) + ": not a message the board takes");
  }
}

void Agent::SaveUploaded() {
  if (options_.state_dir.empty() || !uploaded_message_) return;
  const std::string path = options_.state_dir + "/" + kUploadedFile;
  // The text goes to a second file that is synced and then renamed over the old one, so an
  // interrupted save leaves the previous file whole instead of a half-written message.
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && WriteWhole(fd, *uploaded_message_) && fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    log_("cannot keep the uploaded message in " + LoggableText(options_.state_dir) + ": " +
         std::strerror(errno) + " (it is uploaded again after a restart)");
    unlink(temp.c_str());
  }
}

void Agent::Drop(std::string_view topic, std::string_view payload, const std::string& why) {
  log_("dropped a message on " + LoggableText(topic, 80) + ": " + why + " (\"" +
       LoggableText(payload, 80) + "\")");
}

// The queue is bounded: when it is full the oldest entry gives way to the new one.
void Agent::TakePlain(Plain plain) {
  if (plain_.size() >= kMaxWaitingPlain) {
    log_("dropped " + plain_.front().what + ": too many waiting for the board");
    plain_.pop_front();
  }
  plain_.push_back(std::move(plain));
}

// Only records what is wanted; Step does the sending. Rows and the message keep just their latest
// value, so several changes before a send cost one frame or one upload, while plain messages queue
// up one by one.
void Agent::OnMessage(std::string_view topic, std::string_view payload, bool retained) {
  std::string why;
  const std::optional<Topic> t = ParseTopic(options_.prefix, topic, why);
  if (!t) return Drop(topic, payload, why);
  // The payload is left out of the log entry here, because its length is the reason for the drop.
  if (payload.size() > kMaxPayloadBytes) return Drop(topic, {}, "longer than a payload may be");

  switch (t->kind) {
    case TopicKind::Row: {
      if (payload.empty()) return;  // a retained row cleared: the board keeps what it shows
      const std::optional<RowPayload> row = DecodeRow(payload, t->row, why);
      if (!row) return Drop(topic, payload, why);
      // Checked before the value is stored, since a row in wanted_ is tried again until it is sent
      // or replaced.
      if (!RowFrameIsSound(FrameOf(*row)))
        return Drop(topic, payload, "not a frame the board takes");
      wanted_[row->row] = RowValue{row->buy, row->sell};
      return;
    }
    case TopicKind::Message: {
      if (payload.empty()) return;
      std::optional<MessagePayload> message = DecodeMessage(payload, why);
      if (!message) return Drop(topic, payload, why);
      wanted_message_ = std::move(message->bytes);
      return;
    }
    case TopicKind::Command:
    case TopicKind::Speed:
    case TopicKind::Clock: {
      // A plain message from the broker's store is an old one: a board test or a clock
      // setting never runs late.
      if (retained) return Drop(topic, payload, "a plain message kept by the broker");
      Plain plain;
      plain.kind = t->kind;
      if (t->kind == TopicKind::Command) {
        const std::optional<CommandPayload> c = DecodeCommand(payload, why);
        if (!c) return Drop(topic, payload, why);
        plain.frame = LineFrame{FrameKind::Command, c->command, FrameOf(*c)};
        plain.at_ms = c->at_ms;
        plain.what = "command " + std::to_string(c->command);
      } else if (t->kind == TopicKind::Speed) {
        const std::optional<SpeedPayload> s = DecodeSpeed(payload, why);
        if (!s) return Drop(topic, payload, why);
        plain.frame = LineFrame{FrameKind::Speed, 0, FrameOf(*s)};
        plain.at_ms = s->at_ms;
        plain.what = "the speed";
      } else {
        const std::optional<ClockPayload> c = DecodeClock(payload, why);
        if (!c) return Drop(topic, payload, why);
        // No frame is built for the clock here: the time is read in Step when the frame goes out,
        // so waiting in the queue does not make it late.
        plain.at_ms = c->at_ms;
        plain.what = "the clock";
      }
      // Freshness is checked on arrival and again in Step, because a message can age while the
      // line is failing. In the log a stamp in the past gives a positive number and one in the
      // future a negative number.
      if (!IsFresh(plain.at_ms, wall_ms_())) {
        return Drop(topic, payload,
                    "stale: stamped " + std::to_string(wall_ms_() - plain.at_ms) + " ms from now");
      }
      TakePlain(std::move(plain));
      return;
    }
    case TopicKind::Editor:
    case TopicKind::Status:
      return Drop(topic, payload, "not for an agent");
  }
}

// Counts wanted rows whose value differs from the last one sent successfully. A row that changes
// and changes back before its turn owes nothing.
unsigned Agent::OwedRows() const {
  unsigned owed = 0;
  for (const auto& [row, value] : wanted_) {
    const auto it = on_board_.find(row);
    if (it == on_board_.end() || !(it->second == value)) ++owed;
  }
  return owed;
}

bool Agent::UploadOwed() const {
  return wanted_message_ && (!uploaded_message_ || *uploaded_message_ != *wanted_message_);
}

bool Agent::HasWork(std::chrono::nanoseconds now) const {
  if (retry_at_ && now < *retry_at_) return false;
  return !plain_.empty() || OwedRows() > 0 || UploadOwed();
}

// Gives no time when nothing is owed, even if a retry wait is still set.
std::optional<std::chrono::nanoseconds> Agent::RetryAt() const {
  if (!retry_at_ || (plain_.empty() && OwedRows() == 0 && !UploadOwed())) return std::nullopt;
  return retry_at_;
}

// True when the frame went; a failure is kept for the status and the next try waits.
bool Agent::Sent(const std::optional<LinkFailure>& failure, std::chrono::nanoseconds now) {
  if (failure) {
    const std::string text = FailureText(*failure);
    // Logged only when the text differs from the last failure, so a line that stays down does not
    // repeat itself at every retry.
    if (text != failure_) log_("the board's line failed: " + text);
    failure_ = text;
    // The wait holds back all kinds of work, as Step and HasWork both test it first.
    retry_at_ = now + kAgentRetry;
    return false;
  }
  if (!failure_.empty()) log_("the board's line works again");
  failure_.clear();
  retry_at_.reset();
  last_frame_ms_ = wall_ms_();
  return true;
}

// Sends at most one frame per call, in order of urgency: plain messages, then owed rows, then the
// next piece of an upload. A long upload therefore lets commands and rows in between its blocks.
void Agent::Step(BoardLine& line, std::chrono::nanoseconds now) {
  if (retry_at_ && now < *retry_at_) return;

  // Plain messages while they are fresh; one that grew stale waiting for the board goes.
  while (!plain_.empty() && !IsFresh(plain_.front().at_ms, wall_ms_())) {
    log_("dropped " + plain_.front().what + ": stale before the board could take it");
    plain_.pop_front();
  }
  if (!plain_.empty()) {
    Plain& plain = plain_.front();
    LineFrame frame = plain.frame;
    if (plain.kind == TopicKind::Clock) {
      const DateTime d = ActiveClock().LocalNow();  // the agent's own clock, when sent
      frame = LineFrame{FrameKind::Clock, 0,
                        ClockFrameOf(d.year, d.month, d.day, d.hour, d.minute, d.second)};
    }
    // A failed frame stays at the front for the next try, until it grows stale.
    if (Sent(line.Send(frame, 0), now)) plain_.pop_front();
    return;
  }

  for (const auto& [row, value] : wanted_) {
    const auto it = on_board_.find(row);
    if (it != on_board_.end() && it->second == value) continue;
    // The value is copied: a newer one may arrive during the frame's pause.
    const RowValue sending = value;
    const uint8_t r = row;
    if (Sent(line.Send(RowLineFrame(r, sending.buy, sending.sell), RowPause), now)) {
      // Records what was sent, not what is wanted now, so a value that arrived during the pause is
      // still owed.
      on_board_[r] = sending;
    }
    return;
  }

  if (UploadOwed()) StepUpload(line, now);
}

// Sends one frame of the upload per call and keeps its place in upload_next_. The message display
// is held from BeginMessage to EndMessage across calls, so each path that abandons or finishes the
// upload has to release it.
void Agent::StepUpload(BoardLine& line, std::chrono::nanoseconds now) {
  // A newer text than the one going out starts over with it.
  if (!upload_bytes_ || *upload_bytes_ != *wanted_message_) {
    if (holding_message_) line.EndMessage();
    holding_message_ = false;
    upload_bytes_ = *wanted_message_;
    upload_frames_ = UploadLineFrames(*upload_bytes_);
    upload_next_ = 0;
  }
  if (!holding_message_) {
    if (!Sent(line.BeginMessage(), now)) return;
    holding_message_ = true;
    upload_next_ = 0;
  }
  const bool went = Sent(line.Send(upload_frames_[upload_next_], TextBlockPause), now);
  if (!went) {
    // The board's message display got part of it: the next try starts from the first block.
    line.EndMessage();
    holding_message_ = false;
    upload_next_ = 0;
    return;
  }
  // With 4 frames the first three calls leave the index at 1, 2 and 3 and return; the fourth makes
  // it 4 and the upload is complete.
  if (++upload_next_ < upload_frames_.size()) return;
  line.EndMessage();
  holding_message_ = false;
  // Takes the text that went out, not wanted_message_: a newer one that came during the last pause
  // then still differs and starts its own upload.
  uploaded_message_ = upload_bytes_;
  upload_bytes_.reset();
  upload_frames_.clear();
  upload_next_ = 0;
  log_("uploaded the message (" + std::to_string(uploaded_message_->size()) + " bytes)");
  SaveUploaded();
}

StatusPayload Agent::Status() const {
  StatusPayload s;
  s.online = true;
  // Counts rows only; a message still to be uploaded does not show here.
  s.owed = OwedRows();
  s.last_frame_ms = last_frame_ms_;
  s.failure = failure_;
  return s;
}

}  // namespace rb
