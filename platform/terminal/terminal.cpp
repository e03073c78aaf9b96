// The ncursesw terminal: shows the screen model, reads keys, and gives the terminal back
// on every way out. The only file that includes curses.
#include "platform/terminal.h"

#include <curses.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>

#include "console/clock.h"
#include "console/cp852_literal.h"
#include "console/process.h"
#include "console/screen_font.h"
#include "console/text.h"
#include "platform/poll_wait.h"
#include "platform/posix.h"

namespace rb {

KeyCode KeyFromCharacter(char32_t c) {
  switch (c) {
    case 0:
      return 0;  // Ctrl-Space: nothing a program could take for a key
    case 3:
      return kKeyBreak;
    case '\r':
    case '\n':
      return kKeyEnter;
    case 8:
    case 127:
      return kKeyBackspace;
    default:
      break;
  }
  if (c < 32) return static_cast<KeyCode>(c);  // Tab, Esc and the other control keys
  if (const auto byte = UnicodeToCp852(c)) return *byte;
  return 0;
}

KeyCode KeyFromAltCharacter(char32_t c) {
  // The PC keyboard's scan codes of the letter keys, A to Z.
  static constexpr uint8_t kLetterScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                              49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  if (c >= 'a' && c <= 'z') return Extended(kLetterScan[c - 'a']);
  if (c >= 'A' && c <= 'Z') return Extended(kLetterScan[c - 'A']);
  if (c >= '1' && c <= '9') return Extended(static_cast<uint8_t>(120 + (c - '1')));
  if (c == '0') return Extended(129);
  return Extended(0);
}

KeyCode KeyFromFunctionKey(int code) {
  switch (code) {
    case KEY_UP:
      return Extended(kScanUp);
    case KEY_DOWN:
      return Extended(kScanDown);
    case KEY_LEFT:
      return Extended(kScanLeft);
    case KEY_RIGHT:
      return Extended(kScanRight);
    case KEY_IC:
      return Extended(kScanIns);
    case KEY_DC:
      return Extended(kScanDel);
    case KEY_HOME:
    case KEY_A1:    // the keypad's 7
    case KEY_FIND:  // Home on the Linux console and in some terminals
      return Extended(kScanHome);
    case KEY_END:
    case KEY_C1:      // the keypad's 1
    case KEY_SELECT:  // End on the Linux console and in some terminals
      return Extended(kScanEnd);
    case KEY_PPAGE:
    case KEY_A3:
      return Extended(kScanPgUp);
    case KEY_NPAGE:
    case KEY_C3:
      return Extended(kScanPgDn);
    case KEY_ENTER:
      return kKeyEnter;
    case KEY_BACKSPACE:
      return kKeyBackspace;
    case KEY_F(11):
      return Extended(133);  // the PC's F11 and F12 scan codes
    case KEY_F(12):
      return Extended(134);
    default:
      break;
  }
  if (code >= KEY_F(1) && code <= KEY_F(10)) {
    return Extended(static_cast<uint8_t>(kScanF1 + (code - KEY_F(1))));
  }
  return 0;
}

std::string TerminalKeyName(int code) {
  const char* name = keyname(code);
  return name != nullptr ? name : "";
}

int TerminalKeyMax() {
  return KEY_MAX;
}

namespace {

// PC colour numbers (black, blue, green, cyan, red, magenta, brown, light grey) as curses
// colours.
constexpr short kPcColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// The colour pair of black on black (light grey on black is pair 0).
constexpr short kBlackOnBlack = 7;

struct Look {
  attr_t attrs;
  short pair;
};

CursesTerminal* g_open_terminal = nullptr;

std::string Name() {
  return ProgramName().empty() ? std::string("rateboard") : ProgramName();
}

// A string capability of the terminal's terminfo entry; nullptr when it has none.
const char* Capability(const char* name) {
  const char* value = tigetstr(const_cast<char*>(name));
  return value == nullptr || value == reinterpret_cast<char*>(-1) ? nullptr : value;
}

[[noreturn]] void FailToOpen(const std::string& why) {
  throw ProgramExit{1, {}, Name() + ": " + why + "\n"};
}

}  // namespace

struct CursesTerminal::State {
  SCREEN* screen = nullptr;
  bool open = false;
  bool colours = false;
  bool too_small = false;
  bool alternate_screen = true;  // curses draws on a screen of its own (xterm, tmux)
  bool force = true;             // the next Present writes every cell
  Screen last;                   // the screen as the program last presented it
  Screen shown;                  // what stdscr holds, and the terminal shows
  unsigned bells = 0;
  // Keys are read through a pad: a key read on it never makes curses update the terminal.
  WINDOW* input = nullptr;
  // The terminal's own state as the last update left it: its cursor (1-based; 0 when not
  // known) and its attribute (-1 when not known).
  int term_x = 0, term_y = 0, term_attr = -1;
  int term_columns = kScreenColumns, term_lines = kScreenLines;
  bool last_cell_scrolls = false;  // writing the bottom right cell scrolls the terminal
  // terminfo: cursor address, attributes, colours, clear.
  const char* cup = nullptr;
  const char* sgr0 = nullptr;
  const char* bold = nullptr;
  const char* rev = nullptr;
  const char* setaf = nullptr;
  const char* setab = nullptr;
  const char* clear = nullptr;
  std::string glyph_bytes[256];  // each byte's glyph in the locale's encoding
  TypedKeys typed;               // keys read ahead of the program, oldest first
  Look looks[256] = {};          // attribute byte to curses attributes and colour pair
  wchar_t glyphs[256] = {};

