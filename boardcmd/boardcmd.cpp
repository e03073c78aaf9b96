// The board command tool: command line, help text and dispatch to the board link.
#include "boardcmd/boardcmd.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/os.h"
#include "console/process.h"
#include "console/text.h"

namespace rb {

// "należności" is stored in code page 852: ż = BEh, ś = 98h.
const std::array<std::string_view, kHelpLineCount> HelpText{
    "\x07Procedura wymaga nastepujacych parametrow : ",
    " - Pierwszy parametr numer portu szeregowego 0 - COM1, 1 - COM2, 2 - COM3, 3 - COM4",
    " - Drugi parametr numer wiersza",
    "   1 - 32   : wiersze tablicy",
    "             - parametr 3 kurs skupu z kropka po groszach",
    "             - parametr 4 kurs sprzedazy z kropka po groszach",
    "               jezeli po kursie sprzedazy wystepuje kropka",
    "               to wyswietlany jest brak sprzedazy",
    "   33,35,37 : uruchomienie testu tablicy",
    "   34,36,38 : wylaczenie testu tablicy",
    "   39       : sterowanie wyswietlacza nale\xBE"
    "no\x98"
    "ci",
    "             - parametr 3 wyswietlane dane string",
    "   40       : wyswietlenie danych producenta",
    "   41       : ustawienie zegara",
    "   65 - 88  : wyswietlenie kursora",
    "             - parametr 3 kolumna kursora",
    "   90       : wylaczenie kursora",
    "   91       : wyslanie cyfry pod kursor",
    "   92       : zmiana stanu kropki pod kursorem",
    "   93       : zmiana stanu brak pod kursorem",
    "   127      : ustwaienie predkosci przesuwu wyswietlacza napisow",
    "   128      : wyslanie pliku z tekstem do wyswietlacza napisow",
    " Wszystkie parametry sa ciagami znakow ASCII",
    " Aby wygasic kurs nalezy wprowadzic 0",
    "\nNacisnij cos",
};

CommandAction ActionOf(int32_t command) {
  for (const BoardCommand& row : kBoardCommands) {
    if (command >= row.first && command <= row.last) return row.action;
  }
  return CommandAction::Rejected;
}

namespace {

std::string NumbersText(CommandNumber first, CommandNumber last) {
  if (first == last) return std::to_string(first);
  return std::to_string(first) + "-" + std::to_string(last);
}

// The usage's COMMAND lines: the numbers at column 3 of the first, the texts after them
// and every continuation at column 12.
constexpr size_t kUsageIndent = 11;

// LINE followed by the words of TEXT, wrapped within 80 columns.
std::string Wrapped(std::string line, std::string_view text) {
  constexpr size_t kWidth = 80;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() + 1 + word.size() > kWidth && line.size() > kUsageIndent) {
      out += line + "\n";
      line.assign(kUsageIndent, ' ');
    } else {
      line += ' ';
    }
    line += word;
  }
  return out + line + "\n";
}

// An argument as the fault's line names it: escaped as PrintableUtf8 does, and a long one
// cut after its first 32 bytes (at a character's start) with "...", so that the line stays
// one line a user can read.
std::string ShownArgument(std::string_view text) {
  constexpr size_t kShownBytes = 32;
  if (text.size() <= kShownBytes) return PrintableUtf8(text);
  size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return PrintableUtf8(text.substr(0, cut)) + "...";
}

}  // namespace

std::string CommandUsage() {
  std::string usage;
  std::vector<std::string_view> done;
  for (const BoardCommand& row : kBoardCommands) {
    if (std::find(done.begin(), done.end(), row.what) != done.end()) continue;
    done.push_back(row.what);
    std::string numbers;
    for (const BoardCommand& same : kBoardCommands) {
      if (same.what != row.what) continue;
      if (!numbers.empty()) numbers += ", ";
      numbers += NumbersText(same.first, same.last);
    }
    const std::string head = usage.empty() ? "  COMMAND  " : std::string(kUsageIndent, ' ');
    usage += Wrapped(head + numbers + ":", row.what);
  }
  return usage;
}

std::string CommandList() {
  std::string list;
  for (const BoardCommand& row : kBoardCommands) {
    for (int n = row.first; n <= row.last; ++n) {
      if (!list.empty()) list += ' ';
      list += std::to_string(n);
    }
  }
  return list + "\n";
}

