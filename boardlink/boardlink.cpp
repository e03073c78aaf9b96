// Sending on the board's line: the frame's eleven bytes go one by one into the frame in
// hand (SendByte after InitLine), which goes to the line whole; the pause after a frame runs
// from the hand-over of its last byte, which the per-byte rule puts ten byte times after the
// first.
#include "boardlink/boardlink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "console/clock.h"
#include "console/console.h"
#include "console/os.h"
#include "console/process.h"
#include "console/text.h"

namespace rb {

PortIndex ComPort = 0;

namespace {

constexpr size_t kUploadLimit = (TextBlockLimit - FirstTextBlock) * 8;  // 1016 bytes

// The frame being put together by SendByte, and what the line made of the last one.
struct FrameInHand {
  LineFrame frame;
  size_t count = 0;
  bool ready = false;  // the line was set up for it
  // When its first byte was handed over; empty until it went, or when it failed.
  std::optional<std::chrono::nanoseconds> first;
};
FrameInHand in_hand;
// The end of the pause after the last frame that has one, while that pause has not been
// ended (a frame StartFrame began, or a pause a stop cut short): a program that ends then
// waits it out in DrainLine, its line still taken, so that no other program's frame lands
// in it.
std::optional<std::chrono::nanoseconds> open_pause;

// The line for the frame in hand, waiting for other senders as the line allows (or not);
// the line is opened for ComPort first unless it already is for this sequence of frames
// (the later blocks of an upload).
LineReady SetUpFor(HoldWait wait, bool open = true) {
  Line& line = ActiveLine();
  if (open) line.Open(ComPort);
  in_hand.count = 0;
  in_hand.first.reset();
  open_pause.reset();  // a new frame: the pause before it is the sender's own business
  in_hand.frame.buy.clear();
  in_hand.frame.sell.clear();
  const LineReady ready = line.SetUp(wait);
  in_hand.ready = ready == LineReady::Ready;
  return ready;
}

// One whole frame through SendByte; false when it did not reach the line.
bool PutFrame(const LineFrame& frame) {
  in_hand.frame.kind = frame.kind;
  in_hand.frame.number = frame.number;
  in_hand.frame.buy = frame.buy;
  in_hand.frame.sell = frame.sell;
  for (const uint8_t b : frame.bytes) SendByte(b);
  return in_hand.first.has_value();
}

// The moment the pause after the frame in hand ends, from the hand-over of its last byte.
std::chrono::nanoseconds PauseEnd(uint16_t ms) {
  // A line that keeps no pauses (a broker's) has its next frame go at once.
  if (!ActiveLine().KeepsPauses()) return *in_hand.first;
  return HandOverOf(*in_hand.first, kFrameBytes - 1) + std::chrono::milliseconds(ms);
}

// The pause after a frame that reached the line, then the check that the line is still
// there; a frame that never reached it owes no pause.
void PauseAfterFrame(uint16_t ms) {
  if (!in_hand.first) return;
  open_pause = PauseEnd(ms);
  DelayUntil(*open_pause);
  open_pause.reset();
  ActiveLine().CheckAfterPause();
}

// More than the board takes: the bytes past the limit are not sent, and standard error
// says how many. A plain file tells its size; anything else is read on to its end (up to
// kCountLimit more bytes) and those bytes are dropped.
void WarnOfCut(int fd, const std::string& shown) {
  constexpr size_t kCountLimit = size_t{1} << 20;
  size_t left = 0;
  bool more = false;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && st.st_size > at) left = static_cast<size_t>(st.st_size - at);
  } else {
    char chunk[4096];
    for (;;) {
      WaitForInput(ReadSourceOf(fd));
      const ssize_t r = read(fd, chunk, sizeof chunk);
      if (r > 0) {
        left += static_cast<size_t>(r);
        if (left >= kCountLimit) {
          more = true;
          break;
        }
      } else if (r == 0 || errno != EINTR) {
        break;  // the end, or a read error after the part that is sent: only counted
      }
    }
  }
  if (left == 0) return;
  std::string line = ProgramName().empty() ? std::string("boardcmd") : ProgramName();
  line += ": warning: " + shown + ": the board takes " + std::to_string(kUploadLimit) + " bytes; " +
          (more ? "more than " : "") + std::to_string(left) +
          (left == 1 && !more ? " byte" : " bytes") + " after them not sent\n";
  WriteAll(STDERR_FILENO, line);
}

// The file to upload, read before anything is sent: at most the 1016 bytes the board can
// take. The file is opened for reading only (a read-only file is sent too) by its whole
// path. An empty path reads the standard input until its end and leaves it open.
std::string ReadUploadBytes(std::string_view path) {
  const std::string name(path);
  const std::string shown = path.empty() ? std::string("standard input") : PrintableUtf8(path);
  int fd = STDIN_FILENO;
  if (!path.empty()) {
    if (name.find('\0') != std::string::npos) RuntimeError(ENOENT, "cannot open " + shown);
    // A FIFO is opened at once and its writer waited for below, where Ctrl-C can end it.
    fd = OpenForReading(name.c_str());
    if (fd < 0) RuntimeError(errno, "cannot open " + shown);
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(fd);
      RuntimeError(EISDIR, "cannot open " + shown);
    }
  }

  std::string bytes(kUploadLimit, '\0');
  size_t got = 0;
  while (got < kUploadLimit) {
    // Reading is done before the line is touched, so a break here sends nothing at all.
    WaitForInput(ReadSourceOf(fd));
    const ssize_t r = read(fd, bytes.data() + got, kUploadLimit - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      if (fd != STDIN_FILENO) close(fd);
      RuntimeError(error, "cannot read " + shown);
    }
  }
  bytes.resize(got);
  if (got == kUploadLimit) WarnOfCut(fd, shown);

  if (fd != STDIN_FILENO && close(fd) != 0 && errno != EINTR)
    RuntimeError(errno, "cannot close " + shown);
  return bytes;
}

