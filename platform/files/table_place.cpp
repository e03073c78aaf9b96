/*
 * Settles which file a given table name leads to and later checks that the way there is unchanged.
 * Decide follows links in the last name one by one, keeping each folder open and recording each
 * link's identity and target; Check replays that record through the held descriptors, so it needs
 * a Decide that succeeded. The descriptors belong to the place until it is moved from, cleared or
 * destroyed. Separately, FlockHolderOf finds the process holding a lock on a file and has
 * HolderByPid put a user and program to it.
 */
#include "table_place.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "platform/rates_file.h"

namespace rb {

namespace {

constexpr int kMostLinks = 40;  // as the kernel's own limit on a path's links

// A folder held for the *at calls; one this user may pass through but not list is held
// by O_PATH (its save then cannot sync it, as before).
int OpenFolderAt(int at, const std::string& path) {
  int fd;
  do {
    fd = ActiveFileCalls().OpenAt(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EACCES) {
    fd = ActiveFileCalls().OpenAt(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) errno = EACCES;
  }
  return fd;
}

bool ReadLinkAt(int dir, const std::string& name, std::string& target) {
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
  // readlinkat cuts a long target silently and adds no terminator, so a full buffer counts as
  // failure and the length comes from n.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return false;
  target.assign(buf.data(), static_cast<size_t>(n));
  return true;
}

std::string UserName(uid_t uid) {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    // pw_name points into buf, so it must be copied into the returned string before buf goes away.
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// The link may be followed: it is the editor's user's, root's, or the folder owner's.
bool Accepted(const struct stat& link, const struct stat& folder) {
  return link.st_uid == ::geteuid() || link.st_uid == 0 || link.st_uid == folder.st_uid;
}

}  // namespace

std::string KindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a file";
}

// A code of 0 means the file is acceptable; Check relies on this for its result.
Refusal RefusalFor(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return {ELOOP, KindOf(st)};
  if (S_ISDIR(st.st_mode)) return {EISDIR, KindOf(st)};
  return {ENXIO, KindOf(st)};
}

TablePlace::TablePlace(TablePlace&& other) noexcept {
  *this = std::move(other);
}

TablePlace& TablePlace::operator=(TablePlace&& other) noexcept {
  if (this != &other) {
    Clear();
    given_ = std::move(other.given_);
    // The source gives up its descriptor here and its links below, so its destructor cannot close
    // what this place now owns.
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    base_ = std::move(other.base_);
    dir_st_ = other.dir_st_;
    links_ = std::move(other.links_);
    other.links_.clear();
  }
  return *this;
}

TablePlace::~TablePlace() {
  Clear();
}

void TablePlace::Clear() {
  // Closed directly, not through the file calls: a place may outlive the calls installed
  // when it was decided.
  for (LinkStep& step : links_) {
    if (step.dir_fd >= 0) ::close(step.dir_fd);
  }
  links_.clear();
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

// Leaves the place as empty as Clear does, so the destructor later finds nothing to close twice.
void TablePlace::CloseThroughCalls() {
  for (LinkStep& step : links_) {
    if (step.dir_fd >= 0) ActiveFileCalls().Close(step.dir_fd);
  }
  links_.clear();
  if (dir_fd_ >= 0) ActiveFileCalls().Close(dir_fd_);
  dir_fd_ = -1;
}

bool TablePlace::Decide(const std::string& name, Refusal& refusal) {
  Clear();
  given_ = name;
  std::string folder = ".";
  std::string base = name;
  // "t/a" gives folder "t" and base "a", "/a" gives "/" and "a", and a plain "a" stays in ".".
  // "t/" leaves an empty base, which the loop refuses as a folder.
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
    folder = slash == 0 ? "/" : name.substr(0, slash);
    base = name.substr(slash + 1);
  }
  int dir = OpenFolderAt(AT_FDCWD, folder);
  if (dir < 0) {
    refusal = {errno, "a folder that cannot be opened"};
    return false;
  }
  // These descriptors stay local until the way is settled, so a refusal leaves the place empty.
  std::vector<LinkStep> steps;
  // Takes dir by reference, so it closes the folder current at the time of the refusal, along with
  // those already in steps.
  auto give_up = [&](Refusal r) {
    for (LinkStep& s : steps) ::close(s.dir_fd);
    ::close(dir);
    refusal = std::move(r);
    return false;
  };
  for (int hops = 0;; ++hops) {
    struct stat folder_st {};
    if (::fstat(dir, &folder_st) != 0) return give_up({errno, "a folder that cannot be read"});
    if (base.empty() || base == "." || base == "..") return give_up({EISDIR, "a folder"});
    struct stat st {};
    // A failed look also ends the way here, so a table that does not exist yet can be decided;
    // Check reports errors other than ENOENT.
    if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      // The end of the way: the file, something else, or nothing yet.
      dir_fd_ = dir;
      base_ = base;
      dir_st_ = folder_st;
      links_ = std::move(steps);
      return true;
    }
    // hops counts links already followed: 40 are allowed and the 41st is refused.
    if (hops == kMostLinks) return give_up({ELOOP, "too many symbolic links"});
    if (!Accepted(st, folder_st)) {
      return give_up({ELOOP, "a symbolic link of " + UserName(st.st_uid)});
    }
    LinkStep step{dir, base, st.st_dev, st.st_ino, {}};
    if (!ReadLinkAt(dir, base, step.target)) return give_up({errno, "an unreadable link"});
    std::string next_folder = ".";
    std::string next_base = step.target;
    if (const size_t slash = step.target.rfind('/'); slash != std::string::npos) {
      next_folder = slash == 0 ? "/" : step.target.substr(0, slash);
      next_base = step.target.substr(slash + 1);
    }
    // From here steps owns the old dir. It must be stored before dir is overwritten: if the open
    // fails, dir is -1 and give_up closes the old folder through steps.
    steps.push_back(step);
    // A relative target starts from the folder holding the link: "../y/b" opens "../y" from there
    // and goes on with "b". An absolute target ignores dir.
    dir = OpenFolderAt(dir, next_folder);
    if (dir < 0) return give_up({errno, "a link to a folder that cannot be opened"});
    base = next_base;
  }
}

// Returns true with st zeroed when the file does not exist, so the caller must tell that case from
// a regular file by st.
bool TablePlace::Check(struct stat& st, Refusal& refusal) const {
  for (const LinkStep& step : links_) {
    struct stat now {};
    std::string target;
    const bool there = ::fstatat(step.dir_fd, step.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    // The target is compared too, since a file system may give a removed link's inode number to a
    // new one.
    if (there && S_ISLNK(now.st_mode) && now.st_dev == step.dev && now.st_ino == step.ino &&
        ReadLinkAt(step.dir_fd, step.name, target) && target == step.target) {
      continue;
    }
    if (!there) {
      refusal = {ESTALE, "nothing: the link the editor started with is gone"};
    } else if (S_ISLNK(now.st_mode)) {
      refusal = {ELOOP, "another symbolic link"};
    } else if (S_ISREG(now.st_mode)) {
      refusal = {ESTALE, "a file in place of the link the editor started with"};
    } else {
      refusal = RefusalFor(now);
    }
    return false;
  }
  if (::fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      refusal = {errno, "a name that cannot be looked at"};
      return false;
    }
    st = {};
    return true;
  }
  refusal = RefusalFor(st);
  // Decide stopped at a name that was not a link, so a link here is new.
  if (S_ISLNK(st.st_mode)) refusal.found = "a symbolic link put there after the start";
  return refusal.code == 0;
}

LockHolder HolderByPid(long pid) {
  LockHolder holder;
  holder.pid = pid;
  // FlockHolderOf passes 0 when it has no certain holder; the result then carries no user or
  // program.
  if (pid <= 0) return holder;
  const std::string proc = "/proc/" + std::to_string(pid);
  {
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream in(line.substr(4));
      unsigned long real = 0, effective = 0;
      // The second number is the effective user: "Uid: 1000 0 0 0" gives the name of uid 0, not
      // 1000.
      if (in >> real >> effective) holder.user = UserName(static_cast<uid_t>(effective));
    }
  }
  // The program: only the very file of one of rateboard's programs beside this one. A
  // name the holder chose (its comm, its argv[0], a copy of some other program called
  // rateedit1) is never taken.
  struct stat exe {};
  // When this process may not look at the holder's exe, the user found above is still returned.
  if (::stat((proc + "/exe").c_str(), &exe) != 0) return holder;
  std::array<char, PATH_MAX> own{};
  const ssize_t n = ::readlink("/proc/self/exe", own.data(), own.size() - 1);
  if (n <= 0) return holder;
  std::string dir(own.data(), static_cast<size_t>(n));
  // Keeps the trailing slash: "/opt/x/rateedit1" becomes "/opt/x/".
  dir = dir.substr(0, dir.rfind('/') + 1);
  for (const char* program :
       {"rateedit1", "rateedit2", "rateedit3", "rateedit4", "boardcmd", "boardsim"}) {
    struct stat st {};
    if (::stat((dir + program).c_str(), &st) == 0 && st.st_dev == exe.st_dev &&
        st.st_ino == exe.st_ino) {
      holder.program = program;
      break;
    }
  }
  return holder;
}

// From /proc/locks ("1: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"). A
// device number that the file system reports otherwise (btrfs subvolumes) is matched by
// the inode alone.
LockHolder FlockHolderOf(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  long by_inode = 0;
  int inode_matches = 0;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, advisory, mode, where;
    long pid = 0;
    // A waiter's line has an extra "->" before FLOCK, which puts a word where the pid is read, so
    // it drops out here.
    if (!(in >> id >> kind >> advisory >> mode >> pid >> where)) continue;
    if (kind != "FLOCK" || id.find("->") != std::string::npos) continue;
    unsigned maj = 0, min = 0;
    unsigned long ino = 0;
    // The device numbers are hexadecimal and the inode decimal: "08:10:77" is major 8, minor 16,
    // inode 77.
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &maj, &min, &ino) != 3) continue;
    if (ino != st.st_ino) continue;
    if (maj == ::major(st.st_dev) && min == ::minor(st.st_dev)) return HolderByPid(pid);
    by_inode = pid;
    ++inode_matches;
  }
  // An inode number is unique only within one file system, so two or more such matches are
  // ambiguous and name nobody.
  return HolderByPid(inode_matches == 1 ? by_inode : 0);
}

}  // namespace rb