std::string CommandLineFault() {
  const int count = ArgumentCount();
  if (count == 0) return "the port and the command number are missing";
  const std::string port_text = ShownArgument(Argument(1));
  const IntegerResult port = TextToInteger(Argument(1));
  if (port.error_position != 0) return "port '" + port_text + "' is not a number";
  if (port.value < 0 || port.value > 3) return "port " + port_text + " does not exist (0..3)";
  if (count < 2) return "the command number is missing";
  const std::string command_text = ShownArgument(Argument(2));
  const IntegerResult command = TextToInteger(Argument(2));
  if (command.error_position != 0) return "'" + command_text + "' is not a number";
  if (ActionOf(command.value) == CommandAction::Rejected) {
    return command_text + " is not a board command";
  }
  return "";
}

namespace {

// What the link was doing, as the user reads it: the step's words, and the detail the
// line gave in brackets after them.
struct StepWords {
  LinkStep step;
  const char* words;
  bool with_detail;  // the line's detail follows the words
};
constexpr StepWords kStepWords[] = {
    {LinkStep::Port, "no such port", false},
    {LinkStep::Name, "cannot use the port name", true},
    {LinkStep::Open, "cannot open", true},
    {LinkStep::OwnTerminal,
     "refused: this is the terminal the program runs in, not the board's line", false},
    {LinkStep::Lock, "in use by another program", false},
    {LinkStep::LockFile, "cannot use the lock file", true},
    {LinkStep::MessageLock, "in use by another program", true},
    {LinkStep::LineSettings, "cannot set up the line", true},
    {LinkStep::ModemControl, "cannot set the modem lines", true},
    {LinkStep::Connect, "cannot connect", true},
    {LinkStep::Connection, "lost the connection", true},
    {LinkStep::Send, "cannot send", true},
    {LinkStep::Drain, "cannot finish sending", true},
};

}  // namespace

// A serial server's lock file that cannot be used: its path, and why, with what to do where
// the user can do something.
std::string LockFileText(const LinkFailure& failure) {
  const std::string path = PrintableUtf8(failure.detail);
  switch (failure.error) {
    case ELOOP:
      return path + " (a symbolic link is in its place)";
    case EISDIR:
      return path + " (a folder is in its place)";
    case ENXIO:
      return path + " (a FIFO, device or socket is in its place)";
    case ENOENT:
    case ENOTDIR:
    case EPERM:
    case EACCES:
      return path + " (" + OsLockFolderAdvice(failure.error) + ")";
    default:
      return path;
  }
}

std::string FailedStepText(const LinkFailure& failure) {
  for (const StepWords& w : kStepWords) {
    if (w.step != failure.step) continue;
    std::string text = w.words;
    if (failure.step == LinkStep::LockFile) return text + " " + LockFileText(failure);
    // A serial server's line lock held by another program: the lock file that names it.
    if (failure.step == LinkStep::Lock && failure.detail.starts_with("the lock file "))
      return text + " (" + PrintableUtf8(failure.detail) + ")";
    if (w.with_detail && !failure.detail.empty()) {
      text += failure.step == LinkStep::Name ? ": " + PrintableUtf8(failure.detail)
                                             : " (" + PrintableUtf8(failure.detail) + ")";
    }
    return text;
  }
  return "cannot send";
}

