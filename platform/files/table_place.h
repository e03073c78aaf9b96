// Where a data file really is, and whether the editor may use what stands at its name.
//
// The link rule: a name is followed through a symbolic link only when the link belongs to
// the editor's user, to root, or to the owner of the folder that holds the link (the rule
// the kernel applies in sticky folders, fs.protected_symlinks). A link of anyone else is
// refused (ELOOP), so a member of an office group who may write the shared folder cannot
// point the editor's save, or its reading of the names, at a file outside it.
//
// A place is decided once (at start-up for "kursy.dat") and holds the real folder open:
// every later use works relative to that descriptor with O_NOFOLLOW and fstatat, so a
// link planted afterwards is never followed, and the temporary file and the rename stay in
// that folder. Before each save the place is checked again: every link on the way is still
// the same link with the same target, and the file's name in the real folder is a regular
// file or nothing; anything else is refused with the refusal's own error (ELOOP for a
// link, EISDIR for a folder, ENXIO for a FIFO, device or socket).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace rb {

struct Refusal {
  int code = 0;
  std::string found;  // what stands at the name, in words ("a FIFO", "a symbolic link ...")
};

// One accepted link on the way from the name to the file: the folder that holds it (held
// open), its name there, and what it was when the place was decided.
struct LinkStep {
  int dir_fd = -1;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string target;
};

class TablePlace {
 public:
  TablePlace() = default;
  TablePlace(const TablePlace&) = delete;
  TablePlace& operator=(const TablePlace&) = delete;
  TablePlace(TablePlace&& other) noexcept;
  TablePlace& operator=(TablePlace&& other) noexcept;
  ~TablePlace();

  // Follows name by the link rule to the real folder and file name. False with the
  // refusal when a link is not accepted, a folder on the way cannot be opened, or the
  // chain is too long.
  bool Decide(const std::string& name, Refusal& refusal);
  // The place is still what it was decided to be (see above); st is the file's status, or
  // st_mode 0 when the real folder holds nothing of that name.
  bool Check(struct stat& st, Refusal& refusal) const;

  // Gives the folders back through the installed file calls (a place used within one
  // operation); a place that goes without this closes them directly.
  void CloseThroughCalls();

  bool decided() const { return dir_fd_ >= 0; }
  const std::string& given_name() const { return given_; }
  int dir_fd() const { return dir_fd_; }
  const std::string& base() const { return base_; }
  const struct stat& dir_status() const { return dir_st_; }

 private:
  void Clear();

  std::string given_;
  int dir_fd_ = -1;
  std::string base_;
  struct stat dir_st_ {};
  std::vector<LinkStep> links_;
};

// A refusal for what st is when it is not a regular file; code 0 for a regular file.
Refusal RefusalFor(const struct stat& st);
// "a symbolic link", "a folder", "a FIFO", "a device", "a socket", "a file".
std::string KindOf(const struct stat& st);

// The holder of a lock: process id, user and program, told truthfully. The user comes
// from the process's own status; the program only from /proc/PID/exe when that can be
// read and is the very file of one of rateboard's programs installed beside this one.
struct LockHolder {
  long pid = 0;
  std::string user;
  std::string program;
};
// The holder of a flock on the file st describes, from /proc/locks; pid 0 when it cannot
// be told.
LockHolder FlockHolderOf(const struct stat& st);
LockHolder HolderByPid(long pid);

}  // namespace rb
