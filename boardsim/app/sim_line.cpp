#include "boardsim/sim_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix.h"
#include "sim_files.h"

namespace rb::sim {

namespace {

void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  SetBoardLine(t, 1);
  tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

bool Line::OpenPty(const std::string& link) {
  if (const std::string why = ClaimLink(link); !why.empty()) {
    std::fprintf(stderr, "boardsim: %s %s\n", Shown(link).c_str(), why.c_str());
    return false;
  }
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
    std::fprintf(stderr, "boardsim: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
    return false;
  }
  const char* name = ptsname(fd_);
  if (name == nullptr) {
    std::fprintf(stderr, "boardsim: cannot name the pseudo-terminal: %s\n", std::strerror(errno));
    return false;
  }
  device_ = name;
  // Holding the slave open keeps the master from seeing the end of the line whenever a
  // writer closes it; a writer that opens it again finds the line as it was.
  hold_fd_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (hold_fd_ < 0) {
    std::fprintf(stderr, "boardsim: cannot open %s: %s\n", Shown(device_).c_str(),
                 std::strerror(errno));
    return false;
  }
  MakeRaw(hold_fd_);
  // Never over anything: a link another program made meanwhile stays as it is.
  if (symlink(device_.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "boardsim: cannot make the link %s: %s\n", link.c_str(),
                 errno == EEXIST ? "something else was put there meanwhile" : std::strerror(errno));
    return false;
  }
  link_ = link;
  return true;
}

bool Line::OpenDevice(const std::string& device) {
  fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    std::fprintf(stderr, "boardsim: cannot open %s: %s%s\n", Shown(device).c_str(),
                 std::strerror(errno),
                 errno == EACCES ? " (is the user in the dialout group?)" : "");
    return false;
  }
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    std::fprintf(stderr, "boardsim: %s is not a serial line: %s\n", Shown(device).c_str(),
                 std::strerror(errno));
    return false;
  }
  MakeRaw(fd_);
  device_ = device;
  return true;
}

void Line::Close() {
  if (!link_.empty()) {
    char target[4096];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<size_t>(n)) == device_) unlink(link_.c_str());
    link_.clear();
  }
  if (hold_fd_ >= 0) close(hold_fd_);
  if (fd_ >= 0) close(fd_);
  hold_fd_ = fd_ = -1;
}

bool Line::Take(short revents, std::vector<uint8_t>& bytes, std::string& failure) {
  uint8_t buffer[512];
  const ssize_t n = read(fd_, buffer, sizeof buffer);
  if (n > 0) {
    bytes.insert(bytes.end(), buffer, buffer + n);
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  // Ready with nothing to read and no error: a line that hung up without saying so.
  if (n < 0 && errno == EAGAIN && !(revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
  // A serial adapter that was pulled out, for example.
  failure = "the line " + Shown(device_) + " is gone: " +
            (n == 0                     ? "end of file"
             : n < 0 && errno != EAGAIN ? std::strerror(errno)
                                        : "hung up");
  return false;
}

}  // namespace rb::sim
