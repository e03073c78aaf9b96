#include "platform/tty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/fd_io.h"
#include "console/process.h"
#include "platform/fd_open.h"
#include "platform/poll_wait.h"
#include "platform/posix.h"

namespace rb {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// While a lock is waited for, the blocking call is interrupted this often to look at the
// deadline and at what gives the wait up; the lock itself is had the moment it is let go.
constexpr auto kLockTick = 100ms;
constexpr auto kStatusRetry = 1ms;
// How long a transmitter-empty bit never yet seen set may take to show after the queue
// emptied, before it is taken as stale.
constexpr auto kStaleBitWait = 3 * kLineByteTime;
void Sleep(std::chrono::nanoseconds d) {
  if (d > 0ns) std::this_thread::sleep_for(d);
}

std::chrono::nanoseconds Now() {
  return ActiveClock().Now();
}

void SleepUntil(std::chrono::nanoseconds when) {
  const auto d = when - Now();
  if (d > 0ns) ActiveClock().SleepFor(d);
}

int ToPollTimeout(std::chrono::nanoseconds left) {
  if (left <= 0ns) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// ptys and some adapters have no modem control lines; that is no failure.
bool NoModemLines(int error) {
  return error == ENOTTY || error == EINVAL || error == ENOSYS;
}

// The terminal the program runs in (its controlling terminal, or the device of its standard
// input, output or error) is never the board's line: setting it to 1200 baud raw would take
// the user's own screen and keyboard away.
bool IsOwnTerminal(int fd) {
  struct stat device {};
  if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode) || isatty(fd) != 1) return false;
  // tcgetsid answers only for the caller's controlling terminal.
  if (tcgetsid(fd) >= 0) return true;
  for (int standard = 0; standard <= 2; ++standard) {
    struct stat st {};
    if (fstat(standard, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev) {
      return true;
    }
  }
  return false;
}

extern "C" void OnLockTick(int) {}

// A timer that sends SIGALRM to this thread every kLockTick while it lives, so that a
// blocking lock call returns with EINTR; the signal is unblocked meanwhile and its handler
// (which does nothing) is installed without SA_RESTART. Armed() is false when SIGALRM
// belongs to someone else or no timer could be made: the caller then waits in slices.
class LockTicker {
 public:
  explicit LockTicker(std::chrono::nanoseconds first) {
    struct sigaction now {};
    if (sigaction(SIGALRM, nullptr, &now) != 0) return;
    if (now.sa_handler != SIG_DFL && now.sa_handler != OnLockTick) return;
    struct sigaction sa {};
    sa.sa_handler = OnLockTick;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(SIGALRM, &sa, nullptr) != 0) return;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = gettid();
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
    itimerspec ticks{};
    const auto first_ns = std::max<std::chrono::nanoseconds>(first, 1ms);
    ticks.it_value.tv_sec = static_cast<time_t>(first_ns.count() / 1000000000);
    ticks.it_value.tv_nsec = static_cast<long>(first_ns.count() % 1000000000);
    ticks.it_interval.tv_nsec = std::chrono::nanoseconds(kLockTick).count();
    if (timer_settime(timer_, 0, &ticks, nullptr) != 0) {
      timer_delete(timer_);
      return;
    }
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, &old_mask_);
    armed_ = true;
  }
  ~LockTicker() {
    if (!armed_) return;
    timer_delete(timer_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  LockTicker(const LockTicker&) = delete;
  LockTicker& operator=(const LockTicker&) = delete;
  bool Armed() const { return armed_; }

 private:
  timer_t timer_{};
  sigset_t old_mask_{};
  bool armed_ = false;
};

// One attempt at the line lock (flock) or the message lock (a write lock on byte 0, held
// by the open file description); blocking or not.
int LockCall(int fd, bool message, bool wait) {
  if (!message) return flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
}

// Ctrl-Z (SIGTSTP) while the line is kept only for the pause of our last frame: stopped so,
// the program would keep the line from every other program for as long as it stays stopped.
// The handler lets go of the line first (the pause is kept for the others' sake only), then
// stops the program as SIGTSTP's default does; the next frame takes the line again. Only
// while SIGTSTP is left at its default: a handler of the program's own (a curses screen's)
// stays untouched. SIGSTOP cannot be caught: a program stopped by it keeps the line.
volatile sig_atomic_t g_paused_fd = -1;  // the device kept for a pause; -1 when none
volatile sig_atomic_t g_let_go_fd = -1;  // the device the handler let go of

extern "C" void OnStopInPause(int sig) {
  const int saved = errno;
  const int fd = g_paused_fd;
  if (fd >= 0) {
    g_paused_fd = -1;
    flock(fd, LOCK_UN);
    g_let_go_fd = fd;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // blocked in the handler: the program stops the moment it returns
  errno = saved;
}

// With no pause kept the handler does what SIGTSTP's default does, so once in place it is
// left there from one frame to the next (one look a frame, no change); it puts the default
// back itself when it stops the program, and the next pause puts it in place again.
void ArmStopInPause(int fd) {
  g_let_go_fd = -1;
  struct sigaction now {};
  if (sigaction(SIGTSTP, nullptr, &now) != 0) return;
  if (now.sa_handler == OnStopInPause) {
    g_paused_fd = fd;
    return;
  }
  if (now.sa_handler != SIG_DFL) return;  // the program's own handler stays untouched
  struct sigaction sa {};
  sa.sa_handler = OnStopInPause;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  g_paused_fd = fd;
  if (sigaction(SIGTSTP, &sa, nullptr) != 0) g_paused_fd = -1;
}

// The pause of fd is over (or its line goes on with the next frame). True when the handler
// let go of fd meanwhile.
bool DisarmStopInPause(int fd) {
  if (fd < 0) return false;
  if (g_paused_fd == fd) g_paused_fd = -1;
  if (g_let_go_fd != fd) return false;
  g_let_go_fd = -1;
  return true;
}

}  // namespace

int WaitForLock(int fd, bool message, std::chrono::milliseconds limit,
                const std::function<bool()>& give_up, std::chrono::milliseconds give_up_after) {
  for (;;) {
    if (LockCall(fd, message, false) == 0) return 0;
    if (errno != EINTR) break;
  }
  if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EACCES) return errno;
  const auto start = Steady::now();
  const auto deadline = start + limit;
  auto given_up = [&](Steady::time_point now) {
    if (PendingBreak() != 0) return true;
    return give_up && now - start >= give_up_after && give_up();
  };
  // A periodic signal makes the blocking call look at the deadline and at what gives the
  // wait up.
  const LockTicker ticker(std::min<Steady::duration>(kLockTick, limit));
  for (;;) {
    const bool blocking = ticker.Armed();
    if (LockCall(fd, message, blocking) == 0) return 0;
    const int error = errno;
    if (error != EINTR && error != EWOULDBLOCK && error != EAGAIN && error != EACCES) return error;
    const auto now = Steady::now();
    if (now >= deadline || given_up(now)) return EWOULDBLOCK;
    // No timer to interrupt a blocking call: slices of the tick, without blocking.
    if (!blocking) Sleep(std::min<Steady::duration>(kLockTick, deadline - now));
  }
}