  void MakeTables() {
    colours = has_colors() && start_color() == OK && COLORS >= 8 && COLOR_PAIRS >= 64;
    // Pair bg * 8 + fg, but pair 0, the one curses returns to after every update, is the
    // grid's light grey on black: an update that ends on such a cell needs no return at all
    // (Draw ends most updates there), and black on black takes the slot of light grey on black.
    if (colours) {
      assume_default_colors(COLOR_WHITE, COLOR_BLACK);
      for (int bg = 0; bg < 8; ++bg) {
        for (int fg = 0; fg < 8; ++fg) {
          if (bg == 0 && (fg == 0 || fg == 7)) continue;
          init_pair(static_cast<short>(bg * 8 + fg), kPcColour[fg], kPcColour[bg]);
        }
      }
      init_pair(kBlackOnBlack, COLOR_BLACK, COLOR_BLACK);
    }
    for (int a = 0; a < 256; ++a) {
      const int fg = a & 7, bg = (a >> 4) & 7;
      Look look{A_NORMAL, 0};
      if (a & 0x08) look.attrs |= A_BOLD;
      if (colours) {
        look.pair = static_cast<short>(bg * 8 + fg);
        if (bg == 0 && fg == 7) look.pair = 0;
        if (bg == 0 && fg == 0) look.pair = kBlackOnBlack;
      } else if (bg != 0) {
        look.attrs |= A_REVERSE;  // no colours: a light background shows as reverse video
      }
      looks[a] = look;
    }
    // Where the terminal tells what its font shows (the Linux text console), a frame
    // character the font lacks is drawn as its near one (a double line as a single line).
    ScreenFont* font = ScreenFontInstaller::Current();
    const std::optional<FontCharacters> font_characters =
        font != nullptr ? font->Characters() : std::nullopt;
    for (int b = 0; b < 256; ++b) {
      char32_t u = Cp852ToUnicode(static_cast<uint8_t>(b));
      if (font_characters && ShownCharacter(u, *font_characters) != 0) {
        u = ShownCharacter(u, *font_characters);
      }
      const auto c = static_cast<wchar_t>(u);
      // A glyph the locale cannot show in one cell would shift the line: show '?' instead.
      glyphs[b] = wcwidth(c) == 1 ? c : L'?';
      char bytes[MB_LEN_MAX] = {};
      std::mbstate_t state{};
      const size_t n = std::wcrtomb(bytes, glyphs[b], &state);
      glyph_bytes[b] = n != static_cast<size_t>(-1) ? std::string(bytes, n) : std::string("?");
    }
    cup = Capability("cup");
    sgr0 = Capability("sgr0");
    bold = Capability("bold");
    rev = Capability("rev");
    setaf = colours ? Capability("setaf") : nullptr;
    setab = colours ? Capability("setab") : nullptr;
    if (setaf == nullptr || setab == nullptr) setaf = setab = nullptr;
    clear = Capability("clear");
    last_cell_scrolls =
        tigetflag(const_cast<char*>("am")) > 0 && tigetflag(const_cast<char*>("xenl")) <= 0;
  }

