// The UART seam of the board link: 8-bit registers at 16-bit I/O addresses, and the port
// initialisation service that InitLine calls. The real implementation (platform/) drives a
// Linux tty; SimulatedUart (boardlink/sim_uart.h) is an 8250 on a virtual clock for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "console/installer.h"

namespace rb {

// A frame that could not be sent: which COM port, which device, which OS error.
struct LinkFailure {
  uint8_t port = 0;    // 0..3 for COM1..COM4
  std::string device;  // the device path tried
  int error = 0;       // errno
  std::string what;    // what was being done: "open", "write", "lock", "drain", ...
};

// The step of a failure where the device named for the port is the program's own terminal:
// refused before any of its settings is changed (error EBUSY).
inline constexpr const char* kOwnTerminalStep = "own terminal";

// What a failed frame was doing, read from LinkFailure::what: its step, and whether `what`
// names the step alone or adds a detail in brackets ("drain (the transmitter does not
// empty)").
enum class LinkStep {
  Send,          // "write", or no step named
  Lock,          // waiting for the line or for the message display
  Drain,         // waiting for the line to empty
  LineSettings,  // setting the line to 1200 baud 8N1
  OwnTerminal,   // kOwnTerminalStep
  Connect,       // reaching a serial server, or keeping its connection
  Other,
};
struct FailedStep {
  LinkStep step = LinkStep::Other;
  bool plain = true;  // `what` is the step's name alone
};
FailedStep StepOf(const LinkFailure& failure);

// Why a frame failed, in the user's terms (the editor's notice names it): the step where that
// says more than the OS error, else the OS error.
enum class LinkCause {
  OwnTerminal,  // the port's device is the program's own terminal
  NotSerial,    // the device takes no line settings: it is no serial port
  SetUp,        // the line settings were not taken
  NoAccess,     // the device may not be opened
  NoDevice,     // there is no such device
  Busy,         // another program has the line
  Io,           // an input/output error
  Stuck,        // the line takes no more bytes, or does not empty
  NoServer,     // a serial server cannot be reached
  Other,
};
LinkCause CauseOf(const LinkFailure& failure);

// A lock file that could not be used (a serial server's: `what` is "lock file PATH (cause)"):
// its path, or empty for any other failure.
std::string LockFileOf(const LinkFailure& failure);

// The port's name as the user knows it: "COM1" .. "COM4".
std::string PortName(uint8_t port);

class Uart {
 public:
  virtual ~Uart() = default;
  // The port initialisation service: port number 0..3 and the BIOS parameter byte.
  virtual void InitPort(uint8_t port, uint8_t params) = 0;
  virtual uint8_t ReadRegister(uint16_t address) = 0;
  virtual void WriteRegister(uint16_t address, uint8_t value) = 0;
  // The bytes of one frame have all been handed over; a pause or the end of the frame
  // follows. A UART that collects a frame's bytes sends them now; it may return before the
  // last of them would have been handed over byte by byte, and then gives that moment (on
  // the active clock): the pause after the frame runs from it. Empty: from now.
  virtual std::optional<std::chrono::nanoseconds> Flush() { return std::nullopt; }
  // The line is shared frame by frame. InitPort takes it for the frame that follows; a text
  // upload, which initialises the line once, takes it again with BeginFrame for each of its
  // later frames. EndFrame hands it back to other senders.
  virtual void BeginFrame() {}
  virtual void EndFrame() {}
  // A text upload holds the message display for its whole length, so that the blocks of two
  // uploads never mix; other frames still pass between its blocks. False, with Failure()
  // telling why, when the message display could not be had.
  virtual bool BeginMessage(uint8_t /*port*/) { return true; }
  virtual void EndMessage() {}
  // At the end of the pause after a frame. A UART that returned from the frame before its
  // last byte had left checks that the line is still there: a line gone meanwhile (an
  // adapter pulled, the far end closed) fails that frame, whose bytes may have been cut.
  virtual void AfterPause() {}
  // Returns when every byte written so far has left the line (or the device has failed).
  virtual void Drain() {}
  // Between frames: a descriptor that shows hang-up or error (POLLHUP, POLLERR) when the
  // open line's device goes away, for a key wait to watch; -1 when nothing is open.
  virtual int LineWatchFd() const { return -1; }
  // Between frames: lets go of the open device at once when it has gone away (hang-up or
  // error), so that an adapter plugged back gets its old name; the next frame opens it
  // again. True when it was let go.
  virtual bool LetGoOfGoneLine() { return false; }
  // The last failure since the last InitPort; empty while frames go through.
  virtual std::optional<LinkFailure> Failure() const { return std::nullopt; }
};

// The UART the board link talks to: the program installs its line, a test a SimulatedUart;
// a frame with none installed stops the program.
using UartInstaller = Installer<Uart>;
Uart& ActiveUart();

}  // namespace rb
