#include <optional>

#include "console/console.h"
#include "console/process.h"
#include "editor/editor.h"
#include "notice.h"
#include "owed_rows.h"
#include "template.h"

namespace rb {

KeyCode LastKey = 0;
uint8_t CursorColumn = 1;
uint8_t CursorRow = 1;

void ReadKeyCode() {
  uint8_t ch = WaitKey();
  if (ch == 0) {
    LastKey = static_cast<KeyCode>(256 + WaitKey());
  } else if (ch >= 'a' && ch <= 'z') {
    LastKey = static_cast<KeyCode>(ch - 'a' + 'A');
  } else {
    LastKey = ch;
  }
}

namespace {

// One half of a grid line: the name, the two values as stored, and the marks that are set.
void DrawHalf(int board_row, int line, int name_x, int first_column) {
  MoveCursor(name_x, line);
  PutGlyphs(Names[board_row].Text());
  const RateRow& r = Rates[board_row];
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

void MoveByLastKey() {
  switch (LastKey) {
    case kKeyRight:
      CursorColumn = CursorColumn == 4 ? 1 : CursorColumn + 1;
      break;
    case kKeyLeft:
      CursorColumn = CursorColumn == 1 ? 4 : CursorColumn - 1;
      break;
    case kKeyUp:
      CursorRow = CursorRow == 1 ? 12 : CursorRow - 1;
      break;
    case kKeyDown:
      CursorRow = CursorRow == 12 ? 1 : CursorRow + 1;
      break;
    default:
      break;
  }
}

void SwitchMark(uint8_t column, uint8_t row) {
  RateText& slot = CellSlot(column, row);
  slot = ToggleMark(static_cast<uint8_t>(MarkX(column)),
                    static_cast<uint8_t>(row + kGridFirstLine - 1), slot);
}

void EditCell(uint8_t column, uint8_t row) {
  std::string value =
      EditField(static_cast<uint8_t>(ColumnX(column)),
                static_cast<uint8_t>(row + kGridFirstLine - 1), GetCell(column, row));
  if (value.size() < 6) value.insert(0, 6 - value.size(), ' ');
  SetCell(value, column, row);
}

}  // namespace

void DrawGrid() {
  for (int r = 1; r <= 12; ++r) {
    const int line = r + kGridFirstLine - 1;
    DrawHalf(r, line, 6, 1);
    DrawHalf(r + 12, line, 44, 3);
  }
}

void DrawCell(uint8_t column, uint8_t row, bool highlighted) {
  SetCurrentAttribute(highlighted ? kCursorAttribute : kNormalAttribute);
  MoveCursor(ColumnX(column), row + kGridFirstLine - 1);
  PutGlyphs(GetCell(column, row), 6);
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

void CommitRow(uint8_t column, uint8_t row) {
  const int b = BoardRowOf(column, row);
  const bool named = Names[b].length != 0;
  // A row whose frame fails is owed to the board and sent again by the key wait.
  if (named) SendBoardRow(b);
  try {
    SaveRates();
  } catch (const ProgramExit&) {
    // The stop's report follows on standard output; line 23 says what became of the change.
    ShowUnsavedRow(b, named);
    throw;
  }
  // The notice is a screen write, where a pending break is acted on: only after the save.
  if (named) ShowLineState();
  NoteBoardView(column, row);
}

void NoteBoardView(uint8_t column, uint8_t row) {
  const int b = BoardRowOf(column, row);
  const std::string value = GetCell(column, row);
  const std::optional<std::string> board = BoardViewOf(value);
  if (board && Names[b].length != 0) {
    SetNotice(NoticeKind::BoardView, BoardViewNoticeText(b, value, *board));
  } else {
    ClearNotice(NoticeKind::BoardView);
  }
  ShowNotices();
}

void RunKeyLoop() {
  DrawTemplate();
  DrawGrid();
  RedrawLinkNotice();
  CursorColumn = 1;
  CursorRow = 1;
  do {
    DrawCell(CursorColumn, CursorRow, false);
    MoveByLastKey();
    DrawCell(CursorColumn, CursorRow, true);
    // The start-up refresh and every catch-up of owed rows go out here, while the grid
    // shows; a key is acted on as soon as it is typed.
    AwaitKeyOrCatchUp();
    ReadKeyCode();
    if (LastKey == kKeySpace) {
      SwitchMark(CursorColumn, CursorRow);
      CommitRow(CursorColumn, CursorRow);
    }
    if (LastKey == kKeyEnter) {
      EditCell(CursorColumn, CursorRow);
      CommitRow(CursorColumn, CursorRow);
    }
  } while (LastKey != kKeyF10);
}

void RunEditor(PortIndex port) {
  // The notices of this run: none at its start.
  NoticeLine notices;
  NoticeLineInstaller notices_in(notices);
  ComPort = port;
  SetCurrentAttribute(kNormalAttribute);
  SetWindow(1, 1, kScreenColumns, kScreenLines);
  ClearWindow();
  LoadTables();
  RunKeyLoop();
  ExitProgram(0);
}

void ClearEditorState() {
  Names = {};
  Rates = {};
  LastKey = 0;
  CursorColumn = 1;
  CursorRow = 1;
  if (NoticeLine* notices = NoticeLineInstaller::Current()) *notices = NoticeLine{};
  ClearOwedRows();
}

}  // namespace rb
