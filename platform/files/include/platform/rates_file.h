// The editor's data files on Linux: the two reporting opens of start-up, reads and closes
// that stop the program on failure, the save that replaces "kursy.dat" whole, and the lock
// that keeps one editor per table.
//
// Where a file is: a name is followed through a symbolic link only when the link is the
// editor's user's, root's or the folder owner's (table_place.h); any other link is refused
// with ELOOP. LockTable decides at start-up where "kursy.dat" really is and holds that
// folder open; every later open and save of that name works relative to it (openat with
// O_NOFOLLOW), after checking that the name still leads to the same place. A save that
// finds anything but a regular file or nothing at the name (another link, a FIFO, a
// device, a socket, a folder) writes nothing and stops the program with that refusal's
// error: ELOOP, ENXIO or EISDIR.
//
// The save writes the new bytes to a temporary file ".<name>.rateedit-XXXXXX" in the real
// file's folder, syncs it, renames it over the file and syncs the folder, so a crash, a
// full disk or a power cut leaves either the old file or the new one, never an empty or
// short one. Around that it keeps what a plain rewrite in place would do:
//   - an existing file that cannot be opened for writing stops the program (runtime stop
//     with the OS error) and is left untouched;
//   - the replaced file keeps its permission bits, group, owner, POSIX ACLs and extended
//     attributes;
//   - an accepted symbolic link keeps pointing where it did: its target is replaced;
//   - a new file gets 0666 less the umask;
//   - where the replacement could not keep the file's owner, group or attributes (a file
//     of another user, a group the user is no member of, an attribute this user may not
//     set), where the file has more than one hard link, and where no temporary file can be
//     made in the folder, the file itself is rewritten in place: one write of its bytes at
//     its start, then fsync.
// Temporary files left by a killed process are removed by a later save, and only while the
// program holds the table's lock, so that no other editor's save is under way.
// Every failure ends in the runtime stop (RuntimeError: the errno, or 101 for a write that
// makes no progress).
//
// The lock (LockTable): an flock on ".<name>.lock" in the real folder, created 0660 in the
// table's group whatever the umask, so that only those who may change the table can open
// it; a lock file that others could open, or anything but a regular file at its name, is
// refused. A file rewritten in place (more than one hard link, another user's file) is
// also locked itself, by an open-file-description write lock, which needs write access:
// so an editor reaching the same file by another hard link is refused as well.
//
// All OS calls that a test may need to fail go through the installed FileCalls.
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
  virtual int OpenAt(int dir, const char* path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buf, size_t n);
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  virtual ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int RenameAt(int dir, const char* from, const char* to);
  virtual int UnlinkAt(int dir, const char* path);
  virtual int Fchmod(int fd, mode_t mode);
  virtual int Fchown(int fd, uid_t uid, gid_t gid);
  virtual int Ftruncate(int fd, off_t length);
  virtual ssize_t Flistxattr(int fd, char* list, size_t size);
  virtual ssize_t Fgetxattr(int fd, const char* name, void* value, size_t size);
  virtual int Fsetxattr(int fd, const char* name, const void* value, size_t size);
  virtual int Fremovexattr(int fd, const char* name);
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

// What the lock file of a table called name is called: ".kursy.dat.lock".
std::string LockFileName(const std::string& name);

// One editor per table (TableLock), as described above.
TableLock LockTable(const char* name);
void UnlockTable();
bool TableLockHeld();

// The console's data-files seam on these functions (one object for the whole program).
DataFiles& LinuxDataFiles();

}  // namespace rb
