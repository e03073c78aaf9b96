// The picture file and the link: checked with lstat (never following a link), written
// through a temporary file of our own, and replaced only when they are what they seem.
#include "sim_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "console/fd_io.h"

namespace rb::sim {

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "is a FIFO" and the like for anything that is not a regular file; empty for one.
std::string KindRefusal(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISLNK(mode)) return "is a symbolic link";
  if (S_ISDIR(mode)) return "is a folder";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

bool WriteAll(int fd, const std::string& text) {
  const int error = WriteAllTo(fd, text.data(), text.size());
  if (error > 0) errno = error;
  return error == 0;
}

std::string Because(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Fills the temporary file; empty on success.
std::string FillTemporary(int fd, const std::string& text, const struct stat* existing) {
  if (existing != nullptr) {
    // The replacement looks like the file it replaces.
    if (fchmod(fd, existing->st_mode & 07777) != 0) return Because("cannot keep its mode");
    if (geteuid() == 0 && fchown(fd, existing->st_uid, existing->st_gid) != 0)
      return Because("cannot keep its owner");
  }
  if (!WriteAll(fd, text)) return Because("cannot write");
  if (fsync(fd) != 0) return Because("cannot write");
  return "";
}

// Puts the finished temporary file at PATH; only over the regular file seen before, or
// where there is still nothing. Empty on success.
std::string MoveIntoPlace(const std::string& tmp, const std::string& path,
                          const struct stat* existing) {
  struct stat now {};
  const bool there = lstat(path.c_str(), &now) == 0;
  if (existing == nullptr) {
    if (there)
      return KindRefusal(now.st_mode).empty() ? "appeared meanwhile" : KindRefusal(now.st_mode);
    // link() never replaces: what appears at PATH meanwhile is left alone.
    if (link(tmp.c_str(), path.c_str()) == 0) {
      unlink(tmp.c_str());
      return "";
    }
    if (errno == EEXIST) return "appeared meanwhile";
    // A file system without hard links: the move, right after seeing nothing there.
  } else if (!there || !S_ISREG(now.st_mode) || now.st_dev != existing->st_dev ||
             now.st_ino != existing->st_ino) {
    return "was changed meanwhile";
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) return Because("cannot replace it");
  return "";
}

bool ReadSmallFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, out);
  return true;
}

}  // namespace

std::string PictureRefusal(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Because("cannot be looked at");
    struct stat dir {};
    if (stat(FolderOf(path).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
      return "is in a folder that does not exist";
    return "";
  }
  if (std::string why = KindRefusal(st.st_mode); !why.empty()) return why;
  // Root may write anything: the write bits say whether the owner meant it to change.
  if ((st.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0) return "is read-only";
  return "";
}

std::string TemporaryPictureName(const std::string& path, pid_t pid) {
  return path + "." + std::to_string(pid) + ".tmp";
}

std::string WritePicture(const std::string& path, const std::string& text) {
  if (std::string why = PictureRefusal(path); !why.empty()) return why + "; not replaced";
  struct stat seen {};
  const bool existed = lstat(path.c_str(), &seen) == 0;
  const std::string tmp = TemporaryPictureName(path, getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return "its temporary file " + tmp + " is in the way; left alone";
    return Because("cannot create " + tmp);
  }
  std::string why = FillTemporary(fd, text, existed ? &seen : nullptr);
  if (close(fd) != 0 && why.empty()) why = Because("cannot write");
  if (why.empty()) why = MoveIntoPlace(tmp, path, existed ? &seen : nullptr);
  if (!why.empty()) unlink(tmp.c_str());
  return why;
}

pid_t BoardsimHolding(const std::string& device) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  const pid_t self = getpid();
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::string comm;
    if (!ReadSmallFile(base + "/comm", comm) || comm != "boardsim") continue;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* f = readdir(fds)) {
      char target[4096];
      const ssize_t n = readlink((base + "/fd/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == device) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    closedir(fds);
    if (found != 0) break;
  }
  closedir(proc);
  return found;
}

std::string ClaimLink(const std::string& link) {
  struct stat st {};
  if (lstat(link.c_str(), &st) != 0) return "";
  if (!S_ISLNK(st.st_mode)) return "exists and is not a symbolic link; not replaced";
  char buffer[4096];
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return Because("cannot be read");
  const std::string target(buffer, static_cast<size_t>(n));
  // A simulator's link points to a pseudo-terminal; any other link is the user's own.
  if (target.rfind("/dev/pts/", 0) != 0)
    return "is a symbolic link to " + target + ", not a simulator's; not replaced";
  if (const pid_t holder = BoardsimHolding(target); holder != 0)
    return "is the line of the simulator running as process " + std::to_string(holder) +
           "; not taken over";
  // Left by a simulator that was killed: nobody listens there any more.
  if (unlink(link.c_str()) != 0 && errno != ENOENT) return Because("cannot be replaced");
  return "";
}

}  // namespace rb::sim
