// The console procedures both programs write and read through. They forward to the
// active Console: a ScreenConsole (the 80x25 model shown by a terminal backend, keys from
// a KeySource) for the editor, a stream console (standard output and input) for the tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/installer.h"
#include "console/keys.h"
#include "console/screen.h"
#include "console/wait.h"

namespace rb {

class Console {
 public:
  virtual ~Console() = default;
  virtual void SetWindow(int left, int top, int right, int bottom) = 0;
  virtual void ClearWindow() = 0;
  virtual void MoveCursor(int column, int line) = 0;
  virtual void SetBright() = 0;
  virtual void SetDim() = 0;
  virtual uint8_t CurrentAttribute() const = 0;
  virtual void SetCurrentAttribute(uint8_t attr) = 0;
  virtual void PutText(std::string_view text, int width) = 0;
  virtual void NewLine() = 0;
  // Data bytes shown as characters, control bytes included (see Screen::PutGlyphs).
  virtual void PutGlyphs(std::string_view text, int width) { PutText(text, width); }
  // The console's own wait while the program pauses (DelayMs): it shows what the model
  // holds, a full screen also takes the keys typed so far, then the active clock sleeps.
  virtual void Pause(std::chrono::nanoseconds d);
  // A key's character, or 0 for an extended key, whose scan code the next call gives.
  virtual uint8_t WaitKey() = 0;
  // The next key whole: its character, or 256 + the scan code of an extended key.
  virtual KeyCode ReadKey();
  // Where the next character goes (window-relative, as MoveCursor takes it).
  virtual int CursorColumn() const { return 1; }
  virtual int CursorLine() const { return 1; }
  // Waits for Enter (or the end of input); keys echo, Backspace erases. Gives the line.
  virtual std::string ReadConsoleLine() = 0;
  // The program is about to block (a pause, the end): show what the model holds.
  virtual void Present() {}
  // Whether reading waits for a person at a terminal, and whether writing shows on one. A
  // full-screen console is both; a stream console tells.
  virtual bool InputIsTerminal() const { return true; }
  virtual bool OutputIsTerminal() const { return true; }
  // Waits at most `limit` for a key: true when one (or a break) is waiting, so that WaitKey
  // gives it at once. A zero limit only looks. A console that cannot wait with a limit says
  // true at once (WaitKey then blocks as usual).
  virtual bool KeyWithin(std::chrono::nanoseconds /*limit*/) { return true; }
};

// Where a full-screen console gets its keys. NextKey blocks until a key is there and gives
// its KeyCode (kKeyBreak for Ctrl-C / Ctrl-Break). Discard drops keys typed ahead.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Takes the keys typed so far into its queue without waiting (a pause), so that a Ctrl-C
  // among them is noted at once.
  virtual void ReadAhead() {}
  virtual KeyCode NextKey() = 0;
  virtual void DiscardPending() {}
  // True when NextKey would give a key (or the break) at once; never waits. A source that
  // cannot tell says no.
  virtual bool KeyWaiting() { return false; }
  // Waits until a key is waiting or `limit` has passed; true when one is. A source that
  // cannot wait with a limit says yes at once, and NextKey then blocks as it always does.
  virtual bool WaitForKey(std::chrono::nanoseconds /*limit*/) { return true; }
};

// Shows a Screen on a terminal; only what changed need be sent.
class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual void Present(const Screen& screen) = 0;
};

// The full-screen console: writes go into the Screen model; the presenter (if any) shows
// it before every blocking key read and whenever Present() is called.
class ScreenConsole : public Console {
 public:
  ScreenConsole(KeySource& keys, Presenter* presenter) : keys_(keys), presenter_(presenter) {}
  // Shows the final screen once more, so the presenter holds what the program left.
  ~ScreenConsole() override;

  void SetWindow(int left, int top, int right, int bottom) override;
  void ClearWindow() override;
  void MoveCursor(int column, int line) override;
  void SetBright() override;
  void SetDim() override;
  uint8_t CurrentAttribute() const override { return screen_.CurrentAttribute(); }
  void SetCurrentAttribute(uint8_t attr) override { screen_.SetCurrentAttribute(attr); }
  void PutText(std::string_view text, int width) override;
  void PutGlyphs(std::string_view text, int width) override;
  void NewLine() override;
  void Pause(std::chrono::nanoseconds d) override;
  uint8_t WaitKey() override;
  KeyCode ReadKey() override;
  int CursorColumn() const override { return screen_.CursorColumn(); }
  int CursorLine() const override { return screen_.CursorLine(); }
  std::string ReadConsoleLine() override;
  void Present() override;
  bool KeyWithin(std::chrono::nanoseconds limit) override;

