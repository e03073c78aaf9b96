// The rows the board is missing: the named rows whose latest values have not reached the
// board (a frame that failed, or was not tried because the line had just failed). While any
// row is owed, the key wait retries about every kRetryInterval with no key pressed, sends every
// owed row with its current values in row order, and line 1 says how many rows the board is
// missing, with port, device and cause; the notice goes only when no row is owed.
#pragma once

#include <chrono>

namespace rb {

inline constexpr std::chrono::seconds kRetryInterval{2};

// Every named row owed, to be sent at the first key wait (the start-up refresh).
void OweNamedRows();
bool RowOwed(int row);
int OwedRowCount();

// Sends one named row now with its current values: off the set when the frame went through,
// on it when it failed. Writes nothing on the screen; ShowLineState does.
bool SendBoardRow(int row);
// Line 1 after frames: the notice while rows are owed after a failure, gone when none is.
void ShowLineState();

enum class CatchUp { Done, Failed, KeyWaiting };
// Sends the owed rows in row order, with their pauses and the progress on line 1; stops at
// the first frame that fails (the rest stay owed, the next try in kRetryInterval) or when a
// key is waiting, which is acted on first.
CatchUp SendOwedRows();
// The key loop's wait for a key: returns at once when no row is owed; otherwise sends the
// owed rows whenever a try is due and waits for a key in between. Returns when a key waits.
void AwaitKeyOrCatchUp();

// Program start: nothing owed, the first try due at once.
void ClearOwedRows();

}  // namespace rb
