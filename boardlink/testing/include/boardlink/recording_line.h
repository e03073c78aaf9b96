// A line for tests, on the active clock: it records every verb with its time and every frame
// with the moments its bytes were handed over and left the line, and plays what a real line
// can do to a sender (a failure at a step, another sender holding the line, a line gone).
// Each frame's first byte goes when the frame before has completely left the line, as on a
// tty: the clock is slept (a FakeClock advanced) up to that moment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boardlink/line.h"

namespace rb {

class RecordingLine : public Line {
 public:
  enum class Verb { Open, SetUp, Send, Release, BeginMessage, EndMessage, CheckAfterPause, Drain };
  struct Event {
    Verb verb = Verb::Open;
    std::chrono::nanoseconds time{0};
    PortIndex port = 0;  // the port open at the time
    HoldWait wait = HoldWait::Wait;
    LineReady ready = LineReady::Ready;  // SetUp's answer
  };
  // A frame that reached the line: when its first byte was handed over and when its last
  // byte had left (eleven byte times later).
  struct SentFrame {
    PortIndex port = 0;
    LineFrame frame;
    std::chrono::nanoseconds first{0};
    std::chrono::nanoseconds free_at{0};
  };

  void Open(PortIndex port) override;
  LineReady SetUp(HoldWait wait) override;
  std::optional<std::chrono::nanoseconds> Send(const LineFrame& frame) override;
  void Release() override;
  bool BeginMessage(HoldWait wait) override;
  void EndMessage() override;
  void CheckAfterPause() override;
  void Drain() override;
  WaitSource Source() const override { return source_; }
  void LetGo() override { ++let_go_; }
  std::optional<LinkFailure> Failure() const override { return failure_; }
  std::string DeviceName() const override { return "/dev/ttyS" + std::to_string(port_); }

  // Every SetUp and Send fails with this while it is set (a missing adapter).
  void SetFailure(std::optional<LinkFailure> failure) { broken_ = std::move(failure); }
  // The frame after `frames` more frames have gone fails in its Send.
  void FailAfterFrames(size_t frames, LinkFailure failure);
  // The next CheckAfterPause fails the frame just sent (the line went away in its pause).
  void FailAtNextCheck(LinkFailure failure) { check_failure_ = std::move(failure); }
  // Another sender holds the line: SetUp(NoWait) says Busy, SetUp(Wait) fails as a lock.
  void SetHeld(bool held) { held_ = held; }
  // The next BeginMessage fails with this (the message display held by another upload).
  void FailNextMessage(LinkFailure failure) { message_failure_ = std::move(failure); }
  void SetSource(WaitSource source) { source_ = source; }

  const std::vector<Event>& Events() const { return events_; }
  const std::vector<SentFrame>& Sent() const { return sent_; }
  std::vector<BoardFrame> Frames() const;
  std::vector<uint8_t> SentBytes() const;
  size_t CountOf(Verb verb) const;
  size_t LetGoCount() const { return let_go_; }
  // When everything handed over so far has left the line.
  std::chrono::nanoseconds LineIdleAt() const { return free_at_; }
  // Forgets the records; bytes still going out are forgotten too (the line shows idle).
  void ClearRecords();

 private:
  void Record(Verb verb, HoldWait wait = HoldWait::Wait, LineReady ready = LineReady::Ready);
  LinkFailure Failing(LinkStep step, int error) const;

  PortIndex port_ = 0;
  bool open_ = false;
  bool ready_ = false;  // set up and not yet released
  bool held_ = false;
  std::optional<LinkFailure> broken_;
  std::optional<LinkFailure> failure_;
  std::optional<size_t> fail_after_;
  std::optional<LinkFailure> pending_failure_;
  std::optional<LinkFailure> check_failure_;
  std::optional<LinkFailure> message_failure_;
  std::chrono::nanoseconds free_at_{0};
  std::vector<Event> events_;
  std::vector<SentFrame> sent_;
  WaitSource source_;
  size_t let_go_ = 0;
};

}  // namespace rb
