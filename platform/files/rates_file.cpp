#include "platform/rates_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "console/console.h"
#include "console/fd_io.h"
#include "console/process.h"

namespace rb {

int FileCalls::Open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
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
int FileCalls::Rename(const char* from, const char* to) {
  return ::rename(from, to);
}
int FileCalls::Unlink(const char* path) {
  return ::unlink(path);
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

namespace {

int folder_lock_fd = -1;

// The code of the runtime stop for a write that makes no progress.
constexpr int kShortWrite = 101;

int Retrying(const auto& call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Failure {
  int code = 0;
  const char* step = "";
};

// Where the file really is: a symbolic link is followed to its target (which need not
// exist yet), so that the link itself stays as it is.
bool ResolveLinks(const std::string& name, std::string& path, Failure& failure) {
  path = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      failure = {errno, "stat"};
      return false;
    }
    if (!S_ISLNK(st.st_mode)) return true;
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) {
      failure = {errno, "readlink"};
      return false;
    }
    if (static_cast<size_t>(n) >= sizeof target) {
      failure = {ENAMETOOLONG, "readlink"};
      return false;
    }
    std::string link(target, static_cast<size_t>(n));
    path = link.starts_with('/') ? link : DirOf(path) + "/" + link;
  }
  failure = {ELOOP, "stat"};
  return false;
}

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
// program holds the folder's lock, so that no other editor's save is under way there; and
// only those older than kStaleTempSeconds, for a save of a program in another folder whose
// "kursy.dat" links here.
void RemoveStaleTemps(const std::string& dir, const std::string& prefix) {
  if (folder_lock_fd < 0) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (!IsTempName(entry, prefix)) continue;
    std::string path = dir + "/" + entry;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    time_t age = now - st.st_mtime;
    if (age >= kStaleTempSeconds || age <= -kStaleTempSeconds)
      ActiveFileCalls().Unlink(path.c_str());
  }
  ::closedir(d);
}

