#include "platform/server_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/clock.h"
#include "console/process.h"

namespace rb {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPackageFolder = "/run/lock/rateboard";
constexpr auto kLockSlice = 2ms;
// A holder that let go for a waiter leaves the lock to it this long at most.
constexpr auto kHandOverLimit = 500ms;
constexpr off_t kClosedAt = 0;    // bytes 0..7: the last close, ns on the monotonic clock
constexpr off_t kGeneration = 8;  // bytes 8..15: how many times the lock was taken
constexpr off_t kWaitByte = 0;    // the waiters' shared OFD lock

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

constexpr const char* kHowToMake =
    "create /run/lock/rateboard (group dialout, mode 2770; the package makes it through "
    "tmpfiles.d) or set RATEBOARD_LOCK_DIR to a folder only the board's users may write";

// What makes a lock folder unfit, from its status: not a folder, writable by every user, or
// owned by a user other than root and this one (who could replace or hold its lock files).
std::string FolderUnfit(const struct stat& st, const std::string& named, int& error) {
  if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
    return "lock folder " + named + " is not a folder: " + kHowToMake;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    error = EPERM;
    return "lock folder " + named + " may be written by any user (mode " + Octal(st.st_mode) +
           "): " + kHowToMake;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    error = EPERM;
    return "lock folder " + named + " belongs to another user (uid " + std::to_string(st.st_uid) +
           "), who could hold or replace its lock files: " + kHowToMake;
  }
  error = 0;
  return {};
}

}  // namespace

LockFolderState ServerLockFolder() {
  LockFolderState out;
  const char* set = std::getenv("RATEBOARD_LOCK_DIR");
  const bool from_env = set != nullptr && *set != '\0';
  out.path = from_env ? set : kPackageFolder;
  const std::string named = from_env ? "RATEBOARD_LOCK_DIR " + out.path : out.path;
  struct stat st {};
  if (stat(out.path.c_str(), &st) != 0) {
    out.error = errno;
    out.problem = out.error == ENOENT ? "no lock folder " + named + ": " + kHowToMake
                                      : "lock folder " + named + ": " + std::strerror(out.error);
    return out;
  }
  out.problem = FolderUnfit(st, named, out.error);
  if (out.error != 0) return out;
  if (access(out.path.c_str(), W_OK | X_OK) != 0) {
    out.error = errno;
    out.problem = "lock folder " + named + " may not be written by this user (" +
                  std::strerror(out.error) +
                  "): join its group (dialout) and log in again, or set RATEBOARD_LOCK_DIR";
    return out;
  }
  return out;
}

std::optional<LockProblem> ServerLock::Open(const std::string& name) {
  const LockFolderState folder = ServerLockFolder();
  const std::string path = folder.path + "/" + name;
  if (fd_ >= 0 && path == path_) return std::nullopt;
  Close();
  path_ = path;
  if (folder.error != 0)
    return LockProblem{folder.error, path, "lock file " + path + " (" + folder.problem + ")"};
  auto problem = [&](int error, const std::string& cause) {
    return LockProblem{error, path, "lock file " + path + " (" + cause + ")"};
  };
  // The folder checked is the folder used: a link on the way to it that is changed after
  // the look above leads to a folder that is checked again, here, through its own descriptor.
  const int dir = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    const int error = errno;
    return problem(error, std::strerror(error));
  }
  struct stat dst {};
  if (fstat(dir, &dst) != 0) {
    const int error = errno;
    close(dir);
    return problem(error, std::strerror(error));
  }
  int unfit = 0;
  const std::string why = FolderUnfit(dst, folder.path, unfit);
  if (unfit != 0) {
    close(dir);
    return problem(unfit, why);
  }
  const int fd =
      openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0660);
  close(dir);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return problem(error, "a symbolic link is in its place");
    if (error == EISDIR) return problem(error, "a folder is in its place");
    if (error == EACCES || error == EPERM)
      return problem(error, "this user may not open it: it belongs to another group");
    return problem(error, std::strerror(error));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return problem(error, std::strerror(error));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return problem(ENXIO, "a FIFO, device or socket is in its place");
  }
  // Made by this user just now under a umask that took the group's rights: 0660 it is.
  if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0660) (void)fchmod(fd, 0660);
  if (fstat(fd, &st) == 0 && (st.st_mode & 0007) != 0) {
    close(fd);
    return problem(EPERM, "other users may open it (mode " + Octal(st.st_mode) +
                              "): remove it, the next frame makes it again");
  }
  fd_ = fd;
  return std::nullopt;
}

