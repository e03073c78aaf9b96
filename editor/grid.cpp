// The grid of rate cells, the key loop over it, and the editor's whole run.
#include <algorithm>
#include <cstring>
#include <optional>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/os.h"
#include "console/process.h"
#include "console/text.h"
#include "editor/editor.h"
#include "editor_state.h"
#include "font_check.h"
#include "notice.h"
#include "owed_rows.h"
#include "template.h"

namespace rb {

void ReadKeyCode(EditorState& state) {
  // The board's feed goes on until the key is there.
  AwaitKeyOrCatchUp(state);
  const KeyCode key = ReadKey();
  state.last_key = key >= 'a' && key <= 'z' ? static_cast<KeyCode>(key - 'a' + 'A') : key;
}

namespace {

// One half of a grid line: the name, the two values as stored, and the marks that are set.
void DrawHalf(const EditorState& state, int board_row, int line, int name_x, int first_column) {
  MoveCursor(name_x, line);
  PutGlyphs(state.names[board_row].Text());
  const RateRow& r = state.rates[board_row];
  MoveCursor(ColumnX(first_column), line);
  PutGlyphs(r.buy.Text().substr(0, 6));
  MoveCursor(ColumnX(first_column + 1), line);
  PutGlyphs(r.sell.Text().substr(0, 6));
  if (r.buy.At(kMarkPosition) == kMarkSet) {
    MoveCursor(MarkX(first_column), line);
    PutText("*");
  }
  if (r.sell.At(kMarkPosition) == kMarkSet) {
    MoveCursor(MarkX(first_column + 1), line);
    PutText("*");
  }
}

void MoveByLastKey(EditorState& state) {
  uint8_t& column = state.cursor_column;
  uint8_t& row = state.cursor_row;
  switch (state.last_key) {
    case kKeyRight:
      column = column == 4 ? 1 : column + 1;
      break;
    case kKeyLeft:
      column = column == 1 ? 4 : column - 1;
      break;
    case kKeyUp:
      row = row == 1 ? 12 : row - 1;
      break;
    case kKeyDown:
      row = row == 12 ? 1 : row + 1;
      break;
    default:
      break;
  }
}

void SwitchMark(EditorState& state, uint8_t column, uint8_t row) {
  RateText& slot = CellSlot(state.rates, column, row);
  slot = ToggleMark(static_cast<uint8_t>(MarkX(column)),
                    static_cast<uint8_t>(row + kGridFirstLine - 1), slot);
}

void EditCell(EditorState& state, uint8_t column, uint8_t row) {
  std::string value =
      EditField(state, static_cast<uint8_t>(ColumnX(column)),
                static_cast<uint8_t>(row + kGridFirstLine - 1), GetCell(state.rates, column, row));
  if (value.size() < 6) value.insert(0, 6 - value.size(), ' ');
  SetCell(state.rates, value, column, row);
}

// F10: with rows owed while the line works, the owed rows go out first (the progress on
// line 1), then the editor ends; a second F10 ends it at once. A line that fails meanwhile
// ends it at once too: the rows it owes are named on standard error.
void SendOwedRowsBeforeTheEnd(EditorState& state) {
  for (;;) {
    FeedBoard(state);
    if (LineFailing(state)) return;
    const std::optional<std::chrono::nanoseconds> next = NextFeedMoment(state);
    if (!next) return;  // every row handed over and its pause over
    const auto left = *next - ActiveClock().Now();
    if (KeyWithin(std::max(left, std::chrono::nanoseconds::zero()))) {
      // Only a second F10 counts now; a break ends the program in the key read.
      if (ReadKey() == kKeyF10) return;
    }
  }
}

}  // namespace

void DrawGrid(const EditorState& state) {
  for (int r = 1; r <= 12; ++r) {
    const int line = r + kGridFirstLine - 1;
    DrawHalf(state, r, line, 6, 1);
    DrawHalf(state, r + 12, line, 44, 3);
  }
}

void DrawCell(const EditorState& state, uint8_t column, uint8_t row, bool highlighted) {
  SetCurrentAttribute(highlighted ? kCursorAttribute : kNormalAttribute);
  MoveCursor(ColumnX(column), row + kGridFirstLine - 1);
  PutGlyphs(GetCell(state.rates, column, row), 6);
  if (highlighted) SetCurrentAttribute(kNormalAttribute);
}

RateText ToggleMark(uint8_t x, uint8_t y, const RateText& text) {
  RateText result = text;
  MoveCursor(x, y);
  if (text.length < kMarkPosition) {
    // Only the text's own characters would be stored back: the slot's mark stays.
    PutText(text.At(kMarkPosition) == kMarkSet ? "*" : " ");
    return result;
  }
  if (text.At(kMarkPosition) == kMarkClear) {
    result.chars[kMarkPosition - 1] = kMarkSet;
    PutText("*");
  } else {
    result.chars[kMarkPosition - 1] = kMarkClear;
    PutText(" ");
  }
  return result;
}

void CommitRow(EditorState& state, uint8_t column, uint8_t row) {
  const int b = BoardRowOf(column, row);
  const bool named = state.names[b].length != 0;
  if (named) {
    // Owed until its frame has gone: at once when the line is free, else after the frame
    // in flight; never waited for here.
    OweRow(state, b);
    FeedBoard(state);
  }
  try {
    SaveRates(state.rates);
  } catch (const ProgramExit&) {
    // The stop's report follows on standard output; line 23 says what became of the change.
    ShowUnsavedRow(b, named && !RowOwed(state, b));
    throw;
  }
  // The notice is a screen write, where a pending break is acted on: only after the save.
  if (named) ShowLineState(state);
  NoteBoardView(state, column, row);
}

void NoteBoardView(EditorState& state, uint8_t column, uint8_t row) {
  const int b = BoardRowOf(column, row);
  const std::string value = GetCell(state.rates, column, row);
  const std::optional<std::string> board = BoardViewOf(value);
  if (board && state.names[b].length != 0) {
    SetNotice(state.notices, NoticeKind::BoardView, BoardViewNoticeText(b, value, *board));
  } else {
    ClearNotice(state.notices, NoticeKind::BoardView);
  }
  ShowNotices(state.notices);
}

void RunKeyLoop(EditorState& state) {
  DrawTemplate();
  DrawGrid(state);
  RedrawLinkNotice(state.notices);
  state.cursor_column = 1;
  state.cursor_row = 1;
  for (;;) {
    DrawCell(state, state.cursor_column, state.cursor_row, false);
    MoveByLastKey(state);
    DrawCell(state, state.cursor_column, state.cursor_row, true);
    // The start-up refresh and every catch-up of owed rows go out while the key is waited
    // for; a key is acted on as soon as it is typed.
    ReadKeyCode(state);
    if (state.last_key == kKeySpace) {
      SwitchMark(state, state.cursor_column, state.cursor_row);
      CommitRow(state, state.cursor_column, state.cursor_row);
    }
    if (state.last_key == kKeyEnter) {
      EditCell(state, state.cursor_column, state.cursor_row);
      CommitRow(state, state.cursor_column, state.cursor_row);
    }
    if (state.last_key == kKeyF10) {
      if (OwedRowCount(state) > 0 && !LineFailing(state)) SendOwedRowsBeforeTheEnd(state);
      return;
    }
  }
}

std::string OwedRowsLine(const EditorState& state) {
  const int missing = OwedRowCount(state);
  if (missing == 0) return {};
  std::string line = std::to_string(missing) + (missing == 1 ? " row" : " rows") +
                     " did not reach the board: " + PortName(ComPort) + " (";
  const std::optional<LinkFailure>& failure = state.feed.last_failure;
  std::string device = failure ? failure->device : ActiveLine().DeviceName();
  line += PrintableUtf8(device) + "): ";
  if (failure && failure->error != 0) {
    line += OsErrorWords(failure->error);
    if (!failure->detail.empty()) line += " (" + PrintableUtf8(failure->detail) + ")";
  } else {
    line += "the editor ended before they were sent";
  }
  return line;
}

void RunEditor(PortIndex port, EditorState& state) {
  ComPort = port;
  try {
    SetCurrentAttribute(kNormalAttribute);
    SetWindow(1, 1, kScreenColumns, kScreenLines);
    ClearWindow();
    LoadTables(state);
    CheckScreenFont(state);
    RunKeyLoop(state);
    ExitProgram(0);
  } catch (ProgramExit& end) {
    // However the editor ends, rows the board is missing are never left unsaid.
    const std::string owed = OwedRowsLine(state);
    if (!owed.empty()) {
      const std::string program = ProgramName().empty() ? "rateedit" : ProgramName();
      end.stderr_text += program + ": " + owed + "\n";
    }
    throw;
  }
}

void RunEditor(PortIndex port) {
  EditorState state;
  RunEditor(port, state);
}

}  // namespace rb