  // In the clerk's language, on the terminal itself: its size, the size needed, its device.
  void Notice(int cols, int rows) {
    static constexpr Cp852Text kSmall = Cp852("Za mały terminal: ");
    static constexpr Cp852Text kNeeded = Cp852(", potrzeba 80x25");
    std::string text(kSmall.view());
    text += std::to_string(cols) + "x" + std::to_string(rows) + std::string(kNeeded.view());
    const char* device = ttyname(STDOUT_FILENO);
    if (device != nullptr) text += " (" + SafeCp852(device) + ")";
    // Curses draws the notice on a cleared screen; what the terminal holds is then its.
    term_x = term_y = 0;
    term_attr = -1;
    clearok(curscr, TRUE);
    erase();
    int x = 0, y = 0;
    for (const char c : text) {
      if (x >= cols) {
        x = 0;
        if (++y >= rows) break;
      }
      const wchar_t glyph[2] = {glyphs[static_cast<uint8_t>(c)], L'\0'};
      cchar_t cc;
      setcchar(&cc, glyph, A_NORMAL, 0, nullptr);
      mvadd_wch(y, x++, &cc);
    }
    refresh();
  }

  // The attribute byte a, as a change from the terminal's current one: bold on, the
  // colours (or reverse video) that differ; all reset first only when something must go off.
  void Attribute(std::string& out, uint8_t a) {
    if (term_attr == a) return;
    const int fg = a & 7, bg = (a >> 4) & 7;
    const bool bright = (a & 0x08) != 0, reverse = setaf == nullptr && bg != 0;
    const bool was_bright = term_attr >= 0 && (term_attr & 0x08) != 0;
    const bool was_reverse = term_attr >= 0 && setaf == nullptr && ((term_attr >> 4) & 7) != 0;
    const bool reset = term_attr < 0 || (was_bright && !bright) || (was_reverse && !reverse);
    if (reset && sgr0 != nullptr) out += sgr0;
    if (bright && (reset || !was_bright) && bold != nullptr) out += bold;
    if (reverse && (reset || !was_reverse) && rev != nullptr) out += rev;
    if (setaf != nullptr) {
      if (reset || fg != (term_attr & 7)) out += tiparm(setaf, kPcColour[fg]);
      if (reset || bg != ((term_attr >> 4) & 7)) out += tiparm(setab, kPcColour[bg]);
    }
    term_attr = a;
  }

  void MoveTo(std::string& out, int x, int y) {
    if (term_x == x && term_y == y) return;
    out += tiparm(cup, y - 1, x - 1);
    term_x = x;
    term_y = y;
  }

  void Put(std::string& out, const Screen& s, int x, int y) {
    // The bottom right cell of a terminal that scrolls when it is written stays as it is.
    if (last_cell_scrolls && x == term_columns && y == term_lines) return;
    const Cell& cell = s.At(x, y);
    MoveTo(out, x, y);
    Attribute(out, cell.attr);
    out += glyph_bytes[cell.ch];
    // Past the terminal's right edge the cursor's place is the terminal's own.
    term_x = x < term_columns ? x + 1 : 0;
    if (term_x == 0) term_y = 0;
    // Curses keeps the same cells, so that it can draw them again itself (after the program
    // was stopped and continued); it writes nothing of them now.
    const Look& look = looks[cell.attr];
    const wchar_t text[2] = {glyphs[cell.ch], L'\0'};
    cchar_t cc;
    setcchar(&cc, text, look.attrs, look.pair, nullptr);
    mvwadd_wch(stdscr, y - 1, x - 1, &cc);
  }