void ServerLock::Close() {
  if (fd_ >= 0) close(fd_);  // the locks go with it
  fd_ = -1;
  held_ = false;
  waiting_ = false;
  yielded_at_generation_.reset();
  pass_over_until_.reset();
}

bool ServerLock::Mark(bool waiting) {
  if (waiting_ == waiting) return true;
  struct flock l {};
  l.l_type = waiting ? F_RDLCK : F_UNLCK;
  l.l_whence = SEEK_SET;
  l.l_start = kWaitByte;
  l.l_len = 1;
  // Another waiter may be looking (a write lock test does not take anything), so this never
  // fails for long; if it cannot be had, the wait goes on unmarked.
  if (fcntl(fd_, F_OFD_SETLK, &l) != 0) return false;
  waiting_ = waiting;
  return true;
}

bool ServerLock::Marked() const {
  if (fd_ < 0) return false;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = kWaitByte;
  l.l_len = 1;
  if (fcntl(fd_, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

bool ServerLock::Waited() const {
  if (pass_over_until_ && ActiveClock().Now() < *pass_over_until_) return false;
  return Marked();
}

uint64_t ServerLock::Generation() const {
  uint64_t g = 0;
  if (pread(fd_, &g, sizeof g, kGeneration) != static_cast<ssize_t>(sizeof g)) return 0;
  return g;
}

int ServerLock::Take(std::chrono::milliseconds limit) {
  if (fd_ < 0) return EBADF;
  if (held_) return 0;
  Clock& clock = ActiveClock();
  const auto start = clock.Now();
  const auto deadline = start + limit;
  int result = 0;
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      // Let go for a waiter a moment ago: the waiter goes first, unless it has gone.
      const bool yielded =
          yielded_at_generation_ && Generation() == *yielded_at_generation_ && Marked();
      if (!yielded || clock.Now() - yielded_at_ >= kHandOverLimit) {
        // Still marked, yet the lock was left untaken for the whole hand-over: that mark is
        // no program about to take it, and is passed over for a while.
        if (yielded) pass_over_until_ = clock.Now() + kPassOverFor;
        break;
      }
      while (flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
      }
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      result = errno;
      break;
    }
    Mark(true);
    const auto now = clock.Now();
    if (now >= deadline || PendingBreak() != 0) {
      result = EWOULDBLOCK;
      break;
    }
    clock.SleepFor(std::min<std::chrono::nanoseconds>(kLockSlice, deadline - now));
  }
  Mark(false);
  if (result != 0) return result;
  held_ = true;
  yielded_at_generation_.reset();
  const uint64_t next = Generation() + 1;
  (void)!pwrite(fd_, &next, sizeof next, kGeneration);
  return 0;
}

void ServerLock::Release(bool after_waiter) {
  if (!held_) return;
  if (after_waiter) {
    yielded_at_generation_ = Generation();
    yielded_at_ = ActiveClock().Now();
  }
  while (flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
  held_ = false;
}

void ServerLock::NoteClosed(std::chrono::nanoseconds at) {
  if (fd_ < 0) return;
  const int64_t ns = at.count();
  (void)!pwrite(fd_, &ns, sizeof ns, kClosedAt);
}

std::optional<std::chrono::nanoseconds> ServerLock::LastClosed() const {
  int64_t ns = 0;
  if (fd_ < 0 || pread(fd_, &ns, sizeof ns, kClosedAt) != static_cast<ssize_t>(sizeof ns))
    return std::nullopt;
  return std::chrono::nanoseconds(ns);
}

}  // namespace rb