// A new file ".<base>.rateedit-XXXXXX" in dir, opened for writing, mode 0666 less the umask.
int CreateTemp(const std::string& dir, const std::string& prefix, std::string& temp_path) {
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
    temp_path = dir + "/" + prefix + suffix;
    fd = Retrying([&] {
      return ActiveFileCalls().Open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                    0666);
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
bool SyncDir(const std::string& dir, Failure& failure) {
  int fd = Retrying(
      [&] { return ActiveFileCalls().Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) {
    failure = {errno, "open directory"};
    return false;
  }
  bool ok = Retrying([&] { return ActiveFileCalls().Fsync(fd); }) == 0 || errno == EINVAL;
  if (!ok) failure = {errno, "fsync directory"};
  ActiveFileCalls().Close(fd);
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
// permission bits.
struct OldFile {
  int fd = -1;
  struct stat st {};
  bool exists() const { return fd >= 0; }
};

bool OpenOld(const std::string& target, OldFile& old, Failure& failure) {
  old.fd = Retrying([&] {
    return ActiveFileCalls().Open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (old.fd < 0) {
    if (errno == ENOENT) return true;
    failure = {errno, "open"};
    return false;
  }
  if (::fstat(old.fd, &old.st) != 0) {
    failure = {errno, "stat"};
    ActiveFileCalls().Close(old.fd);
    old.fd = -1;
    return false;
  }
  return true;
}

// A device or a pipe standing for the file is written as it is.
bool WriteThroughAndClose(int fd, const void* data, size_t size, Failure& failure) {
  bool ok = WriteAll(fd, data, size, failure);
  if (ActiveFileCalls().Close(fd) != 0 && ok) {
    failure = {errno, "close"};
    ok = false;
  }
  return ok;
}

// What became of giving the new file the old one's owner, group and mode.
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
  if (ActiveFileCalls().Fchmod(fd, old_st.st_mode & 07777) != 0) {
    failure = {errno, "chmod"};
    return Keeping::Failed;
  }
  return Keeping::Kept;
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

bool Replace(const char* name, const void* data, size_t size, Failure& failure) {
  std::string target;
  if (!ResolveLinks(name, target, failure)) return false;
  const std::string dir = DirOf(target);
  const std::string prefix = "." + BaseOf(target) + "." + std::string(kTempTag);

  OldFile old;
  if (!OpenOld(target, old, failure)) return false;
  if (old.exists() && !S_ISREG(old.st.st_mode)) {
    return WriteThroughAndClose(old.fd, data, size, failure);
  }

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
    const Keeping kept = KeepOwnership(fd, old.st, root, failure);
    if (kept == Keeping::OnlyInPlace) {
      ActiveFileCalls().Close(fd);
      ActiveFileCalls().Unlink(temp.c_str());
      return RewriteAndClose(old.fd, old.st.st_size, data, size, failure);
    }
    ok = kept == Keeping::Kept;
  }
  ok = FillAndClose(fd, ok, data, size, failure);
  if (ok && ActiveFileCalls().Rename(temp.c_str(), target.c_str()) != 0) {
    failure = {errno, "rename"};
    ok = false;
  }
  if (!ok) ActiveFileCalls().Unlink(temp.c_str());
  if (old.exists()) ActiveFileCalls().Close(old.fd);
  return ok && SyncDir(dir, failure);
}

}  // namespace

FileCalls& ActiveFileCalls() {
  FileCalls* calls = FileCallsInstaller::Current();
  if (calls == nullptr) NothingInstalled("file calls");
  return *calls;
}

int OpenReporting(const char* name, int flags) {
  // A FIFO standing for a file must not hold the start in open(2), deaf to signals.
  const int fd = OpenWithoutWaitingWith([&](int more) {
    return ActiveFileCalls().Open(name, flags | O_CLOEXEC | O_NOCTTY | more, 0);
  });
  SetIoResult(fd < 0 ? errno : 0);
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

namespace {

// The process that holds a flock on the inode, from /proc/locks ("1: FLOCK ADVISORY WRITE
// <pid> <major>:<minor>:<inode> 0 EOF"); 0 when it cannot be told. A device number that
// the file system reports otherwise (btrfs subvolumes) is matched by the inode alone.
long FlockHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  long by_inode = 0;
  int inode_matches = 0;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, advisory, mode, where;
    long pid = 0;
    if (!(in >> id >> kind >> advisory >> mode >> pid >> where)) continue;
    if (kind != "FLOCK" || id.find("->") != std::string::npos) continue;
    unsigned maj = 0, min = 0;
    unsigned long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &maj, &min, &ino) != 3) continue;
    if (ino != st.st_ino) continue;
    if (maj == ::major(st.st_dev) && min == ::minor(st.st_dev)) return pid > 0 ? pid : 0;
    by_inode = pid;
    ++inode_matches;
  }
  return inode_matches == 1 && by_inode > 0 ? by_inode : 0;
}

std::string ProcessName(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

FolderLock LockFolder(const char* dir) {
  UnlockFolder();
  FolderLock result;
  int fd = Retrying([&] { return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  if (Retrying([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      result.state = FolderLock::State::Busy;
      struct stat st {};
      if (::fstat(fd, &st) == 0) result.holder = FlockHolder(st);
      if (result.holder != 0) result.holder_name = ProcessName(result.holder);
    } else {
      result.error = error;
    }
    ::close(fd);
    return result;
  }
  folder_lock_fd = fd;
  result.state = FolderLock::State::Held;
  return result;
}

void UnlockFolder() {
  if (folder_lock_fd >= 0) ::close(folder_lock_fd);
  folder_lock_fd = -1;
}

bool FolderLockHeld() {
  return folder_lock_fd >= 0;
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
  FolderLock LockFolder(const char* dir) override { return rb::LockFolder(dir); }
  void UnlockFolder() override { rb::UnlockFolder(); }
};

}  // namespace

DataFiles& LinuxDataFiles() {
  static LinuxFiles files;
  return files;
}

}  // namespace rb
