// The full-screen view through ncursesw: every line the renderer gives, in the colours of an
// LED board (red digits on black).
#include "board_view.h"

#include <curses.h>

#include <cstdio>

#include "platform/posix.h"

namespace rb::sim {

namespace {

enum ColorPair : short {
  PairDigits = 1,
  PairTitle,
  PairMessage,
  PairStatus,
  PairProblem,
  PairLabel
};

attr_t AttrOf(ViewLine::Style style, bool colors) {
  using Style = ViewLine::Style;
  switch (style) {
    case Style::Normal:
      return A_NORMAL;
    case Style::Title:
      return colors ? COLOR_PAIR(PairTitle) | A_BOLD : A_REVERSE;
    case Style::Digits:
      return colors ? COLOR_PAIR(PairDigits) | A_BOLD : A_BOLD;
    case Style::Label:
      return colors ? COLOR_PAIR(PairLabel) : A_DIM;
    case Style::Message:
      return colors ? COLOR_PAIR(PairMessage) | A_BOLD : A_BOLD;
    case Style::Status:
      return colors ? COLOR_PAIR(PairStatus) : A_REVERSE;
    case Style::Problem:
      return colors ? COLOR_PAIR(PairProblem) | A_BOLD : A_BOLD;
  }
  return A_NORMAL;
}

}  // namespace

bool BoardView::Open() {
  // The view draws box and block characters and Polish letters: it needs a UTF-8 locale.
  ChooseUtf8Locale();
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    std::fprintf(stderr, "boardsim: this terminal cannot show the full screen; use --log\n");
    return false;
  }
  screen_ = screen;
  open_ = true;
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  curs_set(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
    init_pair(PairDigits, COLOR_RED, COLOR_BLACK);
    init_pair(PairTitle, COLOR_WHITE, COLOR_BLUE);
    init_pair(PairMessage, COLOR_YELLOW, COLOR_BLACK);
    init_pair(PairStatus, COLOR_BLACK, COLOR_CYAN);
    init_pair(PairProblem, COLOR_YELLOW, -1);
    init_pair(PairLabel, COLOR_CYAN, -1);
    colors_ = true;
  }
  return true;
}

void BoardView::Close() {
  if (!open_) return;
  endwin();
  delscreen(static_cast<SCREEN*>(screen_));
  screen_ = nullptr;
  open_ = false;
}

void BoardView::Size(int& width, int& height) const {
  getmaxyx(stdscr, height, width);
}

void BoardView::Draw(const std::vector<ViewLine>& lines) {
  int width = 0, height = 0;
  Size(width, height);
  erase();
  for (size_t y = 0; y < lines.size() && static_cast<int>(y) < height; ++y) {
    for (const ViewLine::Span& s : lines[y].spans) {
      if (s.column >= width) continue;
      attrset(AttrOf(s.style, colors_));
      // The renderer keeps every line within the width; the last cell of the last line is
      // written too, which curses allows with mvaddstr (it may report ERR for the scroll).
      mvaddstr(static_cast<int>(y), s.column, s.text.c_str());
    }
  }
  attrset(A_NORMAL);
  refresh();
}

BoardView::Key BoardView::ReadKeys() {
  Key result = Key::None;
  for (int ch = getch(); ch != ERR; ch = getch()) {
    if (ch == 'q' || ch == 'Q' || ch == 27 || ch == KEY_F(10)) return Key::Quit;
    result = ch == KEY_RESIZE ? Key::Resize : Key::Other;
  }
  return result;
}

}  // namespace rb::sim
