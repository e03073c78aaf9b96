// The board's line as the board link uses it: whole frames, in the transport's own verbs.
// A transport (a Linux tty, a serial server, a test's recording line) is one class that fills
// these verbs; none of them ever reads a frame's bytes back to learn what it carries, since
// every frame comes with its kind and its row or block number.
//
// The life of a frame (the board link's SendRow & co. and the editor's own sender do this):
//   line.Open(port)            once, and again when the port changes: the device or URL of
//                              the port is read here and kept for this open
//   line.SetUp(wait)           the line for one frame: open the device if it is not, take
//                              it from other senders, 1200 baud 8N1, DTR on, RTS off
//   line.Send(frame)           the frame's eleven bytes handed over; gives when the first
//                              went (the board link times the rest: boardlink/pacing.h)
//   line.Release()             the line back to other senders
//   ... the frame's pause, from the hand-over of its last byte ...
//   line.CheckAfterPause()     a line gone meanwhile fails that frame
// A text upload holds the message display around its frames (BeginMessage, EndMessage),
// sets up once and takes the line again for each later block (SetUp again, Send, Release).
// Drain before the program ends. Failure() tells why the last step failed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "console/installer.h"
#include "console/wait.h"

namespace rb {

using PortIndex = uint8_t;  // 0..3 for COM1..COM4
using BoardFrame = std::array<uint8_t, 11>;

// What a frame is, so that a transport that cares (a log, an MQTT topic, a test) never
// decodes its bytes.
enum class FrameKind : uint8_t {
  Row,        // the rates of a board row (and the row-frame commands of the tool)
  Command,    // a one-byte command (tests, cursor, maker's data)
  Speed,      // the message display's scroll speed
  TextBlock,  // eight bytes of a text upload
  TextEnd,    // the end frame of a text upload
  Clock,      // the date and time
};

struct LineFrame {
  FrameKind kind = FrameKind::Command;
  // The board row 1..24 (a row command of the tool: its number), the command number, or the
  // block number 128..255 of an upload; 0 for the speed and clock frames.
  uint16_t number = 0;
  BoardFrame bytes{};
  // A row's two rate texts as they were given (marks included), for a transport that
  // carries texts rather than bytes (a broker); empty for the other kinds.
  std::string buy{};
  std::string sell{};
};

// The step where a frame failed.
enum class LinkStep : uint8_t {
  Port,          // no such port (only COM1..COM4 exist)
  Name,          // the port's name is no usable device or URL
  Open,          // opening the device
  OwnTerminal,   // the device is the terminal the program runs in (refused untouched)
  Lock,          // taking the line from other senders
  LockFile,      // a serial server's lock file cannot be used; the detail is its path
  MessageLock,   // taking the message display from another upload
  LineSettings,  // setting the line to 1200 baud 8N1 raw
  ModemControl,  // DTR on, RTS off
  Connect,       // reaching a serial server
  Connection,    // keeping the connection to it
  Send,          // handing the frame's bytes over
  Drain,         // waiting for the line to empty
};

// A frame that could not be sent: which COM port, which device, which step, which OS error.
struct LinkFailure {
  PortIndex port = 0;
  std::string device;  // the device path or URL tried
  int error = 0;       // errno
  LinkStep step = LinkStep::Send;
  std::string detail;  // what more the transport knows, in words; may be empty
};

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
  LockFile,     // a serial server's lock file cannot be used (named by the detail)
  Other,
};
LinkCause CauseOf(const LinkFailure& failure);

// The port's name as the user knows it: "COM1" .. "COM4".
std::string PortName(PortIndex port);

// Whether a set-up may wait for another program's hold on the line (or an upload's on the
// message display): the command tool waits, up to the line's limit; the editor never does
// and asks again from its own wait.
enum class HoldWait { Wait, NoWait };

enum class LineReady {
  Ready,   // the line is this sender's until Release
  Busy,    // HoldWait::NoWait only: another sender has it now; ask again. Failure() tells
           // who holds it (a Lock step): the frame's failure if the caller gives up
  Failed,  // Failure() tells why; the next SetUp tries again from the start
};

class Line {
 public:
  virtual ~Line() = default;
  // The port the next frames are for. The port's device or URL is chosen here, once per
  // open; a line open for another port lets go of it first. Cheap when nothing changes.
  virtual void Open(PortIndex port) = 0;
  // Makes the line ready for one frame (see the top of this file). Clears Failure().
  virtual LineReady SetUp(HoldWait wait) = 0;
  // Hands the frame to the line, after a SetUp that said Ready. Before the first byte the
  // frame before has completely left the line. Gives the moment (on the active clock) the
  // first byte was handed over; empty when the frame failed (Failure()). Never waits for the
  // frame's pause.
  virtual std::optional<std::chrono::nanoseconds> Send(const LineFrame& frame) = 0;
  // The line back to other senders; also after a failed or cut frame.
  virtual void Release() = 0;
  // A text upload holds the message display for its whole length, so that the blocks of two
  // uploads never mix while other frames still pass between its blocks. False, with
  // Failure(), when it could not be had.
  virtual bool BeginMessage(HoldWait /*wait*/) { return true; }
  virtual void EndMessage() {}
  // At the end of a frame's pause: a transport that returned before the frame's bytes had
  // left checks that the line is still there; a line gone meanwhile fails that frame.
  virtual void CheckAfterPause() {}
  // Returns when every byte handed over has left the line (or the line has failed).
  virtual void Drain() {}
  // Whether the sender waits the board's pauses after its frames. A broker's line does not:
  // the agents at the boards keep them.
  virtual bool KeepsPauses() const { return true; }
  // Between frames: the source the editor's wait watches; it shows kGone when the open
  // line goes away (an adapter pulled out). Invalid when nothing is open.
  virtual WaitSource Source() const { return {}; }
  // The source showed kGone: lets go of the device at once, so that an adapter plugged back
  // gets its old name; the next SetUp opens it again. Not a failed frame.
  virtual void LetGo() {}
  // Between frames, and in a frame's pause too, a line may want more of the program's wait
  // than its going away: input on Source() read as it comes (SourceWants() holds kInput;
  // kOutput while bytes wait for room on a connection), and a moment of the active clock by
  // which Service() must run (ServiceAt(); empty: none).
  // Service() does that work: reads what came, keeps a connection alive, closes one kept
  // idle, lets go for another program that waits. It never sends a frame, and a frame's
  // failure stays that frame's (Failure() is left as it is).
  virtual SourceEvents SourceWants() const { return kGone; }
  virtual std::optional<std::chrono::nanoseconds> ServiceAt() const { return std::nullopt; }
  virtual void Service() {}
  // The failure of the last step since the last SetUp or BeginMessage; empty while frames
  // go through.
  virtual std::optional<LinkFailure> Failure() const = 0;
  // The device or URL of the port as chosen at Open, for messages; empty when unknown.
  virtual std::string DeviceName() const { return {}; }
};

// The line the board link sends on: the program installs its port's line, a test a
// RecordingLine (boardlink/recording_line.h); a frame with none installed stops the program.
using LineInstaller = Installer<Line>;
Line& ActiveLine();

}  // namespace rb