TtyLine::~TtyLine() {
  CloseDevice();
}

std::string TtyLine::DevicePath(PortIndex port) {
  const std::string name = "RATEBOARD_COM" + std::to_string(port + 1);
  const char* value = std::getenv(name.c_str());
  // Set but empty names no device: never the default one (the programs refuse it first).
  if (value != nullptr) return value;
  return "/dev/ttyS" + std::to_string(port);
}

void TtyLine::CloseDevice() {
  DisarmStopInPause(fd_);
  if (fd_ >= 0) close(fd_);  // closing also drops both locks
  fd_ = -1;
  locked_ = false;
  held_for_pause_ = false;
  marked_ = false;  // the close drops the mark too
  yielded_at_.reset();
  message_locked_ = false;
  written_since_idle_ = false;
  pending_count_ = 0;
  lsr_unsupported_ = false;  // the next device may be a real UART
  temt_seen_ = false;
  temt_stale_ = false;
  modem_control_.reset();
  line_set_ = false;
  unchecked_ = false;
}

void TtyLine::Fail(LinkStep step, int error, const char* detail) {
  failure_ = LinkFailure{port_, device_, error, step, detail};
  abandoned_ = true;
  // What is left of our failed frame in the driver's queue is dropped: it would reach the
  // board later as a torn frame, and the close would wait for a stuck transmitter (up to
  // the driver's closing wait of 30 s). Only under our lock: the queue is ours then.
  if (fd_ >= 0 && locked_) tcflush(fd_, TCOFLUSH);
  CloseDevice();
}

