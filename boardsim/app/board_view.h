// The simulator's full-screen view on the terminal (ncursesw). The only place in boardsim
// that knows the terminal library.
#pragma once

#include <string>
#include <vector>

#include "boardsim/board_render.h"

namespace rb::sim {

class BoardView {
 public:
  // Why the terminal named by TERM cannot show the full screen (unset, unknown to the
  // terminal library, or unable to place the cursor, as TERM=dumb), in one line without the
  // program name; empty when it can. Writes nothing to the terminal.
  static std::string TerminalRefusal();
  // Takes over the terminal. False (with a message on standard error) when it cannot.
  bool Open();
  // Gives the terminal back; safe to call twice.
  void Close();
  ~BoardView() { Close(); }

  void Size(int& width, int& height) const;
  void Draw(const std::vector<ViewLine>& lines);

  enum class Key { None, Quit, Resize, Other };
  // The keys typed so far, without waiting: Quit for q, Q, Esc or F10.
  Key ReadKeys();

 private:
  bool open_ = false;
  bool colors_ = false;
  void* screen_ = nullptr;  // the curses SCREEN
};

}  // namespace rb::sim
