// Sending on the board's line: InitLine before each frame (once for a whole text upload),
// then the frame's eleven bytes one by one through SendByte, which hands a byte to the
// UART only when the transmitter has completely finished the one before.
#include "boardlink/boardlink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "console/text.h"

namespace rb {

PortIndex ComPort = 0;

namespace {

constexpr uint8_t kEightDataBits = 0x03;  // line control: 8N1, no break, divisor latch off
constexpr uint8_t kDtrOnly = 0x01;        // modem control: DTR on; RTS, OUT1, OUT2, loop off
constexpr size_t kUploadLimit = (TextBlockLimit - FirstTextBlock) * 8;  // 1016 bytes

// When the pause after the last frame runs from, if not from the end of SendFrameBytes:
// the moment its last byte would have been handed over byte by byte.
std::optional<std::chrono::nanoseconds> pause_from;

// The frame's eleven bytes, then the UART may send what it collected: a pause or the end
// of the frame follows every frame.
void SendFrameBytes(const BoardFrame& frame) {
  for (const uint8_t b : frame) SendByte(b);
  pause_from = ActiveUart().Flush();
}

// The pause after a frame, from the hand-over of its last byte.
void PauseAfterFrame(uint16_t ms) {
  if (pause_from) {
    DelayUntil(*pause_from + std::chrono::milliseconds(ms));
  } else {
    DelayMs(ms);
  }
  pause_from.reset();
  ActiveUart().AfterPause();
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
      WaitForInput(fd);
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
    fd = OpenWithoutWaiting(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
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
    WaitForInput(fd);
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
  ~FrameScope() { ActiveUart().EndFrame(); }
};

// Hands the message display back when an upload ends, however it ends.
class MessageScope {
 public:
  MessageScope() = default;
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;
  ~MessageScope() { ActiveUart().EndMessage(); }
};

}  // namespace

void InitLine() {
  ActiveUart().InitPort(ComPort, LineParams);
}

void SendByte(uint8_t b) {
  Uart& uart = ActiveUart();
  const PortIndex p = ComPort & 3;  // the tables have four entries; the programs keep 0..3
  while ((uart.ReadRegister(LineStatusPorts[p]) & kLineStatusIdle) != kLineStatusIdle) {
  }
  uart.WriteRegister(LineControlPorts[p], kEightDataBits);
  uart.WriteRegister(TxDataPorts[p], b);
  uart.WriteRegister(ModemControlPorts[p], kDtrOnly);
}

void EncodeDigits(std::string_view rate_text) {
  for (const DigitCode code : DigitGroupOf(rate_text)) SendByte(code);
}

void SendRow(uint8_t row, std::string_view buy, std::string_view sell) {
  const BoardFrame frame = RowFrameOf(row, buy, sell);
  {
    FrameScope scope;
    InitLine();
    SendFrameBytes(frame);
  }
  PauseAfterFrame(RowPause);
}

void SendCommand(uint8_t command) {
  const BoardFrame frame = CommandFrameOf(command);
  FrameScope scope;
  InitLine();
  SendFrameBytes(frame);
}

void SendScrollSpeed(std::string_view first, std::string_view second) {
  const BoardFrame frame = SpeedFrameOf(first, second);
  FrameScope scope;
  InitLine();
  SendFrameBytes(frame);
}

// The upload holds the message display from its first block to its end frame, so the
// blocks of two uploads never mix; the line itself is taken and handed back frame by
// frame, so rows and commands of other senders go out between two blocks (the board takes
// every frame by its address). The line is initialised once, before the first block. When
// the line fails, the frames after the failing one are not sent.
void SendTextFile(std::string_view path) {
  const std::vector<BoardFrame> frames = TextUploadFrames(ReadUploadBytes(path));
  Uart& uart = ActiveUart();
  MessageScope message;
  if (!uart.BeginMessage(ComPort)) return;
  InitLine();
  for (size_t k = 0; k < frames.size(); ++k) {
    {
      FrameScope scope;
      if (k > 0) uart.BeginFrame();
      SendFrameBytes(frames[k]);
    }
    if (uart.Failure()) break;
    PauseAfterFrame(TextBlockPause);
    if (uart.Failure()) break;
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
  const BoardFrame frame = ClockFrameOf(year, month, day, hour, minute, second);
  FrameScope scope;
  InitLine();
  SendFrameBytes(frame);
}

std::optional<LinkFailure> LastFrameFailure() {
  return ActiveUart().Failure();
}

void DrainLine() {
  ActiveUart().Drain();
}

}  // namespace rb
