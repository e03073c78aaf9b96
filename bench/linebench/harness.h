// The harness of linebench: the line's figures, timing and statistics, pseudo-terminals
// that stand in for the serial line and the editor's terminal, the programs started on them
// and what they write, and the files the editor starts with.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace linebench {

namespace fs = std::filesystem;

// The line: 1200 baud, 10 bit times a byte.
constexpr double kByteMs = 10.0 * 1000.0 / 1200.0;  // 8.33 ms
constexpr double kFrameMs = 11 * kByteMs;           // 91.7 ms
constexpr double kRowPauseMs = 300.0;
constexpr double kUploadPauseMs = 30.0;
constexpr double kRowCommandWaitMs = 200.0;
constexpr int kFrameBytes = 11;

double NowMs();
[[noreturn]] void Die(const std::string& what);
std::string Fmt(const char* format, double v);

struct Stats {
  double min = NAN, median = NAN, max = NAN;
  size_t n = 0;
};

double Percentile(std::vector<double> v, double p);
Stats StatsOf(const std::vector<double>& v);
std::string Spread(const Stats& s, const char* format = "%.1f");

// A pty pair standing in for a serial line: the program opens the slave by its path, the
// harness reads the master. The harness keeps the slave open too, so that the master does
// not see a hang-up between two programs.
struct LinePty {
  int master = -1;
  int slave = -1;
  std::string path;
};

LinePty OpenLinePty();
void CloseLinePty(LinePty& p);

// CPU time of a running process in ms: the scheduler's exact run time where the kernel
// gives it, else user + system ticks.
std::optional<double> ProcessCpuMs(pid_t pid);
double RusageCpuMs(const rusage& ru);

// One running program and what it writes: bytes on the line pty with their arrival times,
// bytes on its terminal (when it has one) in timed chunks, and how it ended.
class Run {
 public:
  Run(pid_t pid, int line_master, int term_master, double started)
      : pid_(pid), line_(line_master), term_(term_master), started_(started) {
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (term_ >= 0) close(term_);
  }

  pid_t pid() const { return pid_; }
  double started() const { return started_; }
  bool exited() const { return exited_; }
  double exit_time() const { return exit_time_; }
  int status() const { return status_; }
  const rusage& usage() const { return usage_; }

  const std::vector<uint8_t>& line_bytes() const { return line_bytes_; }
  const std::vector<double>& line_times() const { return line_times_; }
  size_t term_bytes() const { return term_out_.size(); }
  const std::string& term_out() const { return term_out_; }
  double last_term_time() const { return last_term_time_; }
  // Arrival time of the first terminal chunk that came after time t, if any.
  std::optional<double> FirstTermChunkAfter(double t) const {
    for (double c : term_chunk_times_)
      if (c > t) return c;
    return std::nullopt;
  }

  // Reads whatever arrives until done() holds or timeout_ms passes; true when done() held.
  bool PumpUntil(const std::function<bool()>& done, double timeout_ms) {
    const double deadline = NowMs() + timeout_ms;
    for (;;) {
      if (done()) return true;
      const double now = NowMs();
      if (now >= deadline) return false;
      pollfd fds[3];
      int n = 0;
      int line_i = -1, term_i = -1, pid_i = -1;
      if (line_ >= 0) {
        line_i = n;
        fds[n++] = {line_, POLLIN, 0};
      }
      if (term_ >= 0 && !term_eof_) {
        term_i = n;
        fds[n++] = {term_, POLLIN, 0};
      }
      if (!exited_ && pidfd_ >= 0) {
        pid_i = n;
        fds[n++] = {pidfd_, POLLIN, 0};
      }
      // At most 1 ms asleep, so that quiet periods and exits without a pidfd are seen in time.
      const double wait_ms = std::min(deadline - now, 1.0);
      timespec ts{0, static_cast<long>(wait_ms * 1e6)};
      const int r = ppoll(fds, static_cast<nfds_t>(n), &ts, nullptr);
      if (r < 0 && errno != EINTR) Die("ppoll");
      if (line_i >= 0 && (fds[line_i].revents & POLLIN)) ReadLine();
      if (term_i >= 0 && (fds[term_i].revents & (POLLIN | POLLHUP | POLLERR))) ReadTerm();
      if (pid_i >= 0 && (fds[pid_i].revents & POLLIN)) Reap(0);
      if (pidfd_ < 0 && !exited_) Reap(WNOHANG);
    }
  }

