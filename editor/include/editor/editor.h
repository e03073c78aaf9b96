// The rate editor: the grid of 48 rate cells over the screen template, the key loop that
// moves the cursor, switches marks and retypes values, the field line editor, and the
// program's whole run.
//
//   rb::RunProgram([] { rb::RunEditor(0); });   // rateedit1, COM1
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "boardlink/boardlink.h"
#include "console/keys.h"
#include "editor/tables.h"

namespace rb {

// The last key read: 0 before any key; written by ReadKeyCode and by EditField.
extern KeyCode LastKey;
// The cursor cell: grid column 1..4, screen row 1..12.
extern uint8_t CursorColumn;
extern uint8_t CursorRow;

inline constexpr int kGridFirstLine = 9;  // screen row 1 stands on screen line 9
inline constexpr uint8_t kNormalAttribute = 7;
inline constexpr uint8_t kCursorAttribute = 112;

// One key into LastKey: letters a..z as A..Z; an extended key as 256 + its scan code.
void ReadKeyCode();

// The names, values (as stored, not aligned) and set marks of the 24 board rows.
void DrawGrid();
// The cell's six value characters right-aligned at its place, highlighted or plain.
void DrawCell(uint8_t column, uint8_t row, bool highlighted);
// The screen column of the cell's mark: left of a buy value, right of a sell value.
constexpr int MarkX(int column) {
  return column % 2 == 1 ? ColumnX(column) - 2 : ColumnX(column) + 7;
}
// Switches the mark character (slot position 7) of the text and shows "*" or a blank at
// (x, y). A text shorter than seven characters keeps its slot's mark, which is shown as it
// stands, since only the text's own characters are stored back.
RateText ToggleMark(uint8_t x, uint8_t y, const RateText& text);
// Sends the cell's board row when it is named, then saves all rates.
void CommitRow(uint8_t column, uint8_t row);
// After a change: line 1 tells what the board shows of the cell's value when it cannot
// show it as typed (a named row only), until the next change.
void NoteBoardView(uint8_t column, uint8_t row);

// The field line editor over the six cells from (x, y): gives back the field text at
// Enter, or the first six characters of the start text at Esc.
std::string EditField(uint8_t x, uint8_t y, std::string_view start);

// Draws the template and the grid and runs the key loop until F10.
void RunKeyLoop();
// The whole program for one serial port: start-up, tables, board refresh, key loop; ends
// with ExitProgram (0 after F10).
[[noreturn]] void RunEditor(PortIndex port);

// Tables, key state, owed rows and the notice line installed back to the program-start
// state (all zero, no notice).
void ClearEditorState();

}  // namespace rb
