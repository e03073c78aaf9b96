// Screen line 1, which the template leaves blank: the progress of the start-up refresh,
// and the notices. Line 1 holds one notice at a time; several kinds can be in force at
// once, and the first of them in NoticeKind's order is the one shown:
//   - a "kursy.dat" that can be read but not written (changes cannot be saved);
//   - rows the board is missing (how many, port, device, cause), set after a failed frame
//     and taken away only when no row is owed any more (editor/owed_rows.h);
//   - what the board shows of a value just typed that it cannot show as typed, until the
//     next change;
//   - a console font that cannot show the editor's letters (editor/font_check.h), for the
//     whole run.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "boardlink/line.h"

namespace rb {

enum class NoticeKind { RatesFile, Link, BoardView, Font };

// The notices in force and what line 1 shows of them, part of the editor's state; the
// procedures below act on it. A new one holds no notice.
struct NoticeLine {
  // The text of each kind in force, and what line 1 shows of them: empty when it shows no
  // notice, kOverwritten when something else (the refresh progress) was written over one.
  std::array<std::optional<std::string>, 4> notices;
  std::string shown;
  static inline const std::string kOverwritten = std::string(1, '\0');
};

// A notice of that kind (code page 852, cut to 79 characters) comes into force, or goes.
void SetNotice(NoticeLine& line, NoticeKind kind, std::string text);
void ClearNotice(NoticeLine& line, NoticeKind kind);
// Line 1 shows the first notice in force, or goes blank when the one it showed has gone.
// The attribute and the cursor of the drawing in progress (an open field) are put back.
void ShowNotices(NoticeLine& line);

// "Wysyłanie kursów na tablicę: wiersz 3 z 20" on line 1, shown at once; the next
// ShowNotices puts line 1 back as the notices make it.
void ShowRefreshProgress(NoticeLine& line, int current, int total);
// After the screen was cleared: the notice in force again.
void RedrawLinkNotice(NoticeLine& line);

// The notice of a "kursy.dat" that the editor may read but not write.
std::string ReadOnlyNoticeText();
// The notice of board row 1..24 whose value, typed as `typed`, the board shows as `shown`.
std::string BoardViewNoticeText(int board_row, std::string_view typed, std::string_view shown);
// What the board shows of a value where it differs from the value as typed (a "," counts
// as the "." it lights, blanks around the value do not count); empty when it shows it as
// typed.
std::optional<std::string> BoardViewOf(std::string_view value);

// The notice for a failure, in code page 852, at most 79 characters: the port, its device
// and the cause in Polish, the OS error's name in brackets:
// "COM1 (/dev/ttyS0): brak dostępu do portu (EACCES)". A device or URL too long keeps its
// start (the scheme and the server) and its end; its middle goes.
std::string LinkNoticeText(const LinkFailure& failure);
// The message on line 23 when "kursy.txt" cannot be opened (without its BEL), at most 79
// characters: "Brak zbioru nazw walut kursy.txt w folderze /home/kasjer", the OS error's
// name in brackets unless the file is simply missing; a long folder keeps its end.
std::string MissingNamesText(std::string_view folder, int error);
// The symbolic name of an OS error ("EACCES"); empty for 0.
std::string ErrorName(int error);
// The notice of rows the board is missing: how many, then port, device and cause; at most
// 79 characters (the OS error's name after the cause goes first when it is too long).
std::string LineNoticeText(const LinkFailure& failure, int missing_rows);

// Line 23 after a save that stopped the program: the row was sent to the board (when it is
// named) but is not in "kursy.dat".
void ShowUnsavedRow(int row, bool sent);

}  // namespace rb
