#include "platform/rates_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/fd_io.h"
#include "console/process.h"
#include "platform/fd_open.h"
#include "table_place.h"

namespace rb {

int FileCalls::OpenAt(int dir, const char* path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}
ssize_t FileCalls::Read(int fd, void* buf, size_t n) {
  return ::read(fd, buf, n);
}
ssize_t FileCalls::Write(int fd, const void* buf, size_t n) {
  return ::write(fd, buf, n);
}
ssize_t FileCalls::Pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return ::pwrite(fd, buf, n, offset);
}
int FileCalls::Fsync(int fd) {
  return ::fsync(fd);
}
int FileCalls::Close(int fd) {
  return ::close(fd);
}
int FileCalls::RenameAt(int dir, const char* from, const char* to) {
  return ::renameat(dir, from, dir, to);
}
int FileCalls::UnlinkAt(int dir, const char* path) {
  return ::unlinkat(dir, path, 0);
}
int FileCalls::Fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}
int FileCalls::Fchown(int fd, uid_t uid, gid_t gid) {
  return ::fchown(fd, uid, gid);
}
int FileCalls::Ftruncate(int fd, off_t length) {
  return ::ftruncate(fd, length);
}
ssize_t FileCalls::Flistxattr(int fd, char* list, size_t size) {
  return ::flistxattr(fd, list, size);
}
ssize_t FileCalls::Fgetxattr(int fd, const char* name, void* value, size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int FileCalls::Fsetxattr(int fd, const char* name, const void* value, size_t size) {
  return ::fsetxattr(fd, name, value, size, 0);
}
int FileCalls::Fremovexattr(int fd, const char* name) {
  return ::fremovexattr(fd, name);
}

namespace {

// The table this program holds: its place, decided at start-up, and its locks.
struct HeldTable {
  TablePlace place;
  int lock_fd = -1;   // the lock file, flocked
  int inode_fd = -1;  // the file itself, write-locked, when it is rewritten in place
};
HeldTable* held = nullptr;

// The extended attribute that holds a file's access ACL.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The code of the runtime stop for a write that makes no progress.
constexpr int kShortWrite = 101;

int Retrying(const auto& call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

struct Failure {
  int code = 0;
  std::string step;
};

// ".kursy.dat.rateedit-" and six letters or digits: a name no user would pick.
bool IsTempName(const std::string& entry, const std::string& prefix) {
  if (entry.size() != prefix.size() + 6 || !entry.starts_with(prefix)) return false;
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    char c = entry[i];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Temporary files of a save that never finished (killed, power cut). Only while this
// program holds the table's lock, so that no other editor's save is under way there; and
// only those older than kStaleTempSeconds, for a save of a program in another folder whose
// "kursy.dat" links here.
void RemoveStaleTemps(int dir, const std::string& prefix) {
  if (held == nullptr || held->lock_fd < 0) return;
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (!IsTempName(entry, prefix)) continue;
    struct stat st {};
    if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    time_t age = now - st.st_mtime;
    if (age >= kStaleTempSeconds || age <= -kStaleTempSeconds)
      ActiveFileCalls().UnlinkAt(dir, entry.c_str());
  }
  ::closedir(d);
}

// A new file ".<base>.rateedit-XXXXXX" in dir, opened for writing, mode 0666 less the umask.
int CreateTemp(int dir, const std::string& prefix, std::string& temp_name) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t counter = 0;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t seed = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
                  (static_cast<uint64_t>(::getpid()) << 40);
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t v = seed + 0x9E3779B97F4A7C15ull * ++counter;
    v ^= v >> 29;
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
      suffix += kChars[v % 62];
      v /= 62;
    }
    temp_name = prefix + suffix;
    fd = Retrying([&] {
      return ActiveFileCalls().OpenAt(dir, temp_name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (fd >= 0 || errno != EEXIST) break;
  }
  return fd;
}

// All of the bytes, across short writes and interrupted calls.
bool WriteAll(int fd, const void* data, size_t size, Failure& failure) {
  const int error = WriteAllWith(data, size, [fd](const uint8_t* p, size_t n, size_t) {
    return ActiveFileCalls().Write(fd, p, n);
  });
  if (error != 0) failure = {error == kNoProgress ? kShortWrite : error, "write"};
  return error == 0;
}

bool Sync(int fd, const char* step, Failure& failure) {
  if (Retrying([&] { return ActiveFileCalls().Fsync(fd); }) != 0) {
    failure = {errno, step};
    return false;
  }
  return true;
}

// The directory entry of the rename, made durable. Some file systems cannot sync a
// directory (EINVAL); the rename itself has then done what can be done.
bool SyncDir(int dir, Failure& failure) {
  bool ok = Retrying([&] { return ActiveFileCalls().Fsync(dir); }) == 0 || errno == EINVAL;
  if (!ok && errno == EBADF) {
    failure = {EACCES, "open directory"};  // held by O_PATH: this user cannot read it
  } else if (!ok) {
    failure = {errno, "fsync directory"};
  }
  return ok;
}

// The file itself, rewritten from its start: one write of the bytes at offset 0, a longer
// file cut to size, then fsync. The file keeps its inode, owner, group, mode and links.
bool RewriteInPlace(int fd, off_t old_size, const void* data, size_t size, Failure& failure) {
  ClearNonblocking(fd);
  const int error = WriteAllWith(data, size, [fd](const uint8_t* p, size_t n, size_t done) {
    return ActiveFileCalls().Pwrite(fd, p, n, static_cast<off_t>(done));
  });
  if (error != 0) {
    failure = {error == kNoProgress ? kShortWrite : error, "write"};
    return false;
  }
  if (old_size > static_cast<off_t>(size) &&
      Retrying([&] { return ActiveFileCalls().Ftruncate(fd, static_cast<off_t>(size)); }) != 0) {
    failure = {errno, "truncate"};
    return false;
  }
  return Sync(fd, "fsync", failure);
}

bool RewriteAndClose(int fd, off_t old_size, const void* data, size_t size, Failure& failure) {
  bool ok = RewriteInPlace(fd, old_size, data, size, failure);
  if (ActiveFileCalls().Close(fd) != 0 && ok) {
    failure = {errno, "close"};
    ok = false;
  }
  return ok;
}

// The file a save replaces, opened to find out what it is: not there (fd -1 and no
// failure), or open for writing in place with its status. An existing file must be
// writable in place, or it is not replaced: the rename would ignore the file's own
// permission bits. Only a regular file is opened, never through a link (O_NOFOLLOW), and
// it must be the file that was just looked at: a FIFO, a device or a link put there in
// between is refused without a byte written.
struct OldFile {
  int fd = -1;
  struct stat st {};
  bool exists() const { return fd >= 0; }
};

bool OpenOld(int dir, const std::string& base, const struct stat& seen, OldFile& old,
             Failure& failure) {
  if (seen.st_mode == 0) {
    // Nothing there a moment ago: a new file is made by the rename, which never follows a
    // link that appears in between.
    return true;
  }
  old.fd = Retrying([&] {
    return ActiveFileCalls().OpenAt(dir, base.c_str(),
                                    O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0);
  });
  if (old.fd < 0) {
    failure = {errno, errno == ELOOP ? "a symbolic link put there after the start" : "open"};
    if (errno == ENXIO) failure.step = "a FIFO or device put there after the start";
    return false;
  }
  if (::fstat(old.fd, &old.st) != 0) {
    failure = {errno, "stat"};
  } else if (const Refusal r = RefusalFor(old.st); r.code != 0) {
    failure = {r.code, r.found};
  } else if (old.st.st_dev != seen.st_dev || old.st.st_ino != seen.st_ino) {
    failure = {ESTALE, "a file replaced during the save"};
  } else {
    return true;
  }
  ActiveFileCalls().Close(old.fd);
  old.fd = -1;
  return false;
}

// What became of giving the new file the old one's owner, group, attributes and mode.
enum class Keeping { Kept, OnlyInPlace, Failed };

// The new file is this user's, in this user's group (or the folder's): it takes the old
// file's group, which works for a member of that group, and as root its owner too.
Keeping KeepOwnership(int fd, const struct stat& old_st, bool root, Failure& failure) {
  struct stat new_st {};
  if (::fstat(fd, &new_st) != 0) {
    failure = {errno, "stat"};
    return Keeping::Failed;
  }
  if (root || new_st.st_gid != old_st.st_gid) {
    const uid_t uid = root ? old_st.st_uid : static_cast<uid_t>(-1);
    if (ActiveFileCalls().Fchown(fd, uid, old_st.st_gid) != 0) {
      // Not a member of the file's group: the group can only be kept in place.
      if (errno == EPERM && !root) return Keeping::OnlyInPlace;
      failure = {errno, "chown"};
      return Keeping::Failed;
    }
  }
  return Keeping::Kept;
}

// The names of a file's extended attributes (POSIX ACLs among them, as system.posix_acl_*);
// false when they cannot be listed.
bool AttributeNames(int fd, std::vector<std::string>& names) {
  names.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ActiveFileCalls().Flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // a file system without them: nothing to keep
    if (size == 0) return true;
    std::vector<char> list(static_cast<size_t>(size) + 1);
    const ssize_t got = ActiveFileCalls().Flistxattr(fd, list.data(), list.size() - 1);
    if (got < 0) {
      if (errno == ERANGE) continue;  // grown in between
      return false;
    }
    for (size_t i = 0; i < static_cast<size_t>(got);) {
      std::string name(&list[i]);
      i += name.size() + 1;
      if (!name.empty()) names.push_back(std::move(name));
    }
    return true;
  }
  return false;
}

bool AttributeValue(int fd, const std::string& name, std::vector<char>& value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ActiveFileCalls().Fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<size_t>(size));
    const ssize_t got = ActiveFileCalls().Fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

// The new file gets exactly the old one's extended attributes, ACLs included: each copied,
// and those the new file took from the folder's default ACL and the old one did not have
// taken off. False when one of them cannot be read or set by this user (an attribute of
// the trusted or security namespace, a file system that refuses): the file is then
// rewritten in place, which keeps them all.
bool KeepAttributes(int from, int to) {
  std::vector<std::string> old_names;
  std::vector<std::string> new_names;
  if (!AttributeNames(from, old_names) || !AttributeNames(to, new_names)) return false;
  for (const std::string& name : new_names) {
    if (std::find(old_names.begin(), old_names.end(), name) != old_names.end()) continue;
    if (ActiveFileCalls().Fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  std::vector<char> value;
  for (const std::string& name : old_names) {
    if (!AttributeValue(from, name, value)) return false;
    if (ActiveFileCalls().Fsetxattr(to, name.c_str(), value.data(), value.size()) != 0) {
      return false;
    }
  }
  return true;
}

// The old file's permission bits, last: with an ACL, they set its mask as it was.
bool KeepMode(int fd, const struct stat& old_st, Failure& failure) {
  if (ActiveFileCalls().Fchmod(fd, old_st.st_mode & 07777) != 0) {
    failure = {errno, "chmod"};
    return false;
  }
  return true;
}

// The bytes into the temporary file, made durable and closed. An fsync error is final:
// what the kernel failed to write is not on the disk, so the old file must not be
// replaced by this one.
bool FillAndClose(int fd, bool ok, const void* data, size_t size, Failure& failure) {
  ok = ok && WriteAll(fd, data, size, failure);
  ok = ok && Sync(fd, "fsync", failure);
  if (ActiveFileCalls().Close(fd) != 0 && ok) {
    failure = {errno, "close"};
    ok = false;
  }
  return ok;
}

int OpenLockFile(const TablePlace& place, const struct stat& file, const std::string& lock_name,
                 std::optional<Refusal>& refusal);
bool LockFileStillNamed(int dir, const std::string& lock_name, int fd);

// The held table's lock file is still at its name. One removed while this editor ran (by
// hand, by a cleaner of old files) lets another editor start on the table with a lock file
// of its own, whose changes this editor's save would undo: the name is taken again, and
// when another program holds it now, the save writes nothing.
bool KeepLock(const TablePlace& place, Failure& failure) {
  if (held == nullptr || &place != &held->place || held->lock_fd < 0) return true;
  const int dir = place.dir_fd();
  const std::string lock_name = LockFileName(place.base());
  if (LockFileStillNamed(dir, lock_name, held->lock_fd)) return true;
  struct stat file {};
  if (::fstatat(dir, place.base().c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) file = {};
  std::optional<Refusal> refusal;
  const int fd = OpenLockFile(place, file, lock_name, refusal);
  if (fd >= 0 && Retrying([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 &&
      LockFileStillNamed(dir, lock_name, fd)) {
    ::close(held->lock_fd);
    held->lock_fd = fd;
    return true;
  }
  if (fd >= 0) ActiveFileCalls().Close(fd);
  failure = {ENOLCK, "the lock file " + lock_name +
                         " was removed while the editor ran, and another program holds it now"};
  return false;
}

bool ReplaceAt(const TablePlace& place, const void* data, size_t size, Failure& failure) {
  if (!KeepLock(place, failure)) return false;
  struct stat seen {};
  Refusal refusal;
  if (!place.Check(seen, refusal)) {
    failure = {refusal.code, refusal.found};
    return false;
  }
  const int dir = place.dir_fd();
  const std::string& base = place.base();
  const std::string prefix = "." + base + "." + std::string(kTempTag);

  OldFile old;
  if (!OpenOld(dir, base, seen, old, failure)) return false;

  RemoveStaleTemps(dir, prefix);

  // A replacement would cut the other hard links off the new table, and one made by this
  // user could not carry another user's ownership: such a file is rewritten in place.
  const bool root = ::geteuid() == 0;
  if (old.exists() && (old.st.st_nlink > 1 || (!root && old.st.st_uid != ::geteuid()))) {
    return RewriteAndClose(old.fd, old.st.st_size, data, size, failure);
  }

  std::string temp;
  int fd = CreateTemp(dir, prefix, temp);
  if (fd < 0) {
    int create_error = errno;
    if (!old.exists()) {
      failure = {create_error, "create"};
      return false;
    }
    return RewriteAndClose(old.fd, old.st.st_size, data, size, failure);
  }

  bool ok = true;
  if (old.exists()) {
    Keeping kept = KeepOwnership(fd, old.st, root, failure);
    if (kept == Keeping::Kept && !KeepAttributes(old.fd, fd)) kept = Keeping::OnlyInPlace;
    if (kept == Keeping::OnlyInPlace) {
      ActiveFileCalls().Close(fd);
      ActiveFileCalls().UnlinkAt(dir, temp.c_str());
      return RewriteAndClose(old.fd, old.st.st_size, data, size, failure);
    }
    ok = kept == Keeping::Kept && KeepMode(fd, old.st, failure);
  }
  ok = FillAndClose(fd, ok, data, size, failure);
  if (ok && ActiveFileCalls().RenameAt(dir, temp.c_str(), base.c_str()) != 0) {
    failure = {errno, "rename"};
    ok = false;
  }
  if (!ok) ActiveFileCalls().UnlinkAt(dir, temp.c_str());
  if (old.exists()) ActiveFileCalls().Close(old.fd);
  return ok && SyncDir(dir, failure);
}

bool Replace(const char* name, const void* data, size_t size, Failure& failure) {
  if (held != nullptr && held->place.given_name() == name) {
    return ReplaceAt(held->place, data, size, failure);
  }
  // A file this program holds no place for is looked up now, by the same rule.
  TablePlace place;
  Refusal refusal;
  if (!place.Decide(name, refusal)) {
    failure = {refusal.code, refusal.found};
    return false;
  }
  const bool ok = ReplaceAt(place, data, size, failure);
  place.CloseThroughCalls();
  return ok;
}

}  // namespace

FileCalls& ActiveFileCalls() {
  FileCalls* calls = FileCallsInstaller::Current();
  if (calls == nullptr) NothingInstalled("file calls");
  return *calls;
}

int OpenReporting(const char* name, int flags) {
  TablePlace own;
  const TablePlace* place = nullptr;
  Refusal refusal;
  if (held != nullptr && held->place.given_name() == name) {
    struct stat st {};
    if (held->place.Check(st, refusal)) place = &held->place;
  } else if (own.Decide(name, refusal)) {
    place = &own;
  }
  if (place == nullptr) {
    SetIoResult(refusal.code);
    errno = refusal.code;
    return -1;
  }
  // A FIFO standing for a file must not hold the start in open(2), deaf to signals.
  int fd = OpenWithoutWaitingWith([&](int more) {
    return ActiveFileCalls().OpenAt(place->dir_fd(), place->base().c_str(),
                                    flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | more, 0);
  });
  int error = fd < 0 ? errno : 0;
  // A FIFO, device or socket at the name would hold the start in its read (a FIFO nobody
  // writes, a device that never ends a line) with the table's lock taken: refused.
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && RefusalFor(st).code != 0) {
    error = RefusalFor(st).code;
    ActiveFileCalls().Close(fd);
    fd = -1;
  }
  own.CloseThroughCalls();
  SetIoResult(error);
  errno = error;
  return fd;
}

ssize_t ReadReporting(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    WaitForInput(WaitSource::FromNative(fd));
    ssize_t r = ActiveFileCalls().Read(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

size_t ReadOrStop(int fd, void* buf, size_t n, std::string_view name) {
  // Loading writes nothing and sends nothing: a signal may end the program in the read's
  // wait, also when the input never ends or never comes.
  const ssize_t got = ReadReporting(fd, buf, n);
  if (got < 0) RuntimeError(errno, std::string(name) + ": read");
  return static_cast<size_t>(got);
}

void CloseOrStop(int fd, std::string_view name) {
  if (ActiveFileCalls().Close(fd) != 0) RuntimeError(errno, std::string(name) + ": close");
}

void ReplaceFileWhole(const char* name, const void* data, size_t size) {
  Failure failure;
  if (!Replace(name, data, size, failure)) {
    RuntimeError(failure.code, std::string(name) + ": " + failure.step);
  }
}

std::string LockFileName(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  return "." + base + ".lock";
}

namespace {

TableLock Refused(const std::string& subject, const Refusal& refusal) {
  TableLock result;
  result.state = TableLock::State::Refused;
  result.error = refusal.code;
  result.subject = subject;
  result.found = refusal.found;
  return result;
}

TableLock BusyBy(const LockHolder& holder) {
  TableLock result;
  result.state = TableLock::State::Busy;
  result.holder = holder.pid;
  result.holder_user = holder.user;
  result.holder_name = holder.program;
  return result;
}

// The lock file's access ACL gives a named user or group read or write: such a user could
// open it, and hold it, however its mode reads. An ACL that cannot be read counts as none.
bool AclLetsOthersOpen(int fd) {
  std::vector<char> value;
  if (!AttributeValue(fd, kAccessAcl, value)) return false;
  // A version word, then entries of a 16-bit tag, a 16-bit permission and a 32-bit id.
  constexpr uint16_t kNamedUser = 0x02;
  constexpr uint16_t kNamedGroup = 0x08;
  for (size_t i = 4; i + 8 <= value.size(); i += 8) {
    uint16_t tag = 0;
    uint16_t perm = 0;
    std::memcpy(&tag, &value[i], sizeof tag);
    std::memcpy(&perm, &value[i + 2], sizeof perm);
    if ((tag == kNamedUser || tag == kNamedGroup) && (perm & 06) != 0) return true;
  }
  return false;
}

// The lock file in the real folder, opened for writing (only the office may: 0660 in the
// table's group), or -1 with errno when it cannot be (no write access to the folder). A
// lock file that others could open, or anything else at its name, is refused.
int OpenLockFile(const TablePlace& place, const struct stat& file, const std::string& lock_name,
                 std::optional<Refusal>& refusal) {
  const int dir = place.dir_fd();
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = Retrying([&] {
    return ActiveFileCalls().OpenAt(dir, lock_name.c_str(), kFlags | O_CREAT | O_EXCL, 0660);
  });
  const bool created = fd >= 0;
  if (!created && errno == EEXIST) {
    fd = Retrying([&] { return ActiveFileCalls().OpenAt(dir, lock_name.c_str(), kFlags, 0); });
  }
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) refusal = Refusal{ELOOP, "a symbolic link"};
    if (error == EISDIR) refusal = Refusal{EISDIR, "a folder"};
    if (error == ENXIO) refusal = Refusal{ENXIO, "a FIFO or device"};
    errno = error;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    refusal = Refusal{errno, "a lock file that cannot be looked at"};
  } else if (const Refusal r = RefusalFor(st); r.code != 0) {
    refusal = r;
  } else if (created) {
    // The table's group (the folder's, for a table not made yet), and 0660 whatever the
    // umask. A user outside that group keeps the file in a group of their own: others
    // still cannot open it.
    const gid_t group = file.st_mode != 0 ? file.st_gid : place.dir_status().st_gid;
    if (st.st_gid != group) ActiveFileCalls().Fchown(fd, static_cast<uid_t>(-1), group);
    // Entries a default ACL of the folder gave it would let readers open it: none kept.
    ActiveFileCalls().Fremovexattr(fd, kAccessAcl);
    if (ActiveFileCalls().Fchmod(fd, 0660) != 0) refusal = Refusal{errno, "a lock file made"};
  } else if ((st.st_mode & 0007) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    refusal = Refusal{EPERM, std::string("a lock file that other users can open (mode ") + mode +
                                 "; chmod o-rwx)"};
  }
  if (!refusal && AclLetsOthersOpen(fd)) {
    refusal = Refusal{EPERM, "a lock file whose ACL lets other users open it (setfacl -b)"};
  }
  if (refusal) {
    ActiveFileCalls().Close(fd);
    return -1;
  }
  return fd;
}

// The file itself, write-locked by an open-file-description lock (a lock that needs write
// access to the file, and that the file's other opens and closes leave alone): -1 when it
// cannot be opened for writing or a reader's read lock stands in the way (such a reader
// cannot hold out an editor: the table's own lock file still decides), or busy when
// another writer holds it.
int LockFileItself(const TablePlace& place, const struct stat& file,
                   std::optional<LockHolder>& busy) {
  const int fd = Retrying([&] {
    return ActiveFileCalls().OpenAt(place.dir_fd(), place.base().c_str(),
                                    O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (fd < 0) return -1;
  struct stat st {};
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == file.st_ino &&
      st.st_dev == file.st_dev) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return fd;
    struct flock other {};
    other.l_type = F_WRLCK;
    other.l_whence = SEEK_SET;
    if ((errno == EAGAIN || errno == EACCES) && ::fcntl(fd, F_OFD_GETLK, &other) == 0 &&
        other.l_type == F_WRLCK) {
      busy = HolderByPid(other.l_pid > 0 ? other.l_pid : 0);
    }
  }
  ActiveFileCalls().Close(fd);
  return -1;
}

// A file mounted over the name (mount --bind of another folder's "kursy.dat"): the lock
// file here is not that table's, and a save could not replace it.
bool MountedOver(int dir, const std::string& base) {
  struct statx name {};
  struct statx folder {};
  if (::statx(dir, base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &name) != 0) return false;
  if ((name.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (name.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  if (::statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) != 0) return false;
  return (name.stx_mask & folder.stx_mask & STATX_MNT_ID) != 0 &&
         name.stx_mnt_id != folder.stx_mnt_id;
}

bool LockFileStillNamed(int dir, const std::string& lock_name, int fd) {
  struct stat named {};
  struct stat open {};
  return ::fstatat(dir, lock_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

TableLock LockTable(const char* name) {
  UnlockTable();
  auto table = std::make_unique<HeldTable>();
  Refusal refusal;
  struct stat file {};
  if (!table->place.Decide(name, refusal) || !table->place.Check(file, refusal)) {
    return Refused(name, refusal);
  }
  if (file.st_mode != 0 && MountedOver(table->place.dir_fd(), table->place.base())) {
    return Refused(name, Refusal{EBUSY, "a file mounted over the name (a bind mount)"});
  }
  const std::string lock_name = LockFileName(table->place.base());
  std::optional<Refusal> lock_refusal;
  TableLock result;
  // The lock file goes when its holder ends (UnlockTable), so that it leaves nothing behind
  // in the folder: a lock taken on a file whose name has gone meanwhile is taken again on
  // the one now there.
  for (int attempt = 0; attempt < 10; ++attempt) {
    table->lock_fd = OpenLockFile(table->place, file, lock_name, lock_refusal);
    if (lock_refusal) return Refused(lock_name, *lock_refusal);
    if (table->lock_fd < 0) {
      result.error = errno;
      break;
    }
    if (Retrying([&] { return ::flock(table->lock_fd, LOCK_EX | LOCK_NB); }) != 0) {
      const int error = errno;
      struct stat st {};
      if (error == EWOULDBLOCK && ::fstat(table->lock_fd, &st) == 0) {
        ActiveFileCalls().Close(table->lock_fd);
        table->lock_fd = -1;
        return BusyBy(FlockHolderOf(st));
      }
      result.error = error;
      ActiveFileCalls().Close(table->lock_fd);
      table->lock_fd = -1;
      break;
    }
    if (LockFileStillNamed(table->place.dir_fd(), lock_name, table->lock_fd)) break;
    ActiveFileCalls().Close(table->lock_fd);
    table->lock_fd = -1;
  }
  // A file saved in place keeps its inode: an editor that reaches it by another hard link
  // (or from a folder where it cannot make the lock file) meets this lock.
  const bool root = ::geteuid() == 0;
  if (file.st_mode != 0 &&
      (file.st_nlink > 1 || (!root && file.st_uid != ::geteuid()) || table->lock_fd < 0)) {
    std::optional<LockHolder> busy;
    table->inode_fd = LockFileItself(table->place, file, busy);
    if (busy) {
      // Refused: the lock file taken a moment ago goes at once, not when this program ends.
      if (table->lock_fd >= 0) {
        if (LockFileStillNamed(table->place.dir_fd(), lock_name, table->lock_fd)) {
          ActiveFileCalls().UnlinkAt(table->place.dir_fd(), lock_name.c_str());
        }
        ActiveFileCalls().Close(table->lock_fd);
      }
      return BusyBy(*busy);
    }
  }
  result.state = table->lock_fd >= 0 || table->inode_fd >= 0 ? TableLock::State::Held
                                                             : TableLock::State::Unavailable;
  // The place holds for the program's saves whether or not a lock could be had.
  held = table.release();
  return result;
}

void UnlockTable() {
  if (held == nullptr) return;
  if (held->lock_fd >= 0) {
    // Taken off while still held; an editor that opened it meanwhile finds its name gone
    // and takes the next one. Direct calls: the program's file calls may have gone.
    const std::string lock_name = LockFileName(held->place.base());
    if (LockFileStillNamed(held->place.dir_fd(), lock_name, held->lock_fd)) {
      ::unlinkat(held->place.dir_fd(), lock_name.c_str(), 0);
    }
    ::close(held->lock_fd);
  }
  if (held->inode_fd >= 0) ::close(held->inode_fd);
  delete held;
  held = nullptr;
}

bool TableLockHeld() {
  return held != nullptr && (held->lock_fd >= 0 || held->inode_fd >= 0);
}

namespace {

class LinuxFiles final : public DataFiles {
 public:
  int OpenReporting(const char* name, int flags) override { return rb::OpenReporting(name, flags); }
  size_t ReadOrStop(int fd, void* buf, size_t n, std::string_view name) override {
    return rb::ReadOrStop(fd, buf, n, name);
  }
  ssize_t ReadReporting(int fd, void* buf, size_t n) override {
    return rb::ReadReporting(fd, buf, n);
  }
  void CloseOrStop(int fd, std::string_view name) override { rb::CloseOrStop(fd, name); }
  void CloseQuietly(int fd) override { ActiveFileCalls().Close(fd); }
  void ReplaceFileWhole(const char* name, const void* data, size_t size) override {
    rb::ReplaceFileWhole(name, data, size);
  }
  TableLock LockTable(const char* name) override { return rb::LockTable(name); }
  void UnlockTable() override { rb::UnlockTable(); }
};

}  // namespace

DataFiles& LinuxDataFiles() {
  static LinuxFiles files;
  return files;
}

}  // namespace rb
