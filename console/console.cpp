// The console procedures over the active console, and the full-screen console that writes
// into the Screen model and reads keys from a KeySource.
#include "console/console.h"

#include <algorithm>
#include <cerrno>

#include "console/clock.h"
#include "console/fd_io.h"
#include "console/process.h"

namespace rb {

namespace {

// Acts on a pending break (Ctrl-C, SIGTERM, SIGHUP) at a key read or a screen write:
// drops the keys typed ahead, shows ^C and a line end, and ends the program.
void ActOnBreak(Screen& screen, KeySource& keys, Presenter* presenter, int status) {
  // Writes to the Screen directly, because ScreenConsole's own write methods would find the break
  // still pending and call this function again. Presenting comes before BreakExit so that the ^C
  // is seen.
  keys.DiscardPending();
  screen.PutText("^C");
  screen.NewLine();
  if (presenter != nullptr) presenter->Present(screen);
  BreakExit(status);
}

}  // namespace

// The presenter must outlive the console, since destruction still calls it.
ScreenConsole::~ScreenConsole() {
  Present();
}

void ScreenConsole::SetWindow(int left, int top, int right, int bottom) {
  screen_.SetWindow(left, top, right, bottom);
}

void ScreenConsole::ClearWindow() {
  // Writes test for a break before they touch the screen; moving the cursor or changing brightness
  // does not.
  if (const int status = PendingBreak()) ActOnBreak(screen_, keys_, presenter_, status);
  screen_.ClearWindow();
}

void ScreenConsole::MoveCursor(int column, int line) {
  screen_.MoveCursor(column, line);
}
void ScreenConsole::SetBright() {
  screen_.SetBright();
}
void ScreenConsole::SetDim() {
  screen_.SetDim();
}

// SafePoint calls this with an empty text just for the break test, so that test must stay ahead of
// any shortcut for empty text.
void ScreenConsole::PutText(std::string_view text, int width) {
  if (const int status = PendingBreak()) ActOnBreak(screen_, keys_, presenter_, status);
  screen_.PutText(text, width);
}

void ScreenConsole::PutGlyphs(std::string_view text, int width) {
  if (const int status = PendingBreak()) ActOnBreak(screen_, keys_, presenter_, status);
  screen_.PutGlyphs(text, width);
}

void ScreenConsole::NewLine() {
  if (const int status = PendingBreak()) ActOnBreak(screen_, keys_, presenter_, status);
  screen_.NewLine();
}

// Shows the screen first, so that it is current during the sleep. A break noted by ReadAhead is
// acted on at the next key read or screen write, not here.
void ScreenConsole::Pause(std::chrono::nanoseconds d) {
  Present();
  keys_.ReadAhead();
  ActiveClock().SleepFor(d);
}

KeyCode ScreenConsole::ReadKey() {
  if (const int status = PendingBreak()) ActOnBreak(screen_, keys_, presenter_, status);
  // WaitKey may have handed out just the 0 of an extended key. The kept scan code completes it: 72
  // gives 256 + 72 = 328.
  if (pending_scan_ >= 0) {
    const auto scan = static_cast<KeyCode>(256 + pending_scan_);
    pending_scan_ = -1;
    return scan;
  }
  Present();
  const KeyCode key = keys_.NextKey();
  if (key == kKeyBreak) {
    const int pending = PendingBreak();
    // The key source can report a break with no status pending; the program then ends with 255.
    ActOnBreak(screen_, keys_, presenter_, pending != 0 ? pending : 255);
  }
  // A signal may have come while NextKey blocked, and it takes precedence over the key just read.
  if (const int status = PendingBreak()) ActOnBreak(screen_, keys_, presenter_, status);
  return key;
}

// Splits an extended key over two calls: 328 gives 0 and keeps 72 in pending_scan_, which the next
// call returns and resets to -1.
uint8_t ScreenConsole::WaitKey() {
  if (pending_scan_ >= 0) {
    const auto scan = static_cast<uint8_t>(pending_scan_);
    pending_scan_ = -1;
    return scan;
  }
  const KeyCode key = ReadKey();
  if (key >= 256) {
    pending_scan_ = key - 256;
    return 0;
  }
  return static_cast<uint8_t>(key);
}

std::string ScreenConsole::ReadConsoleLine() {
  std::string line;
  for (;;) {
    const uint8_t ch = WaitKey();
    if (ch == 0) {
      WaitKey();  // an extended key's scan code: no part of a line
      continue;
    }
    if (ch == kKeyEnter) {
      NewLine();
      return line;
    }
    if (ch == kKeyBackspace) {
      if (!line.empty()) {
        line.pop_back();
        PutText("\b \b", 0);
      }
      continue;
    }
    // Further keys are dropped without an echo, so the screen matches the line; Enter and
    // Backspace are handled above and still work.
    if (line.size() >= 255) continue;  // a line holds at most 255 characters
    line += static_cast<char>(ch);
    PutText(std::string_view(line).substr(line.size() - 1), 0);
  }
}

void ScreenConsole::Present() {
  if (presenter_ != nullptr) presenter_->Present(screen_);
}

bool ScreenConsole::KeyWithin(std::chrono::nanoseconds limit) {
  // A kept scan code counts as a waiting key, since WaitKey returns it without asking the source.
  if (PendingBreak() != 0 || pending_scan_ >= 0) return true;
  if (limit <= std::chrono::nanoseconds::zero()) return keys_.KeyWaiting() || PendingBreak() != 0;
  Present();
  // The break is tested again because it may have come during the wait, and WaitKey must then be
  // called to act on it.
  return keys_.WaitForKey(limit) || PendingBreak() != 0;
}

void ScriptedKeys::Type(std::string_view text) {
  for (char c : text) keys_.push_back(static_cast<uint8_t>(c));
}

KeyCode ScriptedKeys::NextKey() {
  while (next_ < keys_.size() && keys_[next_] == kKeyIdle) ++next_;
  // next_ stays where it is, so each further call on a dry list gives the break again.
  if (next_ >= keys_.size()) return kKeyBreak;
  return keys_[next_++];
}

// Each timed wait uses up one idle mark. Otherwise the answer is true even on a dry list, because
// NextKey then gives the break at once.
bool ScriptedKeys::WaitForKey(std::chrono::nanoseconds limit) {
  if (next_ < keys_.size() && keys_[next_] == kKeyIdle) {
    ++next_;
    ActiveClock().SleepFor(limit);
    return false;
  }
  return true;
}

// Joins the two halves that WaitKey gives for an extended key. A console that keeps this version
// must not build its WaitKey on ReadKey, or the two would call each other without end.
KeyCode Console::ReadKey() {
  const uint8_t ch = WaitKey();
  return ch == 0 ? static_cast<KeyCode>(256 + WaitKey()) : ch;
}

void Console::Pause(std::chrono::nanoseconds d) {
  Present();
  ActiveClock().SleepFor(d);
}

Console& ActiveConsole() {
  Console* console = ConsoleInstaller::Current();
  if (console == nullptr) NothingInstalled("console");
  return *console;
}

void SetWindow(int left, int top, int right, int bottom) {
  ActiveConsole().SetWindow(left, top, right, bottom);
}
void ClearWindow() {
  ActiveConsole().ClearWindow();
}
void MoveCursor(int column, int line) {
  ActiveConsole().MoveCursor(column, line);
}
void SetBright() {
  ActiveConsole().SetBright();
}
void SetDim() {
  ActiveConsole().SetDim();
}
uint8_t CurrentAttribute() {
  return ActiveConsole().CurrentAttribute();
}
void SetCurrentAttribute(uint8_t attr) {
  ActiveConsole().SetCurrentAttribute(attr);
}
void PutText(std::string_view text, int width) {
  ActiveConsole().PutText(text, width);
}
void PutChar(uint8_t ch) {
  const char c = static_cast<char>(ch);
  ActiveConsole().PutText(std::string_view(&c, 1), 0);
}
void PutGlyphs(std::string_view text, int width) {
  ActiveConsole().PutGlyphs(text, width);
}
void NewLine() {
  ActiveConsole().NewLine();
}
void WaitForInput(WaitSource source) {
  if (!source.Valid()) {
    SafePoint();  // nothing to wait on: the read that follows is the wait
    return;
  }
  for (;;) {
    SafePoint();
    Watched input[1] = {{source, kInput, kNoEvents}};
    // There is no deadline, so the wait ends on an event, an error or an interruption. Any end
    // without an event loops back to SafePoint, where a pending break is acted on.
    const WaitEnd end = WaitFor(input, std::nullopt);
    if (end == WaitEnd::Failed) return;  // the read itself reports the error
    if (end == WaitEnd::Ready && input[0].seen != kNoEvents) {
      SafePoint();
      return;
    }
  }
}

void SafePoint() {
  if (PendingBreak() != 0) ActiveConsole().PutText({}, 0);  // the console acts on the break
}
uint8_t WaitKey() {
  return ActiveConsole().WaitKey();
}
KeyCode ReadKey() {
  return ActiveConsole().ReadKey();
}
int CursorColumn() {
  return ActiveConsole().CursorColumn();
}
int CursorLine() {
  return ActiveConsole().CursorLine();
}
std::string ReadConsoleLine() {
  return ActiveConsole().ReadConsoleLine();
}
bool KeyWithin(std::chrono::nanoseconds limit) {
  return ActiveConsole().KeyWithin(limit);
}

WaitSource KeyWaitWatchSource() {
  const KeyWaitWatch* watch = KeyWaitWatchInstaller::Current();
  // A watch whose source function is empty counts as no watch and gives a default WaitSource.
  return watch != nullptr && watch->source ? watch->source() : WaitSource();
}

void KeyWaitWatchGone() {
  const KeyWaitWatch* watch = KeyWaitWatchInstaller::Current();
  if (watch != nullptr && watch->on_gone) watch->on_gone();
}

// kGone is included whatever the owner asks for, so its going away is noticed even if `wants`
// leaves it out.
SourceEvents KeyWaitWatchWants() {
  const KeyWaitWatch* watch = KeyWaitWatchInstaller::Current();
  if (watch == nullptr || !watch->wants) return kGone;
  return static_cast<SourceEvents>(watch->wants() | kGone);
}

std::optional<std::chrono::nanoseconds> KeyWaitWatchServiceAt() {
  const KeyWaitWatch* watch = KeyWaitWatchInstaller::Current();
  if (watch == nullptr || !watch->service_at) return std::nullopt;
  return watch->service_at();
}

void KeyWaitWatchService() {
  const KeyWaitWatch* watch = KeyWaitWatchInstaller::Current();
  if (watch != nullptr && watch->on_service) watch->on_service();
}

// With an own deadline at 5 s and service due at 3 s the wait ends at 3 s; with neither there is
// no deadline.
std::optional<std::chrono::nanoseconds> KeyWaitWatchDeadline(
    std::optional<std::chrono::nanoseconds> deadline) {
  const auto service_at = KeyWaitWatchServiceAt();
  if (!service_at) return deadline;
  if (!deadline) return service_at;
  return std::min(*deadline, *service_at);
}

void KeyWaitWatchAfter(SourceEvents seen) {
  // Going away wins over input seen in the same wait: on_gone runs and on_service does not.
  if ((seen & kGone) != 0) {
    KeyWaitWatchGone();
    return;
  }
  const auto service_at = KeyWaitWatchServiceAt();
  // The service moment is asked for anew and compared with the clock, so a wait that ended with no
  // event still serves the owner once it is due.
  if ((seen & (kInput | kOutput)) != 0 || (service_at && ActiveClock().Now() >= *service_at)) {
    KeyWaitWatchService();
  }
}

}  // namespace rb
