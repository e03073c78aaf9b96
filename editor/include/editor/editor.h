// The rate editor: the grid of 48 rate cells over the screen template, the key loop that
// moves the cursor, switches marks and retypes values, the field line editor, and the
// program's whole run. The editor's state is one object (EditorState, editor_state.h),
// owned by the run and passed to what needs it.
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

struct EditorState;

inline constexpr int kGridFirstLine = 9;  // screen row 1 stands on screen line 9
inline constexpr uint8_t kNormalAttribute = 7;
inline constexpr uint8_t kCursorAttribute = 112;

// One key into the state's last key: letters a..z as A..Z; an extended key as 256 + its
// scan code. The board's feed goes on while the key is waited for.
void ReadKeyCode(EditorState& state);

// The names, values (as stored, not aligned) and set marks of the 24 board rows.
void DrawGrid(const EditorState& state);
// The cell's six value characters right-aligned at its place, highlighted or plain.
void DrawCell(const EditorState& state, uint8_t column, uint8_t row, bool highlighted);
// The screen column of the cell's mark: left of a buy value, right of a sell value.
constexpr int MarkX(int column) {
  return column % 2 == 1 ? ColumnX(column) - 2 : ColumnX(column) + 7;
}
// Switches the mark character (slot position 7) of the text and shows "*" or a blank at
// (x, y). A text shorter than seven characters keeps its slot's mark, which is shown as it
// stands, since only the text's own characters are stored back.
RateText ToggleMark(uint8_t x, uint8_t y, const RateText& text);
// The cell's board row, when it is named, is owed to the board and goes out after the frame
// in flight (at once when the line is free), before the rest of a refresh or catch-up; all
// rates are saved at once, whatever the line is doing.
void CommitRow(EditorState& state, uint8_t column, uint8_t row);
// After a change: line 1 tells what the board shows of the cell's value when it cannot
// show it as typed (a named row only), until the next change.
void NoteBoardView(EditorState& state, uint8_t column, uint8_t row);

// The field line editor over the six cells from (x, y): gives back the field text at
// Enter, or the first six characters of the start text at Esc. The board's feed goes on
// while the field is open.
std::string EditField(EditorState& state, uint8_t x, uint8_t y, std::string_view start);

// Draws the template and the grid and runs the key loop until F10. F10 with rows owed
// while the line works sends them first (the progress on line 1); a second F10 ends at
// once; F10 while the line fails ends at once.
void RunKeyLoop(EditorState& state);
// The whole program for one serial port: start-up, tables, board refresh, key loop; ends
// with ExitProgram (0 after F10). Whenever it ends with rows the board is missing, one line
// on standard error says how many, the port, the device and the cause. The state is the
// run's own, or the caller's (a test looks at it afterwards).
[[noreturn]] void RunEditor(PortIndex port);
[[noreturn]] void RunEditor(PortIndex port, EditorState& state);
// That line, without its program name: "3 rows did not reach the board: COM1 (/dev/ttyS0):
// ..."; empty when no row is owed.
std::string OwedRowsLine(const EditorState& state);

}  // namespace rb
