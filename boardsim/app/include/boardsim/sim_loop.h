// The simulator at work: bytes from its line into frames onto the board, the board onto the
// screen or into the log, until something ends it. The loop gets everything it waits on from
// its caller (the line, the stop signals' pipe, the terminal, the clock), so that it runs in
// a test on a pipe with a test clock as it runs in the program on a pseudo-terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "boardsim/board_model.h"
#include "boardsim/frame_decoder.h"
#include "boardsim/sim_options.h"
#include "console/clock.h"

namespace rb::sim {

class BoardView;

// Where the board's bytes come from: a pseudo-terminal or a serial device (sim_line.h), or
// a TCP port behind which the board stands (sim_net.h).
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The descriptor the loop waits on for input.
  virtual int fd() const = 0;
  // fd() was ready with these events: appends what it gave to bytes (maybe nothing). False
  // when the line cannot go on, with the message that says so ("the line /dev/pts/3 is
  // gone: end of file").
  virtual bool Take(short revents, std::vector<uint8_t>& bytes, std::string& failure) = 0;
  // A line about the line itself for the log, once after a Take that learnt it (the
  // settings an RFC 2217 client asked for); empty when there is none.
  virtual std::string TakeNote() { return {}; }
  // A second descriptor to wait on for input besides fd() (a listening socket while a
  // client is served); -1: none. TakeSecond when it is ready.
  virtual int second_fd() const { return -1; }
  virtual void TakeSecond(short /*revents*/) {}
  // The moment (ms of the loop's clock) the line wants to be looked at without input, for
  // Idle; -1: none.
  virtual int64_t WakeAtMs() const { return -1; }
  // The loop's time now, after every wait.
  virtual void Idle(int64_t /*now_ms*/) {}
};

// Standard output, where the log and the final picture go. A write that fails ends the
// simulator with a message and status 1, except on a terminal that has gone away (EIO),
// where there is nobody left to read it.
class Output {
 public:
  // to: the stream written; tty: whether it is a terminal (asked at the start: a terminal
  // that hung up says no).
  Output(std::FILE* to, bool tty) : to_(to), tty_(tty) {}
  // False once a write has failed.
  bool Put(const std::string& text);
  // Nothing more can be written (WHY says why).
  void Lose(const char* why);
  // A write failed where a reader should have got it.
  bool Lost() const { return failed_ && !terminal_gone_; }
  bool tty() const { return tty_; }

 private:
  std::FILE* to_;
  const bool tty_;
  bool failed_ = false;
  bool terminal_gone_ = false;
};

// What the loop waits on besides its line.
struct LoopEnds {
  int wake_fd = -1;  // readable once a stop signal is pending (BreakWakeFd); -1: none
  int keys_fd = -1;  // the terminal's input: keys with the full screen, and its hang-up;
                     // -1 when the input is no terminal (it would be readable all the time)
  int out_fd = -1;   // the output, watched for a reader that went away; -1: not watched
};

class Simulator {
 public:
  // view: the full screen, or null for the log only. The loop ends at a pending break
  // (PendingBreak: a stop signal) as well.
  Simulator(const Options& o, Clock& clock, LineSource& line, const LoopEnds& ends, BoardView* view,
            Output& out);

  // The exit status: 0 for an ordinary end, 1 when the line went away or the log could not
  // be written.
  int Run();

  std::string Picture() const;
  const Board& board() const { return board_; }

 private:
  enum Slot { LineSlot, SecondSlot, WakeSlot, KeysSlot, OutSlot, Slots };

  int64_t NowMs() const;
  void Draw();
  int WaitMs() const;
  void Wait();
  void TakeLine(short revents, int64_t at);
  void PutLineNote(int64_t at);
  void TakeTerminal(short keys_revents, short out_revents);
  void TakeKeys(bool input_ready);
  void Handle(const FrameAssembler::Event& e);
  std::string Stamp(int64_t at_ms) const;
  void End(int status);

  const Options& o_;
  Clock& clock_;
  LineSource& line_;
  const LoopEnds ends_;
  BoardView* view_;
  Output& out_;
  FrameAssembler assembler_;
  Board board_;
  const int64_t start_ms_;
  int64_t last_byte_ms_;
  long complete_frames_ = 0;
  bool dirty_ = true;
  bool done_ = false;
  int status_ = 0;
  int64_t last_draw_ms_ = -1;
};

}  // namespace rb::sim
