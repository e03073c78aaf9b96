// The board command tool: one run checks the port and command arguments, sends one command
// to the board over the board link and ends. A bad command line is answered with the help
// text. RunBoardCmd is the whole program; main only sets up the platform around it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "boardlink/line.h"

namespace rb {

using CommandNumber = uint8_t;

// Exit status after the help text: a bad command line is a failure for the calling script.
inline constexpr int kHelpExitStatus = 2;
// Extra wait after a row command, on top of the row frame's own pause.
inline constexpr uint16_t kRowCommandWait = 200;

// The 25 lines of the help, in code page 852, each with its first byte (BEL on line 1, LF on
// line 25). Lines 1 to 24 are followed by a line end, line 25 is not.
inline constexpr int kHelpLineCount = 25;
extern const std::array<std::string_view, kHelpLineCount> HelpText;

// What a command number makes the tool send.
enum class CommandAction {
  Rejected,  // not an accepted command number: the help
  Row,       // SendRow(command, arg3, arg4), then kRowCommandWait
  Command,   // SendCommand(command)
  Clock,     // SendClock()
  Speed,     // SendScrollSpeed(arg3, arg4)
  TextFile,  // SendTextFile(arg3)
};
// The action of a converted command-line value (any 32-bit value; only 1..128 can be good).
CommandAction ActionOf(int32_t command);

// Sends the command with arguments 3 and 4; a frame that could not be sent stops the
// program with the runtime-error report (StopOnLinkFailure).
void DispatchCommand(CommandNumber command, std::string_view arg3, std::string_view arg4);

// When the board link failed to send a frame: the runtime-error report with the OS error
// number as exit status and one plain line on standard error. Returns when all went through.
void StopOnLinkFailure();
// Who may open a device: its owner, group and mode, and whether the program already has
// that group.
struct DeviceAccess {
  bool known = false;  // the device could be looked at
  std::string owner;   // user and group names (numbers where the system has no name)
  std::string group;
  unsigned mode = 0;  // permission bits
  bool in_group = false;
};
// The device as the system shows it now (stat, and the program's groups).
DeviceAccess DeviceAccessOf(const std::string& device);

// That line, without the program name: "COM1 (/dev/ttyS0): cannot open: Permission denied
// (the device is root:dialout 0660: add the user to the dialout group and log in again)".
// A refused access names the device's group when that group may read and write it, and
// otherwise its owner and mode and the udev rule of CONNECTING.md.
std::string LinkFailureText(const LinkFailure& failure);
// The words of the failed step: "cannot connect (no answer within 3000 ms)".
std::string FailedStepText(const LinkFailure& failure);
std::string LinkFailureText(const LinkFailure& failure, const DeviceAccess& access);

// Writes the help text, waits for Enter (or the end of input) and ends with kHelpExitStatus.
[[noreturn]] void ShowHelp();

// The main sequence: arguments, dispatch, ExitProgram(0).
void RunBoardCmd();

}  // namespace rb