  // One update of the terminal in one write: the cells that differ from what it shows, in
  // runs (two unchanged cells between two changes are written again rather than moved
  // over), then the cursor.
  void Draw(const Screen& s) {
    // A line the same as on the terminal needs no look at its cells; a screen the same as
    // shown, with the cursor where it was and no new bell, needs no update at all (the
    // editor presents at every wait, and most waits change nothing or one line).
    bool same_lines[kScreenLines + 1] = {};
    bool all_same = !force;
    for (int y = 1; y <= kScreenLines; ++y) {
      same_lines[y] = !force && s.SameLine(shown, y);
      all_same = all_same && same_lines[y];
    }
    if (all_same && s.ScreenCursorX() == shown.ScreenCursorX() &&
        s.ScreenCursorY() == shown.ScreenCursorY() && s.Bells() == bells) {
      return;
    }
    std::string out;
    if (force) {
      term_attr = -1;
      term_x = term_y = 0;
      if (clear != nullptr) {
        out += clear;
        term_x = term_y = 1;
      }
      werase(stdscr);
    }
    const auto changed = [&](int x, int y) { return force || s.At(x, y) != shown.At(x, y); };
    // The changed cells that end just before the program's cursor (the grid's highlighted
    // cell) go out last: the terminal's cursor is then where the program's is without a move.
    const int cx = s.ScreenCursorX(), cy = s.ScreenCursorY();
    int run_start = cx;
    while (run_start > 1 && run_start - 1 <= kScreenColumns && changed(run_start - 1, cy)) {
      --run_start;
    }
    const int run_end = std::min(cx - 1, kScreenColumns);
    const auto last_run = [&](int x, int y) { return y == cy && x >= run_start && x <= run_end; };
    for (int y = 1; y <= kScreenLines; ++y) {
      if (same_lines[y]) continue;
      for (int x = 1; x <= kScreenColumns; ++x) {
        if (!changed(x, y) || last_run(x, y)) continue;
        // Unchanged cells just passed on this line: written again when that is shorter.
        if (term_y == y && term_x > 0 && term_x < x && x - term_x <= 2) {
          for (int g = term_x; g < x; ++g) {
            if (last_run(g, y)) break;
            Put(out, s, g, y);
          }
        }
        Put(out, s, x, y);
      }
    }
    for (int x = run_start; x <= run_end; ++x) Put(out, s, x, cy);
    MoveTo(out, cx, cy);
    // Curses takes the cells as its next screen without writing them (see Put).
    wmove(stdscr, cy - 1, cx - 1);
    wnoutrefresh(stdscr);
    WriteAll(STDOUT_FILENO, out);
    shown = s;
    force = false;
    if (s.Bells() != bells) {
      bells = s.Bells();
      beep();
    }
  }

  // Takes one key the terminal has ready, without waiting: queues it, handles a resize,
  // notes a Ctrl-C as the break. False when nothing was ready.
  bool ReadKey() {
    wint_t ch = 0;
    const int got = wget_wch(input, &ch);
    if (got == ERR) return false;
    KeyCode key;
    if (got == KEY_CODE_YES) {
      if (ch == KEY_RESIZE) {
        Resized();
        return true;
      }
      key = KeyFromFunctionKey(static_cast<int>(ch));
    } else {
      key = KeyFromCharacter(static_cast<char32_t>(ch));
      if (key == kKeyEsc) key = AfterEsc();
    }
    if (key == kKeyBreak) {
      typed.Clear();
      RaiseBreak(255);
    } else if (key != 0 && !too_small) {
      // Keys typed blind while too small are dropped.
      if (!typed.Push(key)) beep();  // the key is not taken, and the typist hears it
    }
    return true;
  }

