// The board command tool: one run checks the port and command arguments, sends one command
// to the board over the board link and ends. A bad command line is answered with the help
// text. RunBoardCmd is the whole program; main only sets up the platform around it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "boardlink/line.h"
#include "console/os.h"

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

// One row of the board's commands: the numbers first..last, what the tool sends for them and
// what they do, in English for --help (rows with the same text share one usage line).
struct BoardCommand {
  CommandNumber first;
  CommandNumber last;
  CommandAction action;
  std::string_view what;
};
// Every command the tool accepts, in number order. The accepted numbers, the action of each,
// the usage of --help and the list of --commands (the shell completion's) all come from here.
// 78 to 88 and 91 have no frame of their own: they take the row-frame form of their
// neighbours 48 to 77 (address command - 1, the digit groups of arguments 3 and 4).
inline constexpr BoardCommand kBoardCommands[] = {
    {1, 32, CommandAction::Row, "the rates PARAM3 (buy) and PARAM4 (sell) of a row"},
    {33, 33, CommandAction::Command, "start of a board test"},
    {34, 34, CommandAction::Command, "end of a board test"},
    {35, 35, CommandAction::Command, "start of a board test"},
    {36, 36, CommandAction::Command, "end of a board test"},
    {37, 37, CommandAction::Command, "start of a board test"},
    {38, 38, CommandAction::Command, "end of a board test"},
    {40, 40, CommandAction::Command, "the board maker's data"},
    {41, 41, CommandAction::Clock, "the board's clock from this PC's time"},
    {48, 77, CommandAction::Row, "row frames (65-77: the cursor, PARAM3 its column)"},
    {78, 88, CommandAction::Row, "row frames as 48-77 (no frame of their own)"},
    {90, 90, CommandAction::Command, "cursor off"},
    {91, 91, CommandAction::Row, "row frames as 48-77 (no frame of their own)"},
    {92, 92, CommandAction::Command, "switch the point under the cursor"},
    {93, 93, CommandAction::Command, "switch the no-rate mark under the cursor"},
    {127, 127, CommandAction::Speed, "speed of the message display (PARAM3, PARAM4)"},
    {128, 128, CommandAction::TextFile,
     "the text file PARAM3 (standard input without it) for the message display, at most "
     "1016 bytes"},
};
// The action of a converted command-line value (any 32-bit value; only 1..128 can be good).
CommandAction ActionOf(int32_t command);
// The COMMAND part of the usage: one line per text of the table, its numbers before it
// ("  COMMAND  1-32: ..."), wrapped within 80 columns.
std::string CommandUsage();
// Every accepted number, in order, separated by blanks, with a line end.
std::string CommandList();

// Why the command line is not one the tool can run, as one English line without the program
// name ("99 is not a board command"); empty when it is good.
std::string CommandLineFault();

// Sends the command with arguments 3 and 4; a frame that could not be sent stops the
// program with the runtime-error report (StopOnLinkFailure).
void DispatchCommand(CommandNumber command, std::string_view arg3, std::string_view arg4);

// When the board link failed to send a frame: the runtime-error report with the OS error
// number as exit status and one plain line on standard error. Returns when all went through.
void StopOnLinkFailure();
// Who may open a device: its owner, group and mode, and whether the program already has
// that group.
// Who may use the port's device (console/os.h): its owner, group and mode.
using DeviceAccess = FileAccess;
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
