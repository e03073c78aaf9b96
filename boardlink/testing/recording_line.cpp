// The recording line of the tests, on the active clock.
#include "boardlink/recording_line.h"

#include <cerrno>

#include "boardlink/boardlink.h"
#include "console/clock.h"

namespace rb {

// Stamps the event with port_ as it stands, so Open stores its port before recording.
void RecordingLine::Record(Verb verb, HoldWait wait, LineReady ready) {
  events_.push_back({verb, ActiveClock().Now(), port_, wait, ready});
}

LinkFailure RecordingLine::Failing(LinkStep step, int error) const {
  return LinkFailure{port_, "/dev/ttyS" + std::to_string(port_), error, step, {}};
}

void RecordingLine::Open(PortIndex port) {
  port_ = port;
  open_ = true;
  Record(Verb::Open);
}

// Each set-up starts clean: an earlier failure lasts only if broken_ puts it back. broken_ wins
// over held_, so a missing adapter is Failed even while another sender holds the line.
LineReady RecordingLine::SetUp(HoldWait wait) {
  failure_.reset();
  ready_ = false;
  LineReady ready = LineReady::Ready;
  if (broken_) {
    failure_ = broken_;
    ready = LineReady::Failed;
  } else if (held_) {
    LinkFailure busy = Failing(LinkStep::Lock, EWOULDBLOCK);
    busy.detail = "the line is busy with another program";
    failure_ = busy;
    // Failure() is filled in for both answers, Busy included.
    ready = wait == HoldWait::NoWait ? LineReady::Busy : LineReady::Failed;
  } else {
    ready_ = true;
  }
  Record(Verb::SetUp, wait, ready);
  return ready;
}

std::optional<std::chrono::nanoseconds> RecordingLine::Send(const LineFrame& frame) {
  Record(Verb::Send);
  // The attempt is already recorded, but a line not set up, or one with a failure standing, adds
  // nothing to sent_.
  if (!ready_ || failure_) return std::nullopt;
  if (fail_after_) {
    // The count is tested before it is lowered: with 2 set, two frames go (2 to 1, 1 to 0) and the
    // third finds 0 and fails.
    if (*fail_after_ == 0) {
      fail_after_.reset();
      failure_ = pending_failure_;
      broken_ = pending_failure_;  // a line that failed stays failed until a test mends it
      ready_ = false;
      return std::nullopt;
    }
    --*fail_after_;
  }
  // The frame before must have left the line completely before this one's first byte.
  Clock& clock = ActiveClock();
  if (clock.Now() < free_at_) clock.SleepFor(free_at_ - clock.Now());
  const auto first = clock.Now();
  free_at_ = LineFreeAfter(first);
  sent_.push_back({port_, frame, first, free_at_});
  // The answer is when the first byte went, not when the line is free again.
  return first;
}

void RecordingLine::Release() {
  ready_ = false;
  Record(Verb::Release);
}

bool RecordingLine::BeginMessage(HoldWait wait) {
  failure_.reset();
  Record(Verb::BeginMessage, wait);
  if (message_failure_) {
    failure_ = std::move(message_failure_);
    // A moved-from optional still holds a value, so without the reset every later BeginMessage
    // would fail too.
    message_failure_.reset();
    return false;
  }
  return true;
}

void RecordingLine::EndMessage() {
  Record(Verb::EndMessage);
}

void RecordingLine::CheckAfterPause() {
  Record(Verb::CheckAfterPause);
  if (check_failure_) {
    // Unlike a failure in Send this leaves broken_ alone, so the next SetUp clears it.
    failure_ = std::move(check_failure_);
    check_failure_.reset();
  }
}

void RecordingLine::Drain() {
  Record(Verb::Drain);
  Clock& clock = ActiveClock();
  // A failed line has nothing to wait for, so the clock stays put.
  if (!failure_ && clock.Now() < free_at_) clock.SleepFor(free_at_ - clock.Now());
}

// 0 fails the very next Send that gets past the ready check; a second call replaces the first.
void RecordingLine::FailAfterFrames(size_t frames, LinkFailure failure) {
  fail_after_ = frames;
  pending_failure_ = std::move(failure);
}

std::vector<BoardFrame> RecordingLine::Frames() const {
  std::vector<BoardFrame> out;
  for (const SentFrame& s : sent_) out.push_back(s.frame.bytes);
  return out;
}

std::vector<uint8_t> RecordingLine::SentBytes() const {
  std::vector<uint8_t> out;
  for (const SentFrame& s : sent_)
    out.insert(out.end(), s.frame.bytes.begin(), s.frame.bytes.end());
  return out;
}

size_t RecordingLine::CountOf(Verb verb) const {
  size_t n = 0;
  for (const Event& e : events_) n += e.verb == verb;
  return n;
}

// Failures still set and the open port survive; with free_at_ at zero the next Send need not wait.
void RecordingLine::ClearRecords() {
  events_.clear();
  sent_.clear();
  free_at_ = std::chrono::nanoseconds{0};
}

}  // namespace rb
