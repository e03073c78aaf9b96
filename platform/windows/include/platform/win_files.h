// The editor's data files on Windows: the console's data-files seam (console/data_files.h)
// over the Win32 file calls, with the rules of the Linux files.
//
// - The reporting opens give a C runtime descriptor over the file's handle; a file opened
//   for reading and writing that may only be read (the read-only attribute, an ACL that
//   lets the user read only) reports EACCES, so the editor shows the rates and says that
//   changes cannot be saved, as on Linux. Windows errors are reported as errno values.
// - The save writes the new bytes to a temporary file ".<name>.rateedit-<pid>-<n>" next to
//   the file with write-through, flushes it, and puts it in the file's place with
//   ReplaceFileW, which keeps the replaced file's attributes and ACL (MoveFileExW with
//   write-through for a file that is not there yet), so a crash, a full disk or a power cut
//   leaves the old file or the new one. A file that may not be written is left untouched and
//   the program stops (runtime stop, EACCES); a file that is a link (a symbolic link or
//   another reparse point) keeps being one: the file it leads to is replaced.
// - One editor per table: a lock file ".<name>.lock" (".kursy.dat.lock") beside the file
//   the table really is (a link's target), held open for writing with no write sharing
//   until UnlockTable or the end of the process, and gone with the holder's handle (delete
//   on close), so only a user who may write in that folder takes it; it holds the holder's
//   process id, user and program, which another editor reads to say who has the table. A
//   folder at the table's name is refused.
#pragma once

#include "console/data_files.h"

namespace rb {

DataFiles& WindowsDataFiles();

// The errno value that stands for a Windows error of a file call.
int ErrnoOfFileError(unsigned long error);

}  // namespace rb
