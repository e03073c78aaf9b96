// The board's end of a serial line for end-to-end checks: makes a pty pair, writes the
// slave's path to PATH_FILE (complete once the file exists), and appends every byte the
// program under test sends on the slave to OUT_FILE as it arrives. Runs until SIGTERM or
// SIGINT, or for at most ten minutes. With TIMES_FILE, each read is also noted there as
// "<monotonic microseconds> <bytes>", so checks can time the frames.
// Usage: pty_capture PATH_FILE OUT_FILE [TIMES_FILE]; --help prints the usage. An argument
// that begins with "-" (or an empty one) is refused with status 2, never taken for a file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: pty_capture PATH_FILE OUT_FILE [TIMES_FILE]\n"
    "The board's end of a serial line for the end-to-end checks: a pty pair whose slave's\n"
    "path goes to PATH_FILE and whose bytes go to OUT_FILE (their read times to TIMES_FILE).\n";

volatile sig_atomic_t stop = 0;
void OnSignal(int) {
  stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  bool names_ok = argc == 3 || argc == 4;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' || argv[i][0] == '\0') names_ok = false;
  }
  if (!names_ok) {
    std::fprintf(stderr, "pty_capture: bad arguments\n%s", kUsage);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("pty");
    return 1;
  }
  const std::string slave = ptsname(master);
  // Held open here too, so the master never sees a hang-up between the program's opens.
  int keep = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keep < 0) {
    std::perror(slave.c_str());
    return 1;
  }
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror(argv[2]);
    return 1;
  }
  FILE* times = argc == 4 ? std::fopen(argv[3], "w") : nullptr;
  if (argc == 4 && times == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%s\n", slave.c_str());
    std::fclose(f);
    std::rename(tmp.c_str(), argv[1]);
  }

  const time_t end = time(nullptr) + 600;
  while (!stop && time(nullptr) < end) {
    pollfd p{master, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r <= 0) continue;
    unsigned char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      if (times != nullptr) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::fprintf(times, "%lld %zd\n",
                     static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000, n);
        std::fflush(times);
      }
      if (write(out, buf, static_cast<size_t>(n)) != n) return 1;
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EIO) {
      std::perror("read");
      return 1;
    }
  }
  if (times != nullptr) std::fclose(times);
  close(out);
  close(keep);
  close(master);
  return 0;
}