  // Until the terminal has been silent for quiet_ms (after at least one byte past `from`).
  bool PumpUntilTermQuiet(size_t from, double quiet_ms, double timeout_ms) {
    return PumpUntil([&] { return term_bytes() > from && NowMs() - last_term_time_ >= quiet_ms; },
                     timeout_ms);
  }

  bool PumpUntilExit(double timeout_ms) {
    return PumpUntil([&] { return exited_; }, timeout_ms);
  }

  void WriteTerm(const std::string& keys) {
    size_t off = 0;
    while (off < keys.size()) {
      const ssize_t w = write(term_, keys.data() + off, keys.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) Die("write to terminal");
      off += static_cast<size_t>(w);
    }
  }

  // Ends the program if it is still running (used after a failed measurement).
  void Stop() {
    if (exited_) return;
    kill(pid_, SIGTERM);
    if (!PumpUntilExit(2000)) {
      kill(pid_, SIGKILL);
      PumpUntilExit(2000);
    }
  }

 private:
  void ReadLine() {
    uint8_t buf[4096];
    for (;;) {
      const ssize_t r = read(line_, buf, sizeof buf);
      if (r <= 0) return;
      const double t = NowMs();
      for (ssize_t i = 0; i < r; ++i) {
        line_bytes_.push_back(buf[i]);
        line_times_.push_back(t);
      }
    }
  }
  void ReadTerm() {
    char buf[16384];
    const ssize_t r = read(term_, buf, sizeof buf);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) {  // EIO once the program has closed its terminal
      term_eof_ = true;
      return;
    }
    last_term_time_ = NowMs();
    term_chunk_times_.push_back(last_term_time_);
    term_out_.append(buf, static_cast<size_t>(r));
  }
  void Reap(int flags) {
    int status = 0;
    rusage ru{};
    const pid_t r = wait4(pid_, &status, flags, &ru);
    if (r == pid_) {
      exit_time_ = NowMs();
      exited_ = true;
      status_ = status;
      usage_ = ru;
    }
  }

  pid_t pid_;
  int pidfd_ = -1;
  int line_;
  int term_;
  bool term_eof_ = false;
  double started_;
  bool exited_ = false;
  double exit_time_ = 0;
  int status_ = 0;
  rusage usage_{};
  std::vector<uint8_t> line_bytes_;
  std::vector<double> line_times_;
  std::string term_out_;
  std::vector<double> term_chunk_times_;
  double last_term_time_ = -1e9;
};

// COM1 of the programs started: the line pty's path, or g_port_name when set (a serial
// server's URL in front of that pty); g_extra_env comes first in their environment.
extern std::string g_port_name;
extern std::vector<std::string> g_extra_env;
std::vector<std::string> ProgramEnv(const std::string& com1);
std::vector<char*> CStrings(std::vector<std::string>& v);
// The command tool with no terminal: standard input empty, its output to a file in dir.
std::unique_ptr<Run> SpawnTool(const std::string& exe, std::vector<std::string> args,
                               const LinePty& line, const fs::path& dir);
// The editor on a terminal of its own (80x25, xterm-256color), started in dir.
std::unique_ptr<Run> SpawnEditor(const std::string& exe, const LinePty& line, const fs::path& dir,
                                 std::vector<std::string> args = {});

fs::path MakeTempDir();
void WriteFile(const fs::path& p, const std::string& bytes);
// 24 currency names, one a line, CR LF.
std::string NamesFile();
// 24 rows of six-character rates with the mark: one 384-byte record.
std::string RatesFile();
std::string Hex(const std::vector<uint8_t>& bytes, size_t from, size_t n);
std::string ExitText(const Run& run);

// Gaps between consecutive bytes inside each frame of 11, and between frames.
void FrameGaps(const std::vector<double>& t, std::vector<double>& within,
               std::vector<double>& between);
// First byte of each frame of 11 to the first byte of the next.
std::vector<double> FramePeriods(const std::vector<double>& t);

}  // namespace linebench
