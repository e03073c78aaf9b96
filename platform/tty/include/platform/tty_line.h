// The board's line on a Linux tty. COM1..COM4 are the devices named by the environment
// variables RATEBOARD_COM1..RATEBOARD_COM4, or /dev/ttyS0../dev/ttyS3 when they are unset;
// the name is read once, at Open. The device is opened at the first SetUp and kept open
// between frames; its line settings are made once per open.
// The line is shared frame by frame: each frame, every block of a text upload included,
// holds flock(LOCK_EX) on the device from its line set-up to its last byte, and a row or
// upload frame on to the end of its pause (CheckAfterPause), so frames of two programs on
// the same line never interleave and none lands in the pause the board needs after another
// program's row or block. A sender that waits marks itself (byte 1 of the device, see
// TakeLock), and a holder that lets go while one waits takes the line again only after the
// waiter had it, so that a sender keeping the line through its pauses starves nobody. A text upload
// also holds, for its whole length, a write lock on byte 0 of the device (an open-file-description
// lock, F_OFD_SETLKW, independent of the flock), so two uploads never mix their blocks while rows
// and commands still go out between them. Both locks are waited for blocking, with a deadline:
// about 5 s for the line (a frame holds it for at most 0.6 s), about 60 s for the message display
// (the longest upload takes 14.5 s); with HoldWait::NoWait (the editor) the line's lock is only
// tried, and a line held by another program is Busy at once. No TIOCEXCL: the command tool
// can still send while the editor runs.
//
// A frame goes to the driver in one write(2); Send returns at once with the moment of that
// write, the first byte's hand-over (the board link times the rest and the pause from it).
// Before a frame's first byte the previous frame has completely left the line: the
// driver's queue empty (tcdrain), then the transmitter-empty bit where the driver keeps it up to
// date, else one byte time after the last byte's modelled hand-over. A driver whose
// transmitter-empty bit has not once been seen set is given only a few byte times to show
// it after its queue emptied; if it does not, the bit is taken as stale for the rest of the
// open (USB adapters that never refresh it) and the byte-time rule applies. Modem control
// 01h means DTR on, RTS off.
//
// A device that fails (cannot be opened or set up, lock not obtained in time, write error,
// a queue that does not empty within the time limit, a trusted transmitter that never
// empties) abandons the frame: nothing more of it is sent, the device is closed, Failure()
// tells what happened, and the next SetUp tries again.
//
// Between frames the open device can be watched for hang-up (Source): a USB adapter pulled
// out hangs the tty up, and LetGo closes it at once, so that the adapter plugged back gets
// its old name instead of the next free one while the dead one is held.
//
// Timing uses the active clock, so tests run it on a FakeClock.
//
// The lock belongs to the open file: a process that forks must not share a TtyLine's open
// device with its child.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "boardlink/line.h"

namespace rb {

// Waits, blocking, for an exclusive lock on fd: flock(LOCK_EX), or with message a write lock
// on byte 0 held by the open file description (F_OFD_SETLKW). 0 once it is had (the moment
// its holder lets go); EWOULDBLOCK when `limit` has passed, a break or terminating signal is
// pending, or give_up() says so once the wait has lasted give_up_after; another errno when
// the lock call itself fails.
int WaitForLock(int fd, bool message, std::chrono::milliseconds limit,
                const std::function<bool()>& give_up = {},
                std::chrono::milliseconds give_up_after = std::chrono::milliseconds(0));

class TtyLine : public Line {
 public:
  TtyLine() = default;
  TtyLine(const TtyLine&) = delete;
  TtyLine& operator=(const TtyLine&) = delete;
  ~TtyLine() override;  // closes the device; its settings stay as they are

  void Open(PortIndex port) override;
  LineReady SetUp(HoldWait wait) override;
  std::optional<std::chrono::nanoseconds> Send(const LineFrame& frame) override;
  void Release() override;
  bool BeginMessage(HoldWait wait) override;
  void EndMessage() override;
  void CheckAfterPause() override;
  void Drain() override;
  std::optional<LinkFailure> Failure() const override { return failure_; }
  std::string DeviceName() const override { return device_; }
  WaitSource Source() const override;
  void LetGo() override;

  // How long to wait for another program's frame, and for the transmitter to empty.
  void SetLimits(std::chrono::milliseconds lock_wait, std::chrono::milliseconds drain_limit) {
    lock_wait_ = lock_wait;
    drain_limit_ = drain_limit;
  }
  // How long a text upload waits for another program's upload to end.
  void SetMessageWait(std::chrono::milliseconds wait) { message_wait_ = wait; }
  // The device of a port index 0..3.
  static std::string DevicePath(PortIndex port);

  // The transmitter-empty bit of this open device has shown itself stale; frames are
  // timed by the byte time instead.
  bool TransmitterBitStale() const { return temt_stale_; }

 protected:
  // The driver's two answers about its transmitter, as ioctl(2) gives them (0, or -1 with
  // errno); tests replace them to play drivers that a pty cannot.
  virtual int QueuedBytes(int fd, int& queued);          // TIOCOUTQ
  virtual int TransmitterStatus(int fd, unsigned& lsr);  // TIOCSERGETLSR
  // One write(2) of bytes to the device.
  virtual ssize_t WriteBytes(int fd, const uint8_t* data, size_t n);

 private:
  void Fail(LinkStep step, int error, const char* detail = "");
  void CloseDevice();
  bool OpenDevice(const std::string& path);
  bool OpenDevice();
  LineReady TakeLock(HoldWait wait);
  void ReleaseLock();
  void MarkWaiting(bool waiting);  // this sender waits for the line (byte 1's mark)
  bool OthersWait() const;         // another sender's mark is there
  bool SetLine();
  void ApplyModemControl(uint8_t value);
  void WaitIdle();
  bool WaitShiftRegister(std::chrono::nanoseconds deadline);
  bool WriteFrame();
  bool LineGone() const;  // hung up or in error
  void FailIfLineGone();  // fails the frame just sent when the line is gone

  int fd_ = -1;
  uint8_t port_ = 0;
  std::string device_;
  bool line_set_ = false;        // the line settings made on this open
  bool unchecked_ = false;       // a frame sent whose pause has not been checked yet
  bool locked_ = false;          // the line, for the frame in progress
  bool held_for_pause_ = false;  // ... kept through the pause after our last frame
  bool pause_follows_ = false;   // the last frame sent is one the board pauses after
  bool marked_ = false;          // our waiter's mark is set
  // When we let go of the line while another sender waited: it goes first.
  std::optional<std::chrono::nanoseconds> yielded_at_;
  bool message_locked_ = false;        // the message display, for the upload in progress
  bool abandoned_ = false;             // the current frame failed
  bool written_since_idle_ = false;    // a byte may still be on its way out
  std::array<uint8_t, 64> pending_{};  // the frame's bytes not yet written
  size_t pending_count_ = 0;
  std::chrono::nanoseconds first_handover_{0};  // when the first pending byte was handed over
  std::chrono::nanoseconds last_handover_{0};   // the modelled hand-over of the last byte sent
  bool lsr_unsupported_ = false;          // the driver cannot tell when its shift register is empty
  bool temt_seen_ = false;                // this open showed the transmitter-empty bit set
  bool temt_stale_ = false;               // ... or showed that the bit is never set
  std::optional<uint8_t> modem_control_;  // as last applied to the device
  std::optional<LinkFailure> failure_;
  std::chrono::milliseconds lock_wait_{5000};
  std::chrono::milliseconds drain_limit_{2000};
  std::chrono::milliseconds message_wait_{60000};
};

}  // namespace rb
