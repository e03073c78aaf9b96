// The rate editor's full screen on a Windows console.
#include "platform/win_console.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "console/clock.h"
#include "console/cp852.h"
#include "console/cp852_literal.h"
#include "console/process.h"
#include "console/typed_keys.h"
#include "console/wait.h"
#include "platform/console_keys.h"
#include "platform/win_wait.h"

namespace rb {
namespace {

// Set at the end of Open and cleared by the destructor. The exit handler captures nothing, so it
// finds the console through this pointer and restores the window even when the object is still
// alive at exit.
WinConsole* g_open_console = nullptr;

std::string Name() {
  return ProgramName().empty() ? std::string("rateboard") : ProgramName();
}

[[noreturn]] void FailToOpen(const std::string& why) {
  throw ProgramExit{1, {}, Name() + ": " + why + "\n"};
}

// The visible size of a screen buffer.
COORD WindowSize(HANDLE out) {
  // srWindow's edges are inclusive, hence the + 1: Left 0 and Right 79 make 80 columns. A failed
  // query gives 0x0, which both callers take as too small.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info)) return {0, 0};
  return {static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1),
          static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1)};
}

}  // namespace

// ReadEvents moves console records into typed, from which NextKey takes them. last holds the
// newest screen even when it can't be drawn, so Resized can redraw it and Close can print it.
// While open is false the console's mode and buffers are left alone.
struct WinConsole::State {
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE own_out = INVALID_HANDLE_VALUE;  // the console's screen buffer at the start
  HANDLE screen = INVALID_HANDLE_VALUE;   // the editor's own, 80x25
  DWORD in_mode = 0;
  bool open = false;
  bool too_small = false;
  Screen last;
  unsigned bells = 0;
  TypedKeys typed;
  std::array<wchar_t, 256> glyphs{};

  // One UTF-16 unit for each code page byte, since a console cell holds just one; a code point
  // above 0xFFFF would need two and becomes '?'. Draw, Notice and Close index this table, so it
  // must be filled before them.
  void MakeTables() {
    for (int b = 0; b < 256; ++b) {
      const char32_t c = Cp852ToUnicode(static_cast<uint8_t>(b));
      glyphs[static_cast<size_t>(b)] = c <= 0xFFFF ? static_cast<wchar_t>(c) : L'?';
    }
  }

  void Draw(const Screen& s) {
    CHAR_INFO cells[kScreenColumns * kScreenLines];
    for (int y = 1; y <= kScreenLines; ++y) {
      for (int x = 1; x <= kScreenColumns; ++x) {
        const Cell& cell = s.At(x, y);
        // Screen counts from 1, the cell array from 0, row by row: (1, 1) is cell 0 and (80, 25)
        // is 24 * 80 + 79 = 1999.
        CHAR_INFO& out = cells[(y - 1) * kScreenColumns + (x - 1)];
        out.Char.UnicodeChar = glyphs[cell.ch];
        // The console's attribute bits are the PC's: colour, intensity, background.
        out.Attributes = cell.attr;
      }
    }
    SMALL_RECT area{0, 0, kScreenColumns - 1, kScreenLines - 1};
    WriteConsoleOutputW(screen, cells, {kScreenColumns, kScreenLines}, {0, 0}, &area);
    SetConsoleCursorPosition(screen, {static_cast<SHORT>(s.ScreenCursorX() - 1),
                                      static_cast<SHORT>(s.ScreenCursorY() - 1)});
    // Bells is compared with the count at the last draw, so redrawing the same screen is silent
    // and several bells between two draws give one beep.
    if (s.Bells() != bells) {
      bells = s.Bells();
      MessageBeep(MB_OK);
    }
  }

