// What the core asks of the operating system (console/os.h), on Linux.
#include "console/os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fd_open.h"

namespace rb {

// Subtracts the load address of the program or library that holds the address, so the number stays
// the same when the system loads it elsewhere on the next run: 0x555555556A10 in a module loaded
// at 0x555555554000 gives 0x2A10. When dladdr finds no module, the low 32 bits of the plain
// address are returned.
unsigned CodeOffset(const void* address) {
  Dl_info info{};
  auto offset = reinterpret_cast<uintptr_t>(address);
  if (dladdr(address, &info) != 0 && info.dli_fbase != nullptr) {
    offset -= reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  return static_cast<unsigned>(offset & 0xFFFFFFFFu);
}

std::string OsErrorWords(int code) {
  char buf[256];
  // The GNU strerror_r gives a pointer that may or may not be buf.
  const char* words = strerror_r(code, buf, sizeof buf);
  return words != nullptr ? words : "unknown error";
}

std::string OsLockFolderAdvice(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return "no lock folder: create /run/lock/rateboard, group dialout, mode 2770 (the package "
             "does it through tmpfiles.d), or set RATEBOARD_LOCK_DIR to a folder only the board's "
             "users may write";
    case EPERM:
      return "other users may open it, or own or write its folder: the lock folder must be only "
             "the board users', owned by root or this user, as /run/lock/rateboard, group "
             "dialout, mode 2770";
    case EACCES:
      return "this user may not use it: join the lock folder's group, dialout, and log in again";
    default:
      return {};
  }
}

int OsStatusNumber(int code) {
  return code;
}

// Gives the symbolic name, such as ENOENT for 2, and an empty string for a number the C library
// does not know.
std::string OsErrorName(int code) {
  const char* name = strerrorname_np(code);
  return name != nullptr ? name : "";
}

// O_NOCTTY keeps a terminal or serial device given as the path from becoming the program's
// controlling terminal.
int OpenForReading(const char* path) {
  // A FIFO is opened at once and its writer waited for in WaitForInput, where Ctrl-C can
  // end the wait.
  return OpenWithoutWaitingWith(
      [&](int more) { return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | more); });
}

WaitSource ReadSourceOf(int fd) {
  return WaitSource::FromNative(fd);
}

FileAccess AccessOf(const std::string& path) {
  FileAccess access;
  struct stat st {};
  // Callers must look at known first: on an empty path or a failed stat the rest was never filled
  // in.
  if (path.empty() || stat(path.c_str(), &st) != 0) return access;
  access.known = true;
  // Drops the file type and keeps the permissions with the setuid, setgid and sticky bits: a
  // folder's 042770 becomes 02770.
  access.mode = st.st_mode & 07777;
  const passwd* user = getpwuid(st.st_uid);
  // An id without an account entry is shown as its number.
  access.owner = user != nullptr ? user->pw_name : std::to_string(st.st_uid);
  const group* grp = getgrgid(st.st_gid);
  access.group = grp != nullptr ? grp->gr_name : std::to_string(st.st_gid);
  // Checked apart from the list below, because getgroups need not include the effective group.
  access.in_group = getegid() == st.st_gid;
  // A size of 0 only asks for the count; the second call fills the list, and if it fails got is -1
  // and the loop does not run.
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
      if (groups[static_cast<size_t>(i)] == st.st_gid) access.in_group = true;
    }
  }
  return access;
}

}  // namespace rb
