// Whether the terminal that TERM names can show the full screen, asked of the terminal
// library's description without writing to the terminal. Apart from board_view.cpp, as
// <term.h> defines macros (lines, columns) that the view's names would meet.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "board_view.h"
#include "boardsim/sim_options.h"
// After every header of the program's own: <term.h> defines lines, columns and the like.
#include <curses.h>
#include <term.h>

namespace rb::sim {

std::string BoardView::TerminalRefusal() {
  const char* name = std::getenv("TERM");
  const std::string shown =
      "(TERM=" + Shown(name != nullptr ? std::string(name) : std::string()) + ")";
  if (name == nullptr || *name == '\0') return "cannot use the terminal " + shown;
  // The terminal's description alone, read without writing to the terminal.
  int error = 0;
  if (setupterm(name, STDOUT_FILENO, &error) != OK) return "cannot use the terminal " + shown;
  const char* cup = tigetstr(const_cast<char*>("cup"));
  const bool places_cursor = cup != nullptr && cup != reinterpret_cast<char*>(-1);
  del_curterm(cur_term);
  if (!places_cursor) return "the terminal cannot place the cursor " + shown;
  return "";
}

}  // namespace rb::sim