  Screen& screen() { return screen_; }
  const Screen& screen() const { return screen_; }

 private:
  KeySource& keys_;
  Presenter* presenter_;
  Screen screen_;
  int pending_scan_ = -1;
};

// A KeySource for tests: hands out a fixed list of key codes; when it runs dry it gives
// kKeyBreak, so a scenario that forgets its last key ends instead of hanging. kKeyIdle in
// the list stands for a time with no key: a timed wait that meets it passes its whole
// limit on the active clock and sees no key; NextKey passes over it.
class ScriptedKeys : public KeySource {
 public:
  ScriptedKeys() = default;
  explicit ScriptedKeys(std::initializer_list<KeyCode> keys) : keys_(keys) {}
  void Push(KeyCode k) { keys_.push_back(k); }
  void Idle() { keys_.push_back(kKeyIdle); }
  bool WaitForKey(std::chrono::nanoseconds limit) override;
  // Each byte of a code page 852 text as one ordinary key.
  void Type(std::string_view text);
  KeyCode NextKey() override;
  void DiscardPending() override {
    keys_.erase(keys_.begin() + static_cast<long>(next_), keys_.end());
  }
  size_t Remaining() const { return keys_.size() - next_; }

 private:
  std::vector<KeyCode> keys_;
  size_t next_ = 0;
};

// The console the procedures below write to and read from, installed by the program (or
// the test) for as long as the installer lives; with none installed they stop the program.
using ConsoleInstaller = Installer<Console>;
Console& ActiveConsole();

// Console procedures on the active console. Positions are 1-based.
void SetWindow(int left, int top, int right, int bottom);
void ClearWindow();
void MoveCursor(int column, int line);
void SetBright();
void SetDim();
uint8_t CurrentAttribute();
void SetCurrentAttribute(uint8_t attr);
void PutText(std::string_view text, int width = 0);
void PutChar(uint8_t ch);
void PutGlyphs(std::string_view text, int width = 0);
void NewLine();
// A safe point outside key reads and screen writes (between two frames of an upload): a
// pending break or signal ends the program here as it would at a screen write.
void SafePoint();
// Blocks until the source has input or its end (or an error to read), never spinning; a
// break or signal that comes meanwhile ends the program at once (reading input is a safe
// point). On the wait in force (console/wait.h); an invalid source (console/os.h:
// ReadSourceOf) returns at once.
void WaitForInput(WaitSource source);
uint8_t WaitKey();
KeyCode ReadKey();
int CursorColumn();
int CursorLine();
std::string ReadConsoleLine();
// Waits at most `limit` for a key; true when one is waiting (see Console::KeyWithin).
bool KeyWithin(std::chrono::nanoseconds limit);

// Besides the keyboard, a terminal's key wait watches one more source for its going away,
// and calls on_gone when it shows that (the editor: the open board line, let go of at once
// when its device goes away). source is asked before every wait; an invalid one watches
// nothing.
//
// The source's owner may want more of the wait while no key comes (a serial server's
// connection kept between frames, a broker's keep-alive): `wants` adds kInput (and kOutput,
// while it has bytes queued) to what is watched, and `service_at` gives a moment of the
// active clock by which on_service must run. on_service runs when the source showed input or
// room to write, or that moment came; it never sends a frame.
// All three are asked before every wait; empty functions ask for nothing more.
struct KeyWaitWatch {
  std::function<WaitSource()> source;
  std::function<void()> on_gone;
  std::function<SourceEvents()> wants{};
  std::function<std::optional<std::chrono::nanoseconds>()> service_at{};
  std::function<void()> on_service{};
};
// The watch in force while its installer lives; with none, a key wait watches nothing.
using KeyWaitWatchInstaller = Installer<KeyWaitWatch>;
// The watched source now, or an invalid one; and what to do when it showed kGone.
WaitSource KeyWaitWatchSource();
void KeyWaitWatchGone();
// What the watch wants of its source (kGone, with kInput or kOutput when its owner asks).
SourceEvents KeyWaitWatchWants();
// The moment the watch's owner must be served by, if any; and the serving.
std::optional<std::chrono::nanoseconds> KeyWaitWatchServiceAt();
void KeyWaitWatchService();
// One key wait's part of the watch, for a terminal's wait: the deadline it sleeps to (the
// earlier of its own and the watch's service moment), and after the wait what the watched
// source showed: on_gone for kGone, else on_service for input or a service moment passed.
std::optional<std::chrono::nanoseconds> KeyWaitWatchDeadline(
    std::optional<std::chrono::nanoseconds> deadline);
void KeyWaitWatchAfter(SourceEvents seen);

}  // namespace rb