  // An Esc that another key follows within the escape delay (the terminal library has
  // waited that long already, and holds the key) is Alt with that key.
  KeyCode AfterEsc() {
    wint_t next = 0;
    const int got = wget_wch(input, &next);
    if (got == ERR) return kKeyEsc;
    if (got == KEY_CODE_YES) {
      if (next == KEY_RESIZE) {
        Resized();
        return kKeyEsc;
      }
      return Extended(0);  // Alt with a function key
    }
    if (KeyFromCharacter(static_cast<char32_t>(next)) == kKeyBreak) return kKeyBreak;
    return KeyFromAltCharacter(static_cast<char32_t>(next));
  }

  void Resized() {
    int rows = 0, cols = 0;
    getmaxyx(stdscr, rows, cols);
    if (rows < kScreenLines || cols < kScreenColumns) {
      too_small = true;
      Notice(cols, rows);
      return;
    }
    too_small = false;
    term_columns = cols;
    term_lines = rows;
    force = true;
    Draw(last);
  }
};

CursesTerminal::CursesTerminal() : state_(std::make_unique<State>()) {}

std::unique_ptr<CursesTerminal> CursesTerminal::Open() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    FailToOpen("needs a terminal: standard input and output must be a terminal");
  }
  // The program's signal flags are in place already (InstallSignalFlags): curses leaves
  // SIGINT, SIGTERM and SIGHUP alone, and they end the program at a safe point, with the
  // serial line drained and the terminal restored.
  ChooseUtf8Locale();

  std::unique_ptr<CursesTerminal> term(new CursesTerminal());
  State& st = *term->state_;
  st.screen = newterm(nullptr, stdout, stdin);
  if (st.screen == nullptr) {
    const char* name = std::getenv("TERM");
    FailToOpen(std::string("cannot use the terminal (TERM=") + (name != nullptr ? name : "") + ")");
  }
  set_term(st.screen);
  st.open = true;
  auto give_up = [&st](const std::string& why) {
    endwin();
    delscreen(st.screen);
    st.screen = nullptr;
    st.open = false;
    FailToOpen(why);
  };
  // A terminal that cannot place the cursor (TERM=dumb) would show a jumble.
  if (Capability("cup") == nullptr) {
    const char* name = std::getenv("TERM");
    give_up(std::string("the terminal cannot place the cursor (TERM=") +
            (name != nullptr ? name : "") + ")");
  }
  const char* smcup = Capability("smcup");
  st.alternate_screen = smcup != nullptr && *smcup != '\0';
  int rows = 0, cols = 0;
  getmaxyx(stdscr, rows, cols);
  if (rows < kScreenLines || cols < kScreenColumns) {
    give_up("the terminal is " + std::to_string(cols) + "x" + std::to_string(rows) +
            "; it must be at least 80x25");
  }
  if (std::getenv("ESCDELAY") == nullptr) set_escdelay(50);  // Esc alone, soon
  raw();  // Ctrl-C, Ctrl-Z and Ctrl-S arrive as keys
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  st.input = newpad(1, 1);
  if (st.input == nullptr) give_up("cannot make the terminal's key window");
  keypad(st.input, TRUE);
  nodelay(st.input, TRUE);  // key reads wait in poll, where a signal can wake them
  meta(st.input, TRUE);
  // Keys are read ahead in the program's own wait: an update always goes out whole, with
  // no look at the keyboard (a poll) before each of its lines.
  typeahead(-1);
  st.MakeTables();
  st.term_columns = cols;
  st.term_lines = rows;
  st.Draw(st.last);

  g_open_terminal = term.get();
  AtProgramExit([] {
    if (g_open_terminal != nullptr) g_open_terminal->Close();
  });
  return term;
}

CursesTerminal::~CursesTerminal() {
  Close();
  if (g_open_terminal == this) g_open_terminal = nullptr;
}

