#include "platform/tty_uart.h"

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
enum class Reg { None, TxData, LineControl, LineStatus, ModemControl };

struct Decoded {
  uint8_t port = 0;
  Reg reg = Reg::None;
};

// An I/O address back to the port and register the board link meant.
Decoded Decode(uint16_t address) {
  for (uint8_t p = 0; p < 4; ++p) {
    if (address == TxDataPorts[p]) return {p, Reg::TxData};
    if (address == LineControlPorts[p]) return {p, Reg::LineControl};
    if (address == LineStatusPorts[p]) return {p, Reg::LineStatus};
    if (address == ModemControlPorts[p]) return {p, Reg::ModemControl};
  }
  return {};
}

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

TtyUart::~TtyUart() {
  CloseDevice();
}

std::string TtyUart::DevicePath(uint8_t port) {
  const std::string name = "RATEBOARD_COM" + std::to_string(port + 1);
  const char* value = std::getenv(name.c_str());
  // Set but empty names no device: never the default one (the programs refuse it first).
  if (value != nullptr) return value;
  return "/dev/ttyS" + std::to_string(port);
}

void TtyUart::CloseDevice() {
  if (fd_ >= 0) close(fd_);  // closing also drops both locks
  fd_ = -1;
  locked_ = false;
  message_locked_ = false;
  written_since_idle_ = false;
  pending_count_ = 0;
  lsr_unsupported_ = false;  // the next device may be a real UART
  temt_seen_ = false;
  temt_stale_ = false;
  modem_control_.reset();
}

void TtyUart::Fail(const char* what, int error) {
  failure_ = LinkFailure{port_, device_, error, what};
  abandoned_ = true;
  // What is left of our failed frame in the driver's queue is dropped: it would reach the
  // board later as a torn frame, and the close would wait for a stuck transmitter (up to
  // the driver's closing wait of 30 s). Only under our lock: the queue is ours then.
  if (fd_ >= 0 && locked_) tcflush(fd_, TCOFLUSH);
  CloseDevice();
}

bool TtyUart::OpenDevice(const std::string& path) {
  // Left non-blocking, so that a write never waits past the frame's time limit (writes
  // wait in poll(2) instead).
  const int fd = OpenWithoutWaitingWith(
      [&](int more) { return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | more); },
      AfterOpen::Nonblocking);
  if (fd < 0) {
    Fail("open", errno);
    return false;
  }
  fd_ = fd;
  if (IsOwnTerminal(fd_)) {
    Fail(kOwnTerminalStep, EBUSY);
    return false;
  }
  return true;
}

int TtyUart::QueuedBytes(int fd, int& queued) {
  return ioctl(fd, TIOCOUTQ, &queued);
}

int TtyUart::TransmitterStatus(int fd, unsigned& lsr) {
  return ioctl(fd, TIOCSERGETLSR, &lsr);
}

ssize_t TtyUart::WriteBytes(int fd, const uint8_t* data, size_t n) {
  return write(fd, data, n);
}

// Waits for another program's frame on the same device to end.
bool TtyUart::TakeLock() {
  if (locked_) return true;
  const int error = WaitForLock(fd_, false, lock_wait_, give_up_, give_up_after_);
  if (error == 0) {
    locked_ = true;
    return true;
  }
  if (error == EWOULDBLOCK) {
    Fail("lock (the line is busy with another program)", EWOULDBLOCK);
  } else {
    Fail("lock", error);
  }
  return false;
}

void TtyUart::ReleaseLock() {
  if (locked_ && fd_ >= 0) {
    while (flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
    }
  }
  locked_ = false;
}

// 1200 baud, 8 data bits, no parity, 1 stop bit, raw, no flow control; then read back.
bool TtyUart::SetLine() {
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    Fail("line settings", errno);
    return false;
  }
  // A device that does not take the line's settings is no serial line: it is left as it was.
  const termios before = t;
  auto put_back = [this, &before] {
    while (tcsetattr(fd_, TCSANOW, &before) != 0 && errno == EINTR) {
    }
  };
  if (!SetBoardLine(t, 0)) {
    Fail("line settings", errno);
    return false;
  }
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    const int error = errno;
    put_back();  // tcsetattr may have taken part of the settings
    Fail("line settings", error);
    return false;
  }
  termios back{};
  if (tcgetattr(fd_, &back) != 0) {
    const int error = errno;
    put_back();
    Fail("line settings", error);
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
    Fail("line settings (the device did not take 1200 baud 8N1 raw)", EINVAL);
    return false;
  }
  return true;
}

// Bit 0 of the modem control register is DTR, bit 1 RTS.
void TtyUart::ApplyModemControl(uint8_t value) {
  if (modem_control_ == value) return;
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  const int r1 = ioctl(fd_, (value & 0x01) ? TIOCMBIS : TIOCMBIC, &dtr);
  const int e1 = errno;
  const int r2 = ioctl(fd_, (value & 0x02) ? TIOCMBIS : TIOCMBIC, &rts);
  const int e2 = errno;
  if ((r1 != 0 && !NoModemLines(e1)) || (r2 != 0 && !NoModemLines(e2))) {
    Fail("modem control", r1 != 0 ? e1 : e2);
    return;
  }
  modem_control_ = value;
}

// The device of the port, opened unless it is open already.
bool TtyUart::OpenFor(uint8_t port) {
  port_ = port;
  if (port > 3) {
    device_.clear();
    Fail("no such port", EINVAL);
    return false;
  }
  const std::string path = DevicePath(port);
  if (fd_ >= 0 && path != device_) CloseDevice();
  device_ = path;
  return fd_ >= 0 || OpenDevice(path);
}