namespace {

int FailureCode(const LinkFailure& failure) {
  return failure.error != 0 ? failure.error : EIO;
}

std::string OctalMode(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

// Why access was refused and what helps.
std::string PermissionHint(const DeviceAccess& access) {
  // The device cannot even be looked at: a folder on its path bars the user.
  if (!access.known) {
    return " (its folder bars this user: see the permission checks in CONNECTING.md)";
  }
  std::string hint = " (the device is " + PrintableUtf8(access.owner) + ":" +
                     PrintableUtf8(access.group) + " " + OctalMode(access.mode);
  // Joining the root group to reach one device would open far more than the device.
  const bool group_may_use = (access.mode & 060) == 060 && access.group != "root";
  if (group_may_use && !access.in_group) {
    hint += ": add the user to the " + PrintableUtf8(access.group) + " group and log in again)";
  } else if (group_may_use) {
    hint += ", whose group this program has: see the permission checks in CONNECTING.md)";
  } else {
    hint += ", which no group may use: give it a group with the udev rule in CONNECTING.md)";
  }
  return hint;
}

}  // namespace

DeviceAccess DeviceAccessOf(const std::string& device) {
  return AccessOf(device);
}

std::string LinkFailureText(const LinkFailure& failure, const DeviceAccess& access) {
  const int code = FailureCode(failure);
  std::string text = PortName(failure.port) + " (" + PrintableUtf8(failure.device) +
                     "): " + FailedStepText(failure) + ": " + OsErrorWords(code);
  // A lock file's failure says its own cause; the port is a server, not a device to look at.
  if (failure.step == LinkStep::LockFile) return text;
  // A broker's refusal (its users, its ACL) is said in the detail: there is no device.
  if (failure.device.starts_with("mqtt://") || failure.device.starts_with("mqtts://")) return text;
  if (code == EACCES || code == EPERM) text += PermissionHint(access);
  return text;
}

std::string LinkFailureText(const LinkFailure& failure) {
  const int code = FailureCode(failure);
  if ((code != EACCES && code != EPERM) || failure.step == LinkStep::LockFile ||
      failure.device.starts_with("mqtt://") || failure.device.starts_with("mqtts://"))
    return LinkFailureText(failure, DeviceAccess{});
  return LinkFailureText(failure, DeviceAccessOf(failure.device));
}

void StopOnLinkFailure() {
  const std::optional<LinkFailure> failure = LastFrameFailure();
  if (!failure) return;
  // A Ctrl-C or signal that ended a wait for the line ends the tool as a break.
  SafePoint();
  try {
    RuntimeError(FailureCode(*failure), "serial line");
  } catch (ProgramExit& stop) {
    // The runtime-error report as it stands, with the line that names the port and device.
    stop.stderr_text = ProgramName() + ": " + LinkFailureText(*failure) + "\n";
    throw;
  }
}

void DispatchCommand(CommandNumber command, std::string_view arg3, std::string_view arg4) {
  switch (ActionOf(command)) {
    case CommandAction::Row:
      SendRow(command, arg3, arg4);
      StopOnLinkFailure();
      // The board's own wait after a row command; a broker's line leaves it to the agents.
      if (ActiveLine().KeepsPauses()) DelayMs(kRowCommandWait);
      break;
    case CommandAction::Command:
      SendCommand(command);
      break;
    case CommandAction::Clock:
      SendClock();
      break;
    case CommandAction::Speed:
      SendScrollSpeed(arg3, arg4);
      break;
    case CommandAction::TextFile:
      SendTextFile(arg3);
      break;
    case CommandAction::Rejected:
      return;
  }
  // The tool's work is done only when the last byte has left the line.
  DrainLine();
  StopOnLinkFailure();
}

void ShowHelp() {
  for (int line = 0; line < kHelpLineCount; ++line) {
    PutText(HelpText[static_cast<size_t>(line)]);
    if (line + 1 < kHelpLineCount) NewLine();
  }
  // The help is out (or its failing write has stopped the program) before the wait.
  ActiveConsole().Present();
  // Only a person at a terminal can press Enter; from a file, a pipe or a closed input the
  // help ends at once. When the help went to a file, a prompt on standard error tells why
  // the tool waits.
  if (ActiveConsole().InputIsTerminal()) {
    if (!ActiveConsole().OutputIsTerminal()) {
      WriteAll(STDERR_FILENO,
               ProgramName() + ": the help went to standard output; press Enter to end\n");
    }
    ReadConsoleLine();
  }
  ExitProgram(kHelpExitStatus);
}

void RunBoardCmd() {
  // A bad command line is named on standard error first; the help follows as ever.
  if (const std::string fault = CommandLineFault(); !fault.empty()) {
    WriteAll(STDERR_FILENO, ProgramName() + ": " + fault + "\n");
    ShowHelp();
  }
  ComPort = static_cast<PortIndex>(TextToInteger(Argument(1)).value);
  const IntegerResult command = TextToInteger(Argument(2));

  // Only here is the board link touched.
  DispatchCommand(static_cast<CommandNumber>(command.value), Argument(3), Argument(4));
  ExitProgram(0);
}

}  // namespace rb
