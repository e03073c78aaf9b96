// The board link's UART on a Linux tty. COM1..COM4 are the devices named by the
// environment variables RATEBOARD_COM1..RATEBOARD_COM4, or /dev/ttyS0../dev/ttyS3 when
// they are unset. The device is opened at the first InitPort and kept open between frames;
// each frame (a whole text upload too) holds flock(LOCK_EX) on it, so frames of two
// programs on the same line never interleave. No TIOCEXCL: the command tool can still send
// while the editor runs.
//
// The 8250 registers map onto the tty: a line status read returns only when every byte
// written before has left the line (so the board link's polling blocks instead of
// spinning), a data register write is one write(2) of the byte, and modem control 01h
// means DTR on, RTS off. A device that fails (cannot be opened or set up, lock not
// obtained in time, write error, transmitter that never empties) abandons the frame: the
// rest of its register writes do nothing, status reads show an empty transmitter at once,
// the device is closed, Failure() tells what happened, and the next InitPort tries again.
//
// The lock belongs to the open file: a process that forks must not share a TtyUart's open
// device with its child.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "boardlink/uart.h"

namespace rb {

class TtyUart : public Uart {
 public:
  TtyUart() = default;
  TtyUart(const TtyUart&) = delete;
  TtyUart& operator=(const TtyUart&) = delete;
  ~TtyUart() override;  // closes the device; its settings stay as they are

  void InitPort(uint8_t port, uint8_t params) override;
  uint8_t ReadRegister(uint16_t address) override;
  void WriteRegister(uint16_t address, uint8_t value) override;
  void EndFrame() override;
  void Drain() override;
  std::optional<LinkFailure> Failure() const override { return failure_; }

  // How long to wait for another program's frame, and for the transmitter to empty.
  void SetLimits(std::chrono::milliseconds lock_wait, std::chrono::milliseconds drain_limit) {
    lock_wait_ = lock_wait;
    drain_limit_ = drain_limit;
  }

  // The device of a port index 0..3.
  static std::string DevicePath(uint8_t port);
  // A plain-language line for a failure: "COM2 (/dev/ttyUSB0): write: Input/output error".
  static std::string Describe(const LinkFailure& failure);

 private:
  void Fail(const char* what, int error);
  void CloseDevice();
  bool OpenDevice(const std::string& path);
  bool TakeLock();
  bool SetLine();
  void ApplyModemControl(uint8_t value);
  void WaitIdle();
  void WriteByte(uint8_t b);

  int fd_ = -1;
  uint8_t port_ = 0;
  std::string device_;
  bool locked_ = false;
  bool abandoned_ = false;           // the current frame failed
  bool written_since_idle_ = false;  // a byte may still be on its way out
  std::chrono::steady_clock::time_point last_write_{};  // when the last byte was handed over
  bool lsr_unsupported_ = false;     // the driver cannot tell when its shift register is empty
  uint8_t line_control_ = 0x03;
  std::optional<uint8_t> modem_control_;  // as last applied to the device
  std::optional<LinkFailure> failure_;
  std::chrono::milliseconds lock_wait_{5000};
  std::chrono::milliseconds drain_limit_{2000};
};

}  // namespace rb