void CursesTerminal::Close() {
  State& st = *state_;
  if (!st.open) return;
  st.open = false;
  int rows = 0, cols = 0;
  getmaxyx(stdscr, rows, cols);
  // The terminal's attribute is the program's last one (curses did not write it): plain
  // again before the terminal goes back to the shell.
  if (st.sgr0 != nullptr) WriteAll(STDOUT_FILENO, st.sgr0);
  endwin();
  // The last line of the screen with something on it.
  int last_line = kScreenLines;
  while (last_line > 0 && st.last.LineBytes(last_line).find_first_not_of(std::string(" \0", 2)) ==
                              std::string::npos) {
    --last_line;
  }
  std::string out;
  if (!st.alternate_screen) {
    // The terminal draws on its one screen (the Linux console): what the program left is
    // still there. The cursor goes below it (endwin left it on the bottom line).
    if (last_line < rows && st.cup != nullptr) {
      putp(tiparm(st.cup, last_line, 0));
    } else {
      putp("\n");
    }
    std::fflush(stdout);
  } else {
    // The alternate screen is gone with endwin: the last screen is printed on the normal
    // one as UTF-8, without attributes, every byte through the glyph table, trailing
    // blanks trimmed, the cursor below it.
    for (int y = 1; y <= last_line; ++y) {
      std::string line = Cp852ToUtf8(st.last.LineBytes(y));
      line.erase(line.find_last_not_of(' ') + 1);
      out += line;
      out += '\n';
    }
  }
  if (st.input != nullptr) delwin(st.input);
  st.input = nullptr;
  delscreen(st.screen);
  st.screen = nullptr;
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, out);
}

namespace {

// Sleeps on the wait in force until the terminal has input, a signal is noted or the
// deadline (on the active clock; empty: none) has passed. The key wait's watched source (the
// board line) is let go of when it goes away meanwhile. False when the terminal itself is
// gone (a hang-up ends the program as SIGHUP would) or cannot be waited for.
bool AwaitTerminal(std::optional<std::chrono::nanoseconds> deadline) {
  Watched sources[2] = {{SourceOfFd(STDIN_FILENO), kInput, kNoEvents},
                        {KeyWaitWatchSource(), KeyWaitWatchWants(), kNoEvents}};
  if (WaitFor(sources, KeyWaitWatchDeadline(deadline)) == WaitEnd::Failed) return false;
  if ((sources[0].seen & kGone) != 0) {
    RaiseBreak(128 + SIGHUP);
    return false;
  }
  KeyWaitWatchAfter(sources[1].seen);
  return true;
}

}  // namespace

KeyCode CursesTerminal::NextKey() {
  State& st = *state_;
  if (!st.open) return kKeyBreak;
  for (;;) {
    if (PendingBreak() != 0) return kKeyBreak;
    if (!st.typed.Empty()) return st.typed.Pop();
    if (st.ReadKey()) continue;
    // Nothing typed: sleep until the terminal has input or a signal is noted.
    if (!AwaitTerminal(std::nullopt)) return kKeyBreak;
  }
}

bool CursesTerminal::KeyWaiting() {
  State& st = *state_;
  if (!st.open || PendingBreak() != 0) return true;
  while (st.typed.Empty() && st.ReadKey()) {
  }
  return !st.typed.Empty() || PendingBreak() != 0;
}

bool CursesTerminal::WaitForKey(std::chrono::nanoseconds limit) {
  const auto deadline = ActiveClock().Now() + limit;
  for (;;) {
    if (KeyWaiting()) return true;
    if (ActiveClock().Now() >= deadline) return false;
    // Nothing typed: sleep until the terminal has input, a signal is noted or time is up;
    // the board line is let go of when its device goes away meanwhile. A terminal gone or
    // an error: the key read that follows reports it.
    if (!AwaitTerminal(deadline)) return true;
  }
}

void CursesTerminal::DiscardPending() {
  state_->typed.Clear();
  if (state_->open) flushinp();
}

void CursesTerminal::Present(const Screen& screen) {
  State& st = *state_;
  st.last = screen;
  if (!st.open) return;
  if (!st.too_small) st.Draw(screen);
}

void CursesTerminal::ReadAhead() {
  State& st = *state_;
  if (!st.open) return;
  // Keys typed meanwhile wait in the queue; a Ctrl-C among them is noted now, so that a
  // long run of work without key reads (the start-up's row frames) ends at its next write.
  while (st.ReadKey()) {
  }
}

}  // namespace rb