  // In the clerk's language: the window's size and the size needed.
  void Notice(COORD size) {
    static constexpr Cp852Text kSmall = Cp852("Za mały terminal: ");
    static constexpr Cp852Text kNeeded = Cp852(", potrzeba 80x25");
    std::string text(kSmall.view());
    text += std::to_string(size.X) + "x" + std::to_string(size.Y) + std::string(kNeeded.view());
    std::wstring wide;
    // The cast matters where char is signed: byte 0x88 would otherwise be the index -120.
    for (const char c : text) wide += glyphs[static_cast<uint8_t>(c)];
    DWORD written = 0;
    const COORD home{0, 0};
    FillConsoleOutputCharacterW(screen, L' ', kScreenColumns * kScreenLines, home, &written);
    FillConsoleOutputAttribute(screen, 7, kScreenColumns * kScreenLines, home, &written);
    WriteConsoleOutputCharacterW(screen, wide.data(), static_cast<DWORD>(wide.size()), home,
                                 &written);
  }

  void Resized() {
    const COORD size = WindowSize(screen);
    if (size.X < kScreenColumns || size.Y < kScreenLines) {
      too_small = true;
      Notice(size);
      return;
    }
    // Present only stores screens while the window is too small, so the newest one is drawn here
    // once it fits again.
    too_small = false;
    Draw(last);
  }

  // Takes the events the console holds, without waiting: keys into the queue, a Ctrl-C as
  // the break, a new window size. False when nothing was there.
  bool ReadEvents() {
    // ReadConsoleInputW waits when the console holds no events, so the count is asked first.
    DWORD pending = 0;
    if (!GetNumberOfConsoleInputEvents(in, &pending) || pending == 0) return false;
    INPUT_RECORD records[64];
    DWORD got = 0;
    if (!ReadConsoleInputW(in, records, 64, &got) || got == 0) return false;
    for (DWORD i = 0; i < got; ++i) {
      const INPUT_RECORD& r = records[i];
      if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
        Resized();
        continue;
      }
      if (r.EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
      const KeyCode key =
          KeyFromConsoleEvent({k.bKeyDown != FALSE, k.wVirtualKeyCode, k.wVirtualScanCode,
                               static_cast<char16_t>(k.uChar.UnicodeChar), k.dwControlKeyState});
      // Tested before too_small, so Ctrl-C works in a small window too. Keys typed before it are
      // dropped; those after it in the same batch still go into the queue.
      if (key == kKeyBreak) {
        typed.Clear();
        RaiseBreak(255);
        continue;
      }
      if (key == 0 || too_small) continue;  // keys typed blind while too small are dropped
      // A key held down repeats: each repeat is a key, as on the PC.
      for (WORD n = 0; n < std::max<WORD>(k.wRepeatCount, 1); ++n) {
        if (!typed.Push(key)) {
          MessageBeep(MB_ICONWARNING);
          break;
        }
      }
    }
    // True means events were taken, not that a key came: a key release or a new size counts too,
    // so callers look at the queue again.
    return true;
  }
};

WinConsole::WinConsole() : state_(std::make_unique<State>()) {}

std::unique_ptr<WinConsole> WinConsole::Open() {
  std::unique_ptr<WinConsole> console(new WinConsole());
  State& st = *console->state_;
  st.in = GetStdHandle(STD_INPUT_HANDLE);
  st.own_out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails on a pipe or a file, which is how redirection is noticed. It also saves
  // the input mode that Close puts back.
  if (st.in == INVALID_HANDLE_VALUE || st.in == nullptr || !GetConsoleMode(st.in, &st.in_mode) ||
      st.own_out == INVALID_HANDLE_VALUE || st.own_out == nullptr ||
      !GetConsoleMode(st.own_out, &mode)) {
    FailToOpen("needs a console: standard input and output must be a console window");
  }
  const COORD size = WindowSize(st.own_out);
  if (size.X < kScreenColumns || size.Y < kScreenLines) {
    FailToOpen("the console window is " + std::to_string(size.X) + "x" + std::to_string(size.Y) +
               "; it must be at least 80x25");
  }
  st.screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (st.screen == INVALID_HANDLE_VALUE) FailToOpen("cannot make a screen buffer on the console");
  CONSOLE_CURSOR_INFO cursor{25, TRUE};
  SetConsoleCursorInfo(st.screen, &cursor);
  SetConsoleActiveScreenBuffer(st.screen);
  // Keys as records: no line editing or echo; Ctrl-C as a key (the break), window sizes.
  SetConsoleMode(st.in, ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS);
  st.open = true;
  st.MakeTables();
  st.Draw(st.last);
  g_open_console = console.get();
  AtProgramExit([] {
    if (g_open_console != nullptr) g_open_console->Close();
  });
  return console;
}

