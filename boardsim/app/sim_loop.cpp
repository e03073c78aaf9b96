#include "boardsim/sim_loop.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "board_view.h"
#include "boardsim/board_render.h"
#include "console/process.h"

namespace rb::sim {

bool Output::Put(const std::string& text) {
  if (failed_) return false;
  if (std::fputs(text.c_str(), to_) >= 0 && std::fflush(to_) == 0) return true;
  failed_ = true;
  if (errno == EIO && tty_) {
    terminal_gone_ = true;
  } else {
    std::fprintf(stderr, "boardsim: cannot write to standard output: %s\n", std::strerror(errno));
  }
  return false;
}

void Output::Lose(const char* why) {
  if (failed_) return;
  failed_ = true;
  std::fprintf(stderr, "boardsim: cannot write to standard output: %s\n", why);
}

Simulator::Simulator(const Options& o, Clock& clock, LineSource& line, const LoopEnds& ends,
                     BoardView* view, Output& out)
    : o_(o),
      clock_(clock),
      line_(line),
      ends_(ends),
      view_(view),
      out_(out),
      assembler_(o.resync_ms),
      start_ms_(NowMs()),
      last_byte_ms_(start_ms_) {}

int64_t Simulator::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now()).count();
}

int Simulator::Run() {
  while (!done_ && PendingBreak() == 0) {
    Draw();
    Wait();
  }
  return status_;
}

std::string Simulator::Picture() const {
  return board_.PictureText(NowMs());
}

void Simulator::Draw() {
  const int64_t now = NowMs();
  if (view_ == nullptr || (!dirty_ && now - last_draw_ms_ < 100)) return;
  int w = 0, h = 0;
  view_->Size(w, h);
  view_->Draw(RenderView(board_, w, h, now));
  last_draw_ms_ = now;
  dirty_ = false;
}

// Until a byte, the end of a partial frame's silence, the idle limit, (with the full
// screen) the next step of the scrolling text and the clock, a key, a signal, or the
// terminal going away.
int Simulator::WaitMs() const {
  const int64_t now = NowMs();
  int64_t wait_ms = -1;
  auto sooner = [&](int64_t at) {
    const int64_t d = std::max<int64_t>(0, at - now);
    wait_ms = wait_ms < 0 ? d : std::min(wait_ms, d);
  };
  if (auto deadline = assembler_.NextDeadline()) sooner(*deadline);
  if (o_.exit_after_idle > 0) sooner(last_byte_ms_ + o_.exit_after_idle);
  if (view_ != nullptr) sooner(now + std::min<int64_t>(100, board_.ScrollStepMs()));
  if (const int64_t at = line_.WakeAtMs(); at >= 0) sooner(at);
  return static_cast<int>(std::min<int64_t>(wait_ms, 60000));
}

void Simulator::Wait() {
  pollfd fds[Slots] = {
      {line_.fd(), POLLIN, 0},
      {line_.second_fd(), POLLIN, 0},
      {ends_.wake_fd, POLLIN, 0},
      // The terminal is watched for its hang-up in any case, for keys with the full screen.
      {ends_.keys_fd, static_cast<short>(view_ != nullptr ? POLLIN : 0), 0},
      // Only a hang-up or error is asked of the output: a log reader that went away.
      {ends_.out_fd, 0, 0},
  };
  const int ready = poll(fds, Slots, WaitMs());
  if (ready < 0 && errno != EINTR) {
    std::fprintf(stderr, "boardsim: waiting on the line failed: %s\n", std::strerror(errno));
    End(1);
    return;
  }
  const int64_t at = NowMs();
  if (ready > 0 && fds[LineSlot].revents != 0) TakeLine(fds[LineSlot].revents, at);
  if (!done_ && ready > 0 && fds[SecondSlot].revents != 0) {
    line_.TakeSecond(fds[SecondSlot].revents);
    PutLineNote(at);
  }
  if (!done_) {
    line_.Idle(at);
    PutLineNote(at);
  }
  if (!done_) {
    if (auto cut = assembler_.Idle(at)) Handle(*cut);
  }
  if (!done_ && ready > 0) TakeTerminal(fds[KeysSlot].revents, fds[OutSlot].revents);
  if (!done_ && view_ != nullptr) TakeKeys(ready > 0 && (fds[KeysSlot].revents & POLLIN));
  if (o_.exit_after_idle > 0 && at - last_byte_ms_ >= o_.exit_after_idle) End(0);
}

void Simulator::TakeLine(short revents, int64_t at) {
  std::vector<uint8_t> bytes;
  std::string failure;
  const bool alive = line_.Take(revents, bytes, failure);
  PutLineNote(at);
  for (size_t i = 0; i < bytes.size() && !done_; ++i)
    for (const auto& e : assembler_.Feed(bytes[i], at)) Handle(e);
  if (!bytes.empty()) last_byte_ms_ = at;
  if (alive) return;
  if (view_ != nullptr) view_->Close();
  std::fprintf(stderr, "boardsim: %s\n", failure.c_str());
  End(1);
}

void Simulator::PutLineNote(int64_t at) {
  for (std::string note = line_.TakeNote(); !note.empty() && !done_; note = line_.TakeNote()) {
    if (o_.log && !out_.Put(Stamp(at) + note + "\n")) End(1);
  }
}

// A terminal that hung up (the window closed, tmux killed the session) ends the simulator.
void Simulator::TakeTerminal(short keys_revents, short out_revents) {
  constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;
  if (keys_revents & kGone) {
    End(0);
  } else if (out_revents & kGone) {
    if (!out_.tty()) {
      out_.Lose("nobody reads it any more");
      End(1);
    } else {
      End(0);
    }
  }
}

void Simulator::TakeKeys(bool input_ready) {
  // Also after a signal: curses reports a changed terminal size as a key.
  const BoardView::Key k = view_->ReadKeys();
  if (k == BoardView::Key::Quit) End(0);
  if (k == BoardView::Key::Resize) dirty_ = true;
  // Readable, yet curses found no key and nothing is waiting (or the terminal cannot even
  // say): the end of the input.
  int waiting = 0;
  if (k == BoardView::Key::None && input_ready &&
      (ioctl(ends_.keys_fd, FIONREAD, &waiting) != 0 || waiting == 0))
    End(0);
}

void Simulator::Handle(const FrameAssembler::Event& e) {
  std::string text;
  if (e.kind == FrameAssembler::Event::Kind::Complete) {
    Frame f{};
    std::copy(e.bytes.begin(), e.bytes.end(), f.begin());
    text = board_.Apply(DecodeFrame(f), e.at_ms);
    ++complete_frames_;
  } else {
    text = board_.NoteCut(e.bytes, e.at_ms);
  }
  dirty_ = true;
  if (o_.log) {
    if (!out_.Put(Stamp(e.at_ms) + text + "\n")) End(1);
  }
  if (o_.frames > 0 && complete_frames_ >= o_.frames) End(0);
}

// A log line's time: seconds since the start, in ten columns with its blank.
std::string Simulator::Stamp(int64_t at_ms) const {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%9.3f ", static_cast<double>(at_ms - start_ms_) / 1000.0);
  return stamp;
}

void Simulator::End(int status) {
  if (!done_) status_ = status;
  done_ = true;
}

}  // namespace rb::sim