bool TtyLine::OpenDevice(const std::string& path) {
  // Left non-blocking, so that a write never waits past the frame's time limit (writes
  // wait in poll(2) instead).
  const int fd = OpenWithoutWaitingWith(
      [&](int more) { return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | more); },
      AfterOpen::Nonblocking);
  if (fd < 0) {
    Fail(LinkStep::Open, errno);
    return false;
  }
  fd_ = fd;
  if (IsOwnTerminal(fd_)) {
    Fail(LinkStep::OwnTerminal, EBUSY);
    return false;
  }
  return true;
}

int TtyLine::QueuedBytes(int fd, int& queued) {
  return ioctl(fd, TIOCOUTQ, &queued);
}

int TtyLine::TransmitterStatus(int fd, unsigned& lsr) {
  return ioctl(fd, TIOCSERGETLSR, &lsr);
}

ssize_t TtyLine::WriteBytes(int fd, const uint8_t* data, size_t n) {
  return write(fd, data, n);
}

// Byte 1 of the device is the waiters' mark: a sender that finds the line taken holds a
// shared lock on it (an open-file-description lock, apart from the flock and from the
// message display's byte 0) for as long as it waits. A holder that lets go while the mark
// is there lets the waiter go first: it takes the line again only once the mark is gone
// (the waiter has the line) or after kHandOverLimit, so a sender that keeps the line
// through its pauses cannot starve the others. The limit is ten of the editor's tries (it
// tries every 20 ms) and bounds what a mark left by a sender that stopped trying costs.
constexpr off_t kWaiterMark = 1;
constexpr auto kHandOverLimit = 200ms;
constexpr auto kHandOverPoll = 2ms;

