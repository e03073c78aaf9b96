// The program's data files: the reporting opens of start-up, reads and closes that stop the
// program on failure, the save that replaces a file whole, and the lock that keeps one
// editor per table. The editor reaches its files through this seam only; a program
// installs the Linux files (rb_files, platform/rates_file.h), and so do the tests, which
// make the OS calls under them fail where they need to.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "console/installer.h"

namespace rb {

// One editor per table: an exclusive lock keyed on where the table really is (the real
// folder after the links the editor accepts, the file's name there, and the file itself
// where it is rewritten in place), which only users who may change the table can take.
// Held until UnlockTable or the end of the process, whatever the saves do to the file.
struct TableLock {
  enum class State {
    Held,         // this program holds it
    Busy,         // another program holds it
    Unavailable,  // it cannot be taken (no write access to the folder, no locks there)
    Refused,      // the table's name or its lock file is something the editor does not use
  };
  State state = State::Unavailable;
  int error = 0;            // Unavailable, Refused: the OS error (ELOOP, EISDIR, ENXIO...)
  std::string subject;      // Refused: the name concerned ("kursy.dat", its lock file)
  std::string found;        // Refused: what was found there, in words
  long holder = 0;          // Busy: the holder's process id where it can be told, else 0
  std::string holder_user;  // and its user's name (or number), or empty
  std::string holder_name;  // and the rateboard program it runs, or empty when not known
};

class DataFiles {
 public:
  virtual ~DataFiles() = default;
  // Opens an existing file the reporting way: gives the descriptor, or -1 and leaves the
  // OS error for IoResultCode (0 is left on success).
  virtual int OpenReporting(const char* name, int flags) = 0;
  // Reads up to n bytes (fewer only at the end of the file); stops the program on failure.
  virtual size_t ReadOrStop(int fd, void* buf, size_t n, std::string_view name) = 0;
  // The same read, reporting: the byte count, or -1 and the OS error in errno.
  virtual ssize_t ReadReporting(int fd, void* buf, size_t n) = 0;
  virtual void CloseOrStop(int fd, std::string_view name) = 0;
  // Closes a descriptor whatever comes of it (a program that ends half way through a read).
  virtual void CloseQuietly(int fd) = 0;
  // Replaces the file by these bytes, so that a crash leaves the old file or the new one;
  // stops the program on failure.
  virtual void ReplaceFileWhole(const char* name, const void* data, size_t size) = 0;
  // Decides what the table's file is (see TableLock) and takes its lock.
  virtual TableLock LockTable(const char* name) = 0;
  virtual void UnlockTable() = 0;
};

// The data files in force while their installer lives. With none installed, a use of them
// ends the program at once with a message on standard error: no file is read or written by
// a program that forgot.
using DataFilesInstaller = Installer<DataFiles>;
DataFiles& ActiveDataFiles();

}  // namespace rb
