// The editor's data files on Linux: the two reporting opens of start-up, reads and closes
// that stop the program on failure, and the save that replaces "kursy.dat" whole.
//
// The save writes the new bytes to a temporary file ".<name>.rateedit-XXXXXX" next to the
// file, syncs it, renames it over the file and syncs the directory, so a crash, a full disk
// or a power cut leaves either the old file or the new one, never an empty or short one.
// Around that it keeps what a plain rewrite in place would do:
//   - an existing file that cannot be opened for writing stops the program (runtime stop
//     with the OS error) and is left untouched;
//   - the replaced file keeps its permission bits, group and owner;
//   - a symbolic link keeps pointing where it did: its target is replaced;
//   - a new file gets 0666 less the umask;
//   - where the replacement could not keep the file's owner or group (a file of another
//     user, a group the user is no member of), where the file has more than one hard link,
//     and where no temporary file can be made in the directory, the file itself is
//     rewritten in place: one write of its bytes at its start, then fsync.
// Temporary files left by a killed process are removed by a later save, and only while the
// program holds the folder's lock (LockFolder), so that no other editor's save is under way.
// Every failure ends in the runtime stop (RuntimeError: the errno, or 101 for a write that
// makes no progress).
//
// All OS calls go through the installed FileCalls, so tests can make any step fail.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "console/data_files.h"
#include "console/installer.h"

namespace rb {

// The calls themselves: each method makes the OS call of its name. A test derives from it
// to make a step fail.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buf, size_t n);
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  virtual ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Rename(const char* from, const char* to);
  virtual int Unlink(const char* path);
  virtual int Fchmod(int fd, mode_t mode);
  virtual int Fchown(int fd, uid_t uid, gid_t gid);
  virtual int Ftruncate(int fd, off_t length);
};

// The file calls in force while their installer lives: the program installs a FileCalls;
// with none installed the file operations stop the program.
using FileCallsInstaller = Installer<FileCalls>;
FileCalls& ActiveFileCalls();

// Opens an existing file the reporting way: gives the descriptor, or -1 and leaves the OS
// error for IoResultCode (0 is left on success).
int OpenReporting(const char* name, int flags);
// Reads up to n bytes (fewer only at the end of the file); stops the program on failure.
size_t ReadOrStop(int fd, void* buf, size_t n, std::string_view name);
// The same read, reporting: the byte count, or -1 and the OS error in errno.
ssize_t ReadReporting(int fd, void* buf, size_t n);
void CloseOrStop(int fd, std::string_view name);

// Replaces the file by these bytes as described above; stops the program on failure.
void ReplaceFileWhole(const char* name, const void* data, size_t size);

// Age after which a leftover temporary file is taken as abandoned (a save takes far less).
inline constexpr int kStaleTempSeconds = 10;
// What a temporary file of the save is called after the dot and the file's name.
inline constexpr std::string_view kTempTag = "rateedit-";

// One editor per folder (FolderLock): an exclusive lock (flock) on the folder itself.
FolderLock LockFolder(const char* dir);
void UnlockFolder();
bool FolderLockHeld();

// The console's data-files seam on these functions (one object for the whole program).
DataFiles& LinuxDataFiles();

}  // namespace rb