void TtyLine::MarkWaiting(bool waiting) {
  if (fd_ < 0 || marked_ == waiting) return;
  struct flock range {};
  range.l_type = waiting ? F_RDLCK : F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kWaiterMark;
  range.l_len = 1;
  int r = 0;
  while ((r = fcntl(fd_, F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
  }
  // A mark that cannot be set only costs the waiter its turn; the lock still decides.
  marked_ = waiting && r == 0;
}

bool TtyLine::OthersWait() const {
  if (fd_ < 0) return false;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kWaiterMark;
  range.l_len = 1;
  // Our own mark never conflicts with this probe: only other senders' marks show.
  return fcntl(fd_, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// Waits for another program's frame on the same device to end, or (NoWait) only looks.
LineReady TtyLine::TakeLock(HoldWait wait) {
  // Still held through the pause of our own last frame: the next frame goes on with it.
  held_for_pause_ = false;
  // Let go of in a stop (Ctrl-Z) during that pause: taken again as any frame takes it.
  if (DisarmStopInPause(fd_)) locked_ = false;
  if (locked_) return LineReady::Ready;
  auto busy = [this] {
    // Not failed yet: the device stays open, and the failure says who holds the line.
    failure_ = LinkFailure{port_, device_, EWOULDBLOCK, LinkStep::Lock,
                           "the line is busy with another program"};
    MarkWaiting(true);
    return LineReady::Busy;
  };
  // Let go for a waiter: its turn first.
  if (yielded_at_) {
    while (OthersWait() && Now() - *yielded_at_ < kHandOverLimit) {
      if (wait == HoldWait::NoWait) return busy();
      if (PendingBreak() != 0) break;
      ActiveClock().SleepFor(kHandOverPoll);
    }
    yielded_at_.reset();
  }
  // A free line is taken at once; the mark is only set while there is a wait.
  int error = 0;
  do {
    error = flock(fd_, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  } while (error == EINTR);
  if (error == EWOULDBLOCK || error == EAGAIN) {
    if (wait == HoldWait::NoWait) return busy();
    MarkWaiting(true);
    error = WaitForLock(fd_, false, lock_wait_);
  }
  MarkWaiting(false);
  if (error == 0) {
    locked_ = true;
    return LineReady::Ready;
  }
  if (error == EWOULDBLOCK) {
    Fail(LinkStep::Lock, EWOULDBLOCK, "the line is busy with another program");
  } else {
    Fail(LinkStep::Lock, error);
  }
  return LineReady::Failed;
}

void TtyLine::ReleaseLock() {
  if (locked_ && fd_ >= 0) {
    DisarmStopInPause(fd_);
    while (flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
    }
    if (OthersWait()) yielded_at_ = Now();
  }
  locked_ = false;
  held_for_pause_ = false;
}

// 1200 baud, 8 data bits, no parity, 1 stop bit, raw, no flow control; then read back.
bool TtyLine::SetLine() {
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    Fail(LinkStep::LineSettings, errno);
    return false;
  }
  // A device that does not take the line's settings is no serial line: it is left as it was.
  const termios before = t;
  auto put_back = [this, &before] {
    while (tcsetattr(fd_, TCSANOW, &before) != 0 && errno == EINTR) {
    }
  };
  if (!SetBoardLine(t, 0)) {
    Fail(LinkStep::LineSettings, errno);
    return false;
  }
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    const int error = errno;
    put_back();  // tcsetattr may have taken part of the settings
    Fail(LinkStep::LineSettings, error);
    return false;
  }
  termios back{};
  if (tcgetattr(fd_, &back) != 0) {
    const int error = errno;
    put_back();
    Fail(LinkStep::LineSettings, error);
    return false;
  }
  const bool as_set = cfgetospeed(&back) == B1200 && cfgetispeed(&back) == B1200 &&
                      (back.c_cflag & CSIZE) == CS8 &&
                      (back.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL)) == 0 &&
                      (back.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD) &&
                      (back.c_iflag & (IXON | IXOFF | IXANY)) == 0 && (back.c_oflag & OPOST) == 0 &&
                      (back.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0;
  if (!as_set) {
    put_back();
    Fail(LinkStep::LineSettings, EINVAL, "the device did not take 1200 baud 8N1 raw");
    return false;
  }
  return true;
}

// DTR (bit 0 of the value) on or off, RTS (bit 1) on or off.
void TtyLine::ApplyModemControl(uint8_t value) {
  if (modem_control_ == value) return;
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  const int r1 = ioctl(fd_, (value & 0x01) ? TIOCMBIS : TIOCMBIC, &dtr);
  const int e1 = errno;
  const int r2 = ioctl(fd_, (value & 0x02) ? TIOCMBIS : TIOCMBIC, &rts);
  const int e2 = errno;
  if ((r1 != 0 && !NoModemLines(e1)) || (r2 != 0 && !NoModemLines(e2))) {
    Fail(LinkStep::ModemControl, r1 != 0 ? e1 : e2);
    return;
  }
  modem_control_ = value;
}

void TtyLine::Open(PortIndex port) {
  port_ = port;
  // The port's device is read here, once for this open of the line.
  const std::string path = port <= 3 ? DevicePath(port) : std::string();
  if (fd_ >= 0 && path != device_) {
    EndMessage();
    CloseDevice();
  }
  device_ = path;
}

// The device of the port, opened unless it is open already.
bool TtyLine::OpenDevice() {
  if (port_ > 3) {
    Fail(LinkStep::Port, EINVAL);
    return false;
  }
  return fd_ >= 0 || OpenDevice(device_);
}

LineReady TtyLine::SetUp(HoldWait wait) {
  failure_.reset();
  abandoned_ = false;
  if (!OpenDevice()) return LineReady::Failed;
  const LineReady lock = TakeLock(wait);
  if (lock != LineReady::Ready) return lock;
  // The line keeps its settings while the device is open: set once per open.
  if (!line_set_) {
    if (!SetLine()) return LineReady::Failed;
    line_set_ = true;
  }
  ApplyModemControl(0x01);  // DTR on, RTS off from the first byte on
  return abandoned_ ? LineReady::Failed : LineReady::Ready;
}

// Returns when every byte written before has completely left the line, or fails the
// device after the time limit. Sleeps throughout; never spins.
void TtyLine::WaitIdle() {
  const auto deadline = Now() + drain_limit_;
  // The driver's queue, polled with sleeps so that a stuck transmitter cannot hold us.
  for (;;) {
    int queued = 0;
    if (QueuedBytes(fd_, queued) != 0) {
      if (errno == EINTR) continue;
      if (errno != ENOTTY && errno != EINVAL) {
        Fail(LinkStep::Drain, errno);
        return;
      }
      queued = 0;
    }
    if (queued <= 0) break;
    const auto now = Now();
    if (now >= deadline) {
      Fail(LinkStep::Drain, ETIMEDOUT, "the transmitter does not empty");
      return;
    }
    ActiveClock().SleepFor(
        std::min<std::chrono::nanoseconds>(queued * kLineByteTime, deadline - now));
  }
  while (tcdrain(fd_) != 0) {
    if (errno != EINTR) {
      Fail(LinkStep::Drain, errno);
      return;
    }
  }
  if (!WaitShiftRegister(deadline)) return;
  written_since_idle_ = false;
}

// The shift register, once the driver's queue is empty: asked of the driver where its
// answer can be trusted, else the last byte has left one byte time after its modelled
// hand-over (a byte handed over long ago, before a frame's pause, costs no further wait).
// False when the device failed.
bool TtyLine::WaitShiftRegister(std::chrono::nanoseconds deadline) {
  unsigned int lsr = 0;
  if (!lsr_unsupported_ && !temt_stale_) {
    if (TransmitterStatus(fd_, lsr) != 0) {
      lsr_unsupported_ = true;  // a pty, or a driver without the request
    } else {
      // A bit that has never been set on this open gets a few byte times only.
      const auto limit = temt_seen_ ? deadline : std::min(deadline, Now() + kStaleBitWait);
      while ((lsr & TIOCSER_TEMT) == 0 && Now() < limit) {
        ActiveClock().SleepFor(kStatusRetry);
        if (TransmitterStatus(fd_, lsr) != 0) break;
      }
      if ((lsr & TIOCSER_TEMT) != 0) {
        temt_seen_ = true;
        return true;
      }
      if (temt_seen_) {
        Fail(LinkStep::Drain, ETIMEDOUT, "the transmitter does not empty");
        return false;
      }
      temt_stale_ = true;  // the queue is empty, the bit never shows: it is not kept up to date
    }
  }
  SleepUntil(last_handover_ + kLineByteTime);
  return true;
}

// The collected bytes in one write, carried on after short writes within the frame's time
// limit; notes the modelled hand-over of the last byte. False when nothing was written.
bool TtyLine::WriteFrame() {
  const size_t n = pending_count_;
  pending_count_ = 0;
  if (n == 0) return false;
  const auto deadline = first_handover_ + drain_limit_;
  const char* detail = "";
  // One write that takes at least one byte: while the driver takes nothing, it waits until
  // it does, within the time limit (a pty that nobody reads fills up).
  auto write_some = [&](const uint8_t* data, size_t count, size_t) -> ssize_t {
    for (;;) {
      const ssize_t w = WriteBytes(fd_, data, count);
      if (w > 0) {
        written_since_idle_ = true;
        return w;
      }
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return w;
      pollfd p{fd_, POLLOUT, 0};
      const int ready = poll(&p, 1, ToPollTimeout(deadline - Now()));
      if (ready < 0 && errno != EINTR) return -1;
      if (ready == 0 || (ready < 0 && Now() >= deadline)) {
        detail = "the device takes no more bytes";
        errno = ETIMEDOUT;
        return -1;
      }
      if (ready > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
      }
      if (ready > 0 && (p.revents & POLLOUT) == 0 && (p.revents & (POLLERR | POLLHUP))) {
        errno = EIO;
        return -1;
      }
    }
  };
  const int error = WriteAllWith(pending_.data(), n, write_some);
  if (error != 0) {
    Fail(LinkStep::Send, error, detail);
    return false;
  }
  last_handover_ = first_handover_ + static_cast<int64_t>(n - 1) * kLineByteTime;
  return true;
}

std::optional<std::chrono::nanoseconds> TtyLine::Send(const LineFrame& frame) {
  if (abandoned_ || fd_ < 0 || !locked_) return std::nullopt;
  // The frame before must have left the line completely before this one's first byte.
  if (written_since_idle_) WaitIdle();
  if (abandoned_) return std::nullopt;
  first_handover_ = Now();
  std::copy(frame.bytes.begin(), frame.bytes.end(), pending_.begin());
  pending_count_ = frame.bytes.size();
  if (!WriteFrame() || abandoned_) return std::nullopt;
  unchecked_ = true;
  pause_follows_ = frame.kind == FrameKind::Row || frame.kind == FrameKind::TextBlock ||
                   frame.kind == FrameKind::TextEnd;
  return first_handover_;
}

void TtyLine::Release() {
  pending_count_ = 0;
  // A frame the board needs its pause for keeps the line until that pause has ended
  // (CheckAfterPause): another program's frame inside it could be lost on the board while
  // both programs took it as sent.
  if (locked_ && unchecked_ && pause_follows_ && !abandoned_) {
    held_for_pause_ = true;
    ArmStopInPause(fd_);
    return;
  }
  ReleaseLock();
}

// The frame left in one write and may still have been on its way out when the pause began;
// the pause outlasts it. A line that went away before the pause ended fails this frame, not
// the next one: the board may hold a cut frame, and the row it carried is sent again.
void TtyLine::CheckAfterPause() {
  FailIfLineGone();
  unchecked_ = false;
  if (held_for_pause_) ReleaseLock();
}

void TtyLine::FailIfLineGone() {
  if (!abandoned_ && fd_ >= 0 && LineGone()) Fail(LinkStep::Send, EIO, "the line went away");
}

bool TtyLine::BeginMessage(HoldWait wait) {
  failure_.reset();
  abandoned_ = false;
  if (!OpenDevice()) return false;
  if (message_locked_) return true;
  const int error = WaitForLock(fd_, true, wait == HoldWait::Wait ? message_wait_ : 0ms);
  if (error == 0) {
    message_locked_ = true;
    return true;
  }
  if (error == EWOULDBLOCK) {
    Fail(LinkStep::MessageLock, EWOULDBLOCK, "the message display is busy with another upload");
  } else {
    Fail(LinkStep::MessageLock, error);
  }
  return false;
}

void TtyLine::EndMessage() {
  if (message_locked_ && fd_ >= 0) {
    struct flock range {};
    range.l_type = F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    while (fcntl(fd_, F_OFD_SETLK, &range) != 0 && errno == EINTR) {
    }
  }
  message_locked_ = false;
}

bool TtyLine::LineGone() const {
  pollfd p{fd_, 0, 0};  // hang-up and error are always reported
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

WaitSource TtyLine::Source() const {
  return locked_ && !held_for_pause_ ? WaitSource() : SourceOfFd(fd_);
}

void TtyLine::LetGo() {
  if (fd_ < 0 || (locked_ && !held_for_pause_)) return;
  if (!LineGone()) return;
  if (unchecked_) {
    // Gone in the pause of a frame that returned before its bytes had left: that frame
    // fails, as CheckAfterPause would have found.
    unchecked_ = false;
    Fail(LinkStep::Send, EIO, "the line went away");
    return;
  }
  CloseDevice();  // not a failed frame: the next frame opens the device again
}

void TtyLine::Drain() {
  if (!abandoned_ && fd_ >= 0 && written_since_idle_) {
    WaitIdle();
    // The last frame has left the line only if the line was still there when it had.
    FailIfLineGone();
  }
}

}  // namespace rb
