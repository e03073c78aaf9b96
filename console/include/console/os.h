// What the core asks of the operating system itself, beside its seams: error words, the
// code address of a runtime stop, the open of a file to read, what a device's permissions
// are. Declared here, defined by the platform's layer (platform/posix/os.cpp on Linux,
// platform/windows/os.cpp on Windows); the build links its platform's one into rb_console
// (rb_os), so the core's own sources compile unchanged for both.
#pragma once

#include <string>

#include "console/wait.h"

namespace rb {

// A code address as an offset into the program's image, so the same failure gives the same
// location in every run.
unsigned CodeOffset(const void* address);

// The system's words for an error number (an errno value, on every platform).
std::string OsErrorWords(int code);

// The number a program's exit status and its runtime-error report give for an error: Linux's
// errno value, on every platform, so that the documented statuses hold on Windows too (its C
// runtime numbers the network's errors from 100 on, ETIMEDOUT 138 where Linux has 110).
int OsStatusNumber(int code);

// The error number's symbolic name ("EACCES"), or empty when the system has none.
std::string OsErrorName(int code);

// What to do about a serial server's lock folder that cannot be used, in the platform's
// terms, for the error of its lock file: ENOENT/ENOTDIR (no folder), EPERM (the folder or the
// file is open to other users), EACCES (this user may not use it); empty for the others.
std::string OsLockFolderAdvice(int code);

// Opens an existing file for reading only, never waiting for a FIFO's other side and never
// as the program's terminal: the descriptor (blocking), or -1 with errno.
int OpenForReading(const char* path);

// The wait's source for reading a descriptor (WaitForInput); an invalid source where the
// read itself is the wait (Windows: a console read ends at Ctrl-C).
WaitSource ReadSourceOf(int fd);

// Who may use a file or device, as the system tells it.
struct FileAccess {
  bool known = false;  // the file could be looked at
  std::string owner;   // user and group names (numbers where the system has no name)
  std::string group;
  unsigned mode = 0;  // permission bits
  bool in_group = false;
};
// The file as the system shows it now (its owner, group and mode, and whether the program
// has its group); not known where the system has no such permissions (Windows).
FileAccess AccessOf(const std::string& path);

}  // namespace rb