void TtyUart::InitPort(uint8_t port, uint8_t) {
  // The parameter byte is always 1200 baud 8N1 in this system; the tty is set to that.
  failure_.reset();
  abandoned_ = false;
  if (!OpenFor(port)) return;
  if (!TakeLock()) return;
  if (!SetLine()) return;
  ApplyModemControl(0x01);  // DTR on, RTS off from the first byte on
}

// Returns when every byte written before has completely left the line, or fails the
// device after the time limit. Sleeps throughout; never spins.
void TtyUart::WaitIdle() {
  const auto deadline = Now() + drain_limit_;
  // The driver's queue, polled with sleeps so that a stuck transmitter cannot hold us.
  for (;;) {
    int queued = 0;
    if (QueuedBytes(fd_, queued) != 0) {
      if (errno == EINTR) continue;
      if (errno != ENOTTY && errno != EINVAL) {
        Fail("drain", errno);
        return;
      }
      queued = 0;
    }
    if (queued <= 0) break;
    const auto now = Now();
    if (now >= deadline) {
      Fail("drain (the transmitter does not empty)", ETIMEDOUT);
      return;
    }
    ActiveClock().SleepFor(
        std::min<std::chrono::nanoseconds>(queued * kLineByteTime, deadline - now));
  }
  while (tcdrain(fd_) != 0) {
    if (errno != EINTR) {
      Fail("drain", errno);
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
bool TtyUart::WaitShiftRegister(std::chrono::nanoseconds deadline) {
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
        Fail("drain (the transmitter does not empty)", ETIMEDOUT);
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
bool TtyUart::WriteFrame() {
  const size_t n = pending_count_;
  pending_count_ = 0;
  if (n == 0) return false;
  const auto deadline = first_handover_ + drain_limit_;
  const char* step = "write";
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
        step = "write (the device takes no more bytes)";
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
    Fail(step, error);
    return false;
  }
  last_handover_ = first_handover_ + static_cast<int64_t>(n - 1) * kLineByteTime;
  return true;
}

uint8_t TtyUart::ReadRegister(uint16_t address) {
  const Decoded d = Decode(address);
  const bool ours = !abandoned_ && fd_ >= 0 && d.port == port_;
  switch (d.reg) {
    case Reg::LineStatus:
      // Inside a frame the next byte is taken at once; before a frame's first byte the
      // frame before must have left the line.
      if (ours && pending_count_ == 0 && written_since_idle_) WaitIdle();
      return kLineStatusIdle;
    case Reg::LineControl:
      return line_control_;
    case Reg::ModemControl:
      return modem_control_.value_or(0);
    default:
      return 0xFF;
  }
}

void TtyUart::WriteRegister(uint16_t address, uint8_t value) {
  const Decoded d = Decode(address);
  if (abandoned_ || fd_ < 0 || d.port != port_) return;
  switch (d.reg) {
    case Reg::TxData:
      if (pending_count_ == 0) first_handover_ = Now();
      pending_[pending_count_++] = value;
      if (pending_count_ == pending_.size()) Flush();
      break;
    case Reg::LineControl:
      line_control_ = value;
      break;  // the line stays 8N1
    case Reg::ModemControl:
      ApplyModemControl(value);
      break;
    default:
      break;
  }
}

std::optional<std::chrono::nanoseconds> TtyUart::Flush() {
  if (abandoned_ || fd_ < 0) {
    pending_count_ = 0;
    return std::nullopt;
  }
  if (!WriteFrame() || abandoned_) return std::nullopt;
  return last_handover_;
}

void TtyUart::BeginFrame() {
  if (abandoned_ || fd_ < 0) return;
  TakeLock();
}

void TtyUart::EndFrame() {
  Flush();  // a frame's bytes never wait for another sender's frame
  ReleaseLock();
}

// The frame left in one write and may still have been on its way out when the pause began;
// the pause outlasts it. A line that went away before the pause ended fails this frame, not
// the next one: the board may hold a cut frame, and the row it carried is sent again.
void TtyUart::AfterPause() {
  FailIfLineGone();
}

void TtyUart::FailIfLineGone() {
  if (!abandoned_ && fd_ >= 0 && LineGone()) Fail("write (the line went away)", EIO);
}

bool TtyUart::BeginMessage(uint8_t port) {
  failure_.reset();
  abandoned_ = false;
  if (!OpenFor(port)) return false;
  if (message_locked_) return true;
  const int error = WaitForLock(fd_, true, message_wait_, give_up_, give_up_after_);
  if (error == 0) {
    message_locked_ = true;
    return true;
  }
  if (error == EWOULDBLOCK) {
    Fail("lock (the message display is busy with another upload)", EWOULDBLOCK);
  } else {
    Fail("lock", error);
  }
  return false;
}

void TtyUart::EndMessage() {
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

bool TtyUart::LineGone() const {
  pollfd p{fd_, 0, 0};  // hang-up and error are always reported
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool TtyUart::LetGoOfGoneLine() {
  if (fd_ < 0 || locked_) return false;
  if (!LineGone()) return false;
  CloseDevice();  // not a failed frame: the next frame opens the device again
  return true;
}

void TtyUart::Drain() {
  Flush();
  if (!abandoned_ && fd_ >= 0 && written_since_idle_) {
    WaitIdle();
    // The last frame has left the line only if the line was still there when it had.
    FailIfLineGone();
  }
}

}  // namespace rb