// Hands the line back to other senders when a frame ends, also when a runtime stop
// leaves in the middle of one.
class FrameScope {
 public:
  FrameScope() = default;
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;
  ~FrameScope() { ActiveLine().Release(); }
};

// Hands the message display back when an upload ends, however it ends.
class MessageScope {
 public:
  MessageScope() = default;
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;
  ~MessageScope() { ActiveLine().EndMessage(); }
};

// One frame with its pause: set up (waiting for other senders as the line allows), the
// frame, the line handed back, the pause.
void SendWholeFrame(const LineFrame& frame, uint16_t pause_ms) {
  {
    FrameScope scope;
    if (SetUpFor(HoldWait::Wait) != LineReady::Ready) return;
    PutFrame(frame);
  }
  if (pause_ms > 0) PauseAfterFrame(pause_ms);
}

}  // namespace

void InitLine() {
  SetUpFor(HoldWait::Wait);
}

void SendByte(uint8_t b) {
  if (in_hand.count >= kFrameBytes) in_hand.count = 0;  // a frame begun without InitLine
  in_hand.frame.bytes[in_hand.count++] = b;
  if (in_hand.count < kFrameBytes) return;
  // The eleventh byte: the whole frame to the line, which gives when its first byte went;
  // each further byte followed the one before after one byte time (HandOverOf).
  in_hand.count = 0;
  in_hand.first.reset();
  if (!in_hand.ready) return;
  in_hand.first = ActiveLine().Send(in_hand.frame);
}

void EncodeDigits(std::string_view rate_text) {
  for (const DigitCode code : DigitGroupOf(rate_text)) SendByte(code);
}

LineFrame RowLineFrame(uint8_t row, std::string_view buy, std::string_view sell) {
  return {FrameKind::Row, row, RowFrameOf(row, buy, sell), std::string(buy), std::string(sell)};
}

void SendRow(uint8_t row, std::string_view buy, std::string_view sell) {
  SendWholeFrame(RowLineFrame(row, buy, sell), RowPause);
}

void SendCommand(uint8_t command) {
  SendWholeFrame({FrameKind::Command, command, CommandFrameOf(command)}, 0);
}

void SendScrollSpeed(std::string_view first, std::string_view second) {
  SendWholeFrame({FrameKind::Speed, 0, SpeedFrameOf(first, second)}, 0);
}

// The upload holds the message display from its first block to its end frame, so the
// blocks of two uploads never mix; the line itself is taken and handed back frame by
// frame, so rows and commands of other senders go out between two blocks (the board takes
// every frame by its address). When the line fails, the frames after the failing one are
// not sent.
void SendTextFile(std::string_view path) {
  const std::string bytes = ReadUploadBytes(path);
  const std::vector<BoardFrame> frames = TextUploadFrames(bytes);
  const size_t data_blocks = (bytes.size() + 7) / 8;  // any frame after them is the end frame
  Line& line = ActiveLine();
  line.Open(ComPort);
  MessageScope message;
  if (!line.BeginMessage(HoldWait::Wait)) return;
  for (size_t k = 0; k < frames.size(); ++k) {
    const LineFrame frame{k < data_blocks ? FrameKind::TextBlock : FrameKind::TextEnd,
                          static_cast<uint16_t>(FirstTextBlock + k), frames[k]};
    {
      FrameScope scope;
      if (SetUpFor(HoldWait::Wait, /*open=*/false) != LineReady::Ready) break;
      if (!PutFrame(frame)) break;
    }
    PauseAfterFrame(TextBlockPause);
    if (line.Failure()) break;
    SafePoint();  // Ctrl-C ends a long upload between two frames, never inside one
  }
}

// The date and the time come from one reading of the clock, so a frame sent at midnight
// never carries the old day with the new time.
void SendClock() {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, day_of_week = 0;
  uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
  GetSystemDateTime(year, month, day, day_of_week, hour, minute, second, hundredths);
  SendWholeFrame({FrameKind::Clock, 0, ClockFrameOf(year, month, day, hour, minute, second)}, 0);
}

FrameStart StartFrame(const LineFrame& frame, uint16_t pause_ms) {
  FrameStart start;
  {
    FrameScope scope;
    start.ready = SetUpFor(HoldWait::NoWait);
    if (start.ready != LineReady::Ready) return start;
    if (!PutFrame(frame)) {
      start.ready = LineReady::Failed;
      return start;
    }
  }
  start.pause_ends = PauseEnd(pause_ms);
  open_pause = start.pause_ends;
  return start;
}

void EndPause() {
  open_pause.reset();
  ActiveLine().CheckAfterPause();
}

std::optional<LinkFailure> LastFrameFailure() {
  return ActiveLine().Failure();
}

void DrainLine() {
  Line& line = ActiveLine();
  line.Drain();
  // Ending inside a frame's pause (F10 or a break just after a row went): the rest of the
  // pause is waited out, on the clock only (no key, no break is read now), and then the
  // line is let go.
  if (open_pause) {
    const auto left = *open_pause - ActiveClock().Now();
    open_pause.reset();
    if (left > std::chrono::nanoseconds::zero()) ActiveClock().SleepFor(left);
    line.CheckAfterPause();
  }
}

}  // namespace rb