WinConsole::~WinConsole() {
  Close();
  if (g_open_console == this) g_open_console = nullptr;
}

// Runs from the destructor and at program exit; open is cleared first, so the second call does
// nothing.
void WinConsole::Close() {
  State& st = *state_;
  if (!st.open) return;
  st.open = false;
  SetConsoleMode(st.in, st.in_mode);
  SetConsoleActiveScreenBuffer(st.own_out);
  CloseHandle(st.screen);
  st.screen = INVALID_HANDLE_VALUE;
  // The last screen on the console's own buffer, without attributes, trailing blanks
  // trimmed, the cursor below it.
  int last_line = kScreenLines;
  // The length 2 keeps the zero byte in the set, so cells of either blank or zero count as empty.
  // A wholly empty screen ends at 0 and prints no lines.
  while (last_line > 0 && st.last.LineBytes(last_line).find_first_not_of(std::string(" \0", 2)) ==
                              std::string::npos) {
    --last_line;
  }
  std::wstring out;
  for (int y = 1; y <= last_line; ++y) {
    std::wstring line;
    for (const char c : st.last.LineBytes(y)) line += st.glyphs[static_cast<uint8_t>(c)];
    // For a line of spaces the search gives npos, and npos + 1 wraps to 0, so the whole line is
    // erased.
    line.erase(line.find_last_not_of(L' ') + 1);
    out += line;
    out += L"\r\n";
  }
  DWORD written = 0;
  WriteConsoleW(st.own_out, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

// A pending break goes before queued keys, and the wait starts only when both the queue and the
// console are empty. A closed console or a failed wait answers as a break, so the loop can't spin.
KeyCode WinConsole::NextKey() {
  State& st = *state_;
  if (!st.open) return kKeyBreak;
  for (;;) {
    if (PendingBreak() != 0) return kKeyBreak;
    if (!st.typed.Empty()) return st.typed.Pop();
    if (st.ReadEvents()) continue;
    Watched sources[1] = {{WaitSourceOf(st.in), kInput, kNoEvents}};
    if (WaitFor(sources, std::nullopt) == WaitEnd::Failed) return kKeyBreak;
  }
}

// True also when closed or on a break, because NextKey then returns at once. The break is asked
// again after reading, since ReadEvents may have just raised it.
bool WinConsole::KeyWaiting() {
  State& st = *state_;
  if (!st.open || PendingBreak() != 0) return true;
  while (st.typed.Empty() && st.ReadEvents()) {
  }
  return !st.typed.Empty() || PendingBreak() != 0;
}

bool WinConsole::WaitForKey(std::chrono::nanoseconds limit) {
  // Fixed once, so events that bring no key, such as a key release, don't lengthen the wait.
  const auto deadline = ActiveClock().Now() + limit;
  for (;;) {
    if (KeyWaiting()) return true;
    if (ActiveClock().Now() >= deadline) return false;
    Watched sources[1] = {{WaitSourceOf(state_->in), kInput, kNoEvents}};
    const WaitEnd end = WaitFor(sources, deadline);
    if (end == WaitEnd::Deadline) return KeyWaiting();
    if (end == WaitEnd::Failed) return true;
  }
}

void WinConsole::DiscardPending() {
  State& st = *state_;
  // Keys wait in two places, this queue and the console's own buffer, and both are emptied. A
  // break already raised stays pending.
  st.typed.Clear();
  if (st.open) FlushConsoleInputBuffer(st.in);
}

void WinConsole::ReadAhead() {
  State& st = *state_;
  if (!st.open) return;
  while (st.ReadEvents()) {
  }
}

void WinConsole::Present(const Screen& screen) {
  State& st = *state_;
  // Stored before the test, so a screen that can't be shown now is still there for Resized.
  st.last = screen;
  if (!st.open || st.too_small) return;
  st.Draw(screen);
}

}  // namespace rb
