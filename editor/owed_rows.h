// The board's feed: the named rows whose latest values have not reached the board (the
// start-up refresh, a change, a frame that failed or was not tried because the line had just
// failed) and the frame on its way. The line works on its own schedule inside the editor's
// one wait: a frame is started without waiting (never for another program's hold on the
// line), its pause ends in the wait, and a key is acted on the moment it arrives. Rows go
// out committed ones first, then in row order, each with its values as they are when its
// frame starts. After a failure the next try is about kRetryInterval later (a frame that
// never reached the line owes no pause), and line 1 says how many rows the board is missing,
// with port, device and cause; the notice goes only when no row is owed.
#pragma once

#include <chrono>
#include <optional>

namespace rb {

struct EditorState;

inline constexpr std::chrono::seconds kRetryInterval{2};
// A line held by another program is asked again this often, and given up (the row is
// then owed as after a failure) once it has been held this long.
inline constexpr std::chrono::milliseconds kBusyRetry{20};
inline constexpr std::chrono::seconds kBusyLimit{5};

// Every named row owed, to go out from the first key wait on (the start-up refresh).
void OweNamedRows(EditorState& state);
// A row just committed: owed, next after the frame in flight; a try is due at once.
void OweRow(EditorState& state, int row);
bool RowOwed(const EditorState& state, int row);
int OwedRowCount(const EditorState& state);
// Rows are owed and the last try failed: the line is failing.
bool LineFailing(const EditorState& state);

// Does what is due on the line now, never waiting: ends a pause that is over (a line gone
// in it fails that frame), starts the next owed row's frame when the line is free.
void FeedBoard(EditorState& state);
// When FeedBoard has something to do next; empty when nothing is owed or in flight.
std::optional<std::chrono::nanoseconds> NextFeedMoment(const EditorState& state);
// The editor's one wait for a key: the feed goes on meanwhile; returns when a key (or the
// break) waits, or when nothing is left to do on the line (the key read then waits).
void AwaitKeyOrCatchUp(EditorState& state);
// Every owed row sent now, the pauses waited out, no key read: a run without a clerk
// (the start-up of a check). Returns when none is owed or the line fails.
void SendOwedRows(EditorState& state);
// Line 1 after frames: the notice while rows are owed after a failure, gone when none is.
void ShowLineState(EditorState& state);

}  // namespace rb
