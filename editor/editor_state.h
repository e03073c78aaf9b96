// The editor's state, one object owned by the run (RunEditor) and passed to what needs it:
// the two tables, the cursor and the last key, the board's feed (the owed rows and the
// frame on its way) and the notices of line 1.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "boardlink/line.h"
#include "console/keys.h"
#include "editor/tables.h"
#include "notice.h"

namespace rb {

// The rows the board is missing and the frame on its way to it. A row is owed from the
// moment its values change (or from the start-up, every named row) until its frame has
// been handed over; the line works on its own schedule in the editor's one wait.
struct BoardFeed {
  std::array<bool, kBoardRows + 1> owed{};  // by board row 1..24
  // Rows committed by the clerk and still owed, in commit order: they go out next, after
  // the frame in flight, before the rest of a refresh or catch-up.
  std::vector<int> committed;
  // The cause, while rows are owed after a failure (the notice's), and whether the last try
  // failed (the line is failing now; a catch-up after it came back is not).
  std::optional<LinkFailure> last_failure;
  bool failing = false;
  std::chrono::nanoseconds next_try{0};  // when the next frame may start (active clock)
  // The pause of the frame last handed over: until when, and its row.
  std::optional<std::chrono::nanoseconds> pause_ends;
  int in_flight = 0;
  // Since when the line has been held by another program (each try found it busy).
  std::optional<std::chrono::nanoseconds> busy_since;
  // The progress of the catch-up in progress on line 1: its rows and those started.
  int run_total = 0;
  int run_sent = 0;
};

struct EditorState {
  NameTable names;
  RateTable rates;
  KeyCode last_key = 0;       // 0 before any key
  uint8_t cursor_column = 1;  // grid column 1..4
  uint8_t cursor_row = 1;     // screen row 1..12
  BoardFeed feed;
  NoticeLine notices;
};

}  // namespace rb
