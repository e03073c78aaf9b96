// linebench: runs the real programs against pseudo-terminals and measures each figure beside
// the limit the serial line sets. One pty pair stands in for COM1 (its master is read with a
// timestamp per byte); for the editor a second pty is its controlling terminal, driven with
// key sequences while every byte it writes back is counted and timed. Wall times come from
// the monotonic clock, CPU and peak memory from wait4() and /proc/<pid>/schedstat.
// Prints a Markdown report on standard output.
//
//   linebench --bin DIR [--row-reps N] [--refresh-reps N] [--upload-reps N] [--keys N]
//             [--line-only]      (--line-only: the line's figures, not the editor's terminal)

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

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The line: 1200 baud, 10 bit times a byte.
constexpr double kByteMs = 10.0 * 1000.0 / 1200.0;  // 8.33 ms
constexpr double kFrameMs = 11 * kByteMs;           // 91.7 ms
constexpr double kRowPauseMs = 300.0;
constexpr double kUploadPauseMs = 30.0;
constexpr double kRowCommandWaitMs = 200.0;
constexpr int kFrameBytes = 11;

double NowMs() {
  static const auto base = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - base).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "linebench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string Fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

struct Stats {
  double min = NAN, median = NAN, max = NAN;
  size_t n = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(rank));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

Stats StatsOf(const std::vector<double>& v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  s.min = *std::min_element(v.begin(), v.end());
  s.max = *std::max_element(v.begin(), v.end());
  s.median = Percentile(v, 50);
  return s;
}

std::string Spread(const Stats& s, const char* format = "%.1f") {
  if (s.n == 0) return "n/a";
  if (s.n == 1) return Fmt(format, s.median);
  return Fmt(format, s.min) + " / " + Fmt(format, s.median) + " / " + Fmt(format, s.max);
}

// A pty pair standing in for a serial line: the program opens the slave by its path, the
// harness reads the master. The harness keeps the slave open too, so that the master does
// not see a hang-up between two programs.
struct LinePty {
  int master = -1;
  int slave = -1;
  std::string path;
};

LinePty OpenLinePty() {
  LinePty p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) Die("posix_openpt");
  const char* name = ptsname(p.master);
  if (name == nullptr) Die("ptsname");
  p.path = name;
  p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave < 0) Die("open " + p.path);
  termios t{};
  tcgetattr(p.slave, &t);
  cfmakeraw(&t);
  tcsetattr(p.slave, TCSANOW, &t);
  fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
  return p;
}

void CloseLinePty(LinePty& p) {
  close(p.master);
  close(p.slave);
  p = LinePty{};
}

// CPU time of a running process in ms: the scheduler's exact run time where the kernel
// gives it, else user + system ticks.
std::optional<double> ProcessCpuMs(pid_t pid) {
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long run_ns = 0;
  if (sched >> run_ns) return static_cast<double>(run_ns) / 1e6;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double RusageCpuMs(const rusage& ru) {
  auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
  };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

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

std::vector<std::string> ProgramEnv(const std::string& com1) {
  std::vector<std::string> env;
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/"));
  env.push_back("LANG=C.UTF-8");
  env.push_back("TERM=xterm-256color");
  env.push_back("RATEBOARD_COM1=" + com1);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The command tool with no terminal: standard input empty, its output to a file in dir.
std::unique_ptr<Run> SpawnTool(const std::string& exe, std::vector<std::string> args,
                               const LinePty& line, const fs::path& dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = (dir / "tool.out").string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  args.insert(args.begin(), exe);
  auto argv = CStrings(args);
  auto envs = ProgramEnv(line.path);
  auto envp = CStrings(envs);
  pid_t pid = 0;
  const double t0 = NowMs();
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    Die("spawn " + exe);
  }
  return std::make_unique<Run>(pid, line.master, -1, t0);
}

// The editor on a terminal of its own (80x25, xterm-256color), started in dir.
std::unique_ptr<Run> SpawnEditor(const std::string& exe, const LinePty& line, const fs::path& dir,
                                 std::vector<std::string> args = {}) {
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 25;
  auto envs = ProgramEnv(line.path);
  auto envp = CStrings(envs);
  args.insert(args.begin(), exe);
  auto argv = CStrings(args);
  int master = -1;
  const double t0 = NowMs();
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) Die("forkpty");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  return std::make_unique<Run>(pid, line.master, master, t0);
}

fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "linebench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  return tmpl;
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) Die("write " + p.string());
}

// 24 currency names, one a line, CR LF.
std::string NamesFile() {
  static const char* const kNames[24] = {
      "USD dolar",  "EUR euro",   "GBP funt",   "CHF frank", "JPY jen",    "CZK korona",
      "DKK korona", "NOK korona", "SEK korona", "CAD dolar", "AUD dolar",  "HUF forint",
      "UAH hrywna", "RUB rubel",  "LTL lit",    "LVL lat",   "EEK korona", "SKK korona",
      "BGN lew",    "RON lej",    "HRK kuna",   "TRY lira",  "ILS szekel", "CNY juan"};
  std::string s;
  for (const char* n : kNames) s += std::string(n) + "\r\n";
  return s;
}

// 24 rows of six-character rates with the mark: one 384-byte record.
std::string RatesFile() {
  std::string rec;
  for (int r = 1; r <= 24; ++r) {
    char buy[8], sell[8];
    std::snprintf(buy, sizeof buy, "%6.3f ", 1.0 + r * 0.137);
    std::snprintf(sell, sizeof sell, "%6.3f%c", 1.1 + r * 0.141, r % 5 == 0 ? '.' : ' ');
    rec += static_cast<char>(7);
    rec.append(buy, 7);
    rec += static_cast<char>(7);
    rec.append(sell, 7);
  }
  return rec;
}

std::string Hex(const std::vector<uint8_t>& bytes, size_t from, size_t n) {
  std::string s;
  for (size_t i = from; i < from + n && i < bytes.size(); ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%s%02x", i == from ? "" : " ", bytes[i]);
    s += b;
  }
  return s;
}

std::string ExitText(const Run& run) {
  if (!run.exited()) return "did not end";
  if (WIFEXITED(run.status())) return "exit " + std::to_string(WEXITSTATUS(run.status()));
  if (WIFSIGNALED(run.status())) return "signal " + std::to_string(WTERMSIG(run.status()));
  return "status " + std::to_string(run.status());
}

// Gaps between consecutive bytes inside each frame of 11, and between frames.
void FrameGaps(const std::vector<double>& t, std::vector<double>& within,
               std::vector<double>& between) {
  for (size_t i = 1; i < t.size(); ++i) {
    if (i % kFrameBytes == 0)
      between.push_back(t[i] - t[i - 1]);
    else
      within.push_back(t[i] - t[i - 1]);
  }
}

// First byte of each frame of 11 to the first byte of the next.
std::vector<double> FramePeriods(const std::vector<double>& t) {
  std::vector<double> v;
  for (size_t i = kFrameBytes; i < t.size(); i += kFrameBytes)
    v.push_back(t[i] - t[i - kFrameBytes]);
  return v;
}

// ---------------------------------------------------------------------------------------------
// The report.

struct Row {
  std::string figure, limit, measured, ratio, goal, met;
};

std::vector<Row> g_rows;
std::vector<std::string> g_notes;
std::vector<double> g_byte_gaps;  // within frames, every program
std::vector<double> g_frame_gaps_row, g_frame_gaps_upload;
std::vector<double> g_maxrss_tool, g_maxrss_editor;

std::string Ratio(double measured, double limit) {
  if (std::isnan(measured) || limit <= 0) return "n/a";
  return Fmt("%.3f", measured / limit);
}

std::string Met(bool ok, bool measured = true) {
  if (!measured) return "not measured";
  return ok ? "yes" : "**no**";
}

void AddRow(Row r) {
  g_rows.push_back(std::move(r));
}

// ---------------------------------------------------------------------------------------------
// The command tool's runs, each next to a run of the ideal sender.

std::string g_self;  // this program, which also plays the ideal sender

// 24 row frames (the reference's refresh; the contents do not matter to the timing).
std::vector<std::vector<uint8_t>> RefreshFrames() {
  std::vector<std::vector<uint8_t>> frames;
  for (uint8_t r = 0; r < 24; ++r) frames.push_back({r, 15, 15, 17, 2, 3, 15, 15, 20, 5, 6});
  return frames;
}

// The reference sender: what the line and the pauses alone cost on this machine, with the
// start of a process and the timer's wake-ups. Each frame goes out in one write, and one
// sleep waits until the frame's ten byte times and its pause are over, counted from that
// write: the least any sender can do. linebench runs itself in this mode:
//   row      one row frame, its 300 ms pause and the command tool's 200 ms (boardcmd 0 1 ...)
//   upload   the frames of the file, each with its 30 ms pause (boardcmd 0 128 FILE)
//   refresh  24 row frames, each with its 300 ms pause (the editor's start-up refresh)
int IdealSender(const std::string& mode, const std::string& device, const std::string& file) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) Die("open " + device);
  auto frame = [&](const std::vector<uint8_t>& f, double pause_ms) {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    if (write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) Die("write " + device);
    const auto ns = static_cast<long long>((10 * kByteMs + pause_ms) * 1e6);
    at.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    at.tv_nsec += static_cast<long>(ns % 1000000000LL);
    if (at.tv_nsec >= 1000000000L) {
      at.tv_nsec -= 1000000000L;
      ++at.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  };
  if (mode == "row") {
    frame({0, 15, 15, 17, 2, 3, 15, 15, 20, 5, 6}, kRowPauseMs + kRowCommandWaitMs);
  } else if (mode == "refresh") {
    for (const auto& f : RefreshFrames()) frame(f, kRowPauseMs);
  } else {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    int block = 128;
    for (size_t off = 0; off < bytes.size() && block < 255; off += 8, ++block) {
      std::vector<uint8_t> f{static_cast<uint8_t>(block), 130};
      for (size_t k = 0; k < 8; ++k)
        f.push_back(off + k < bytes.size() ? static_cast<uint8_t>(bytes[off + k]) : 0);
      f.push_back(131);
      frame(f, kUploadPauseMs);
    }
    if (block < 255)
      frame({static_cast<uint8_t>(block), 130, 0, 0, 0, 0, 0, 0, 0, 0, 131}, kUploadPauseMs);
  }
  // The last byte left during the last pause, which is longer than a byte time.
  return 0;
}

struct ToolRun {
  std::string failure;  // empty when the run went through with the expected bytes
  double wall = 0, cpu = 0, span = 0, maxrss_mb = 0;
  double tail = 0;                      // first byte on the line to the program's end
  std::vector<double> within, between;  // byte gaps inside frames, frame-to-frame gaps
  std::vector<double> periods;          // first byte of a frame to the next frame's first byte
};

ToolRun RunTool(const std::string& exe, const std::vector<std::string>& args,
                const std::vector<uint8_t>& expected, const fs::path& dir, double timeout_ms) {
  ToolRun result;
  LinePty line = OpenLinePty();
  auto run = SpawnTool(exe, args, line, dir);
  if (!run->PumpUntilExit(timeout_ms)) {
    result.failure = fs::path(exe).filename().string() + " did not end within " +
                     Fmt("%.0f", timeout_ms / 1000) + " s";
    run->Stop();
  } else {
    run->PumpUntil([] { return false; }, 5);  // bytes still in the pty
    if (ExitText(*run) != "exit 0" || run->line_bytes() != expected) {
      std::ifstream out(dir / "tool.out");
      std::string text((std::istreambuf_iterator<char>(out)), {});
      for (char& c : text)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
      result.failure = ExitText(*run) + ", " + std::to_string(run->line_bytes().size()) +
                       " bytes (expected " + std::to_string(expected.size()) + ") [" +
                       Hex(run->line_bytes(), 0, 22) + "], output: " + text.substr(0, 300);
    } else {
      const auto& t = run->line_times();
      result.wall = run->exit_time() - run->started();
      result.cpu = RusageCpuMs(run->usage());
      result.span = t.back() - t.front();
      result.tail = run->exit_time() - t.front();
      result.maxrss_mb = static_cast<double>(run->usage().ru_maxrss) / 1024.0;
      FrameGaps(t, result.within, result.between);
      result.periods = FramePeriods(t);
    }
  }
  run.reset();
  CloseLinePty(line);
  return result;
}

// Runs the tool and the ideal sender in turn, reps times each, so that both see the same
// load on the machine. The tool's slave path is passed by RunTool through RATEBOARD_COM1;
// the ideal sender takes it from that variable too.
struct ToolSeries {
  std::string failure;
  std::vector<ToolRun> tool, ideal;
};

ToolSeries RunSeries(const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& ideal_args,
                     const std::vector<uint8_t>& expected, const fs::path& dir, int reps,
                     double timeout_ms) {
  ToolSeries s;
  for (int i = 0; i < reps && s.failure.empty(); ++i) {
    ToolRun t = RunTool(exe, args, expected, dir, timeout_ms);
    if (!t.failure.empty()) {
      s.failure = t.failure;
      break;
    }
    s.tool.push_back(std::move(t));
    ToolRun r = RunTool(g_self, ideal_args, expected, dir, timeout_ms);
    if (r.failure.empty())
      s.ideal.push_back(std::move(r));
    else
      g_notes.push_back("ideal sender failed: " + r.failure);
  }
  return s;
}

template <typename F>
std::vector<double> Collect(const std::vector<ToolRun>& runs, F f) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(f(r));
  return v;
}

void RecordToolLine(const ToolSeries& s, std::vector<double>& frame_gaps) {
  for (const auto& r : s.tool) {
    g_byte_gaps.insert(g_byte_gaps.end(), r.within.begin(), r.within.end());
    frame_gaps.insert(frame_gaps.end(), r.between.begin(), r.between.end());
    g_maxrss_tool.push_back(r.maxrss_mb);
  }
}

// Row frame: boardcmd 0 1 1.23 4.56.
void MeasureRowFrame(const std::string& bin, int reps) {
  // Ten byte times until the eleventh byte is handed over, then the two pauses run
  // (the eleventh byte leaves during the first of them).
  const double floor_ms = 10 * kByteMs + kRowPauseMs + kRowCommandWaitMs;  // 583.3
  const double goal_ref = kFrameMs + kRowPauseMs + kRowCommandWaitMs;      // 591.7
  const std::vector<uint8_t> expected{0, 15, 15, 17, 2, 3, 15, 15, 20, 5, 6};
  const fs::path dir = MakeTempDir();
  const ToolSeries s = RunSeries(bin + "/boardcmd", {"0", "1", "1.23", "4.56"}, {"--ideal", "row"},
                                 expected, dir, reps, 10000);
  fs::remove_all(dir);
  if (!s.failure.empty()) {
    AddRow({"Row frame `boardcmd 0 1 1.23 4.56`, wall ms", Fmt("%.1f", goal_ref),
            "failed: " + s.failure, "n/a", "within 5 ms of 591.7", Met(false, false)});
    return;
  }
  std::vector<double> unused;
  RecordToolLine(s, unused);
  const Stats w = StatsOf(Collect(s.tool, [](const ToolRun& r) { return r.wall; }));
  const Stats iw = StatsOf(Collect(s.ideal, [](const ToolRun& r) { return r.wall; }));
  const Stats span = StatsOf(Collect(s.tool, [](const ToolRun& r) { return r.span; }));
  const Stats tail = StatsOf(Collect(s.tool, [](const ToolRun& r) { return r.tail; }));
  const Stats cpu = StatsOf(Collect(s.tool, [](const ToolRun& r) { return r.cpu; }));
  const std::string runs = " (" + std::to_string(s.tool.size()) + " runs)";
  AddRow({"Row frame `boardcmd 0 1 1.23 4.56`, wall ms" + runs,
          Fmt("%.1f", goal_ref) + " (floor " + Fmt("%.1f", floor_ms) + ")", Spread(w),
          Ratio(w.median, goal_ref), "within 5 ms of 591.7", Met(w.median <= goal_ref + 5.0)});
  AddRow({"Row frame, reference: the one-write sender in the same run, wall ms" + runs,
          Fmt("%.1f", floor_ms), Spread(iw), Ratio(iw.median, floor_ms), "", ""});
  AddRow({"Row frame: first to eleventh byte on the pty, ms (byte by byte: 83.3; one write: 0)", "",
          Spread(span), "", "", ""});
  AddRow({"Row frame: first byte on the line to the program's end, ms", Fmt("%.1f", floor_ms),
          Spread(tail), Ratio(tail.median, floor_ms), "", ""});
  AddRow(
      {"Row frame: CPU (user+system) of the whole run, ms", "", Spread(cpu, "%.2f"), "", "", ""});
}

// ---------------------------------------------------------------------------------------------
// Start-up refresh of 24 named rows.

// The reference sender's 24 row frames, in turn with each editor run: its CPU from the first
// frame byte to the last, as for the editor, and its frame periods.
void RefreshReference(size_t want, std::vector<double>& periods, std::vector<double>& cpu) {
  LinePty line = OpenLinePty();
  const fs::path dir = MakeTempDir();
  auto run = SpawnTool(g_self, {"--ideal", "refresh"}, line, dir);
  std::optional<double> cpu_first, cpu_last;
  run->PumpUntil(
      [&] {
        if (!cpu_first && !run->line_bytes().empty()) cpu_first = ProcessCpuMs(run->pid());
        if (run->line_bytes().size() >= want) {
          cpu_last = ProcessCpuMs(run->pid());
          return true;
        }
        return run->exited();
      },
      30000);
  if (run->line_bytes().size() >= want && cpu_first && cpu_last) {
    cpu.push_back(*cpu_last - *cpu_first);
    const auto& t = run->line_times();
    const std::vector<double> p =
        FramePeriods(std::vector<double>(t.begin(), t.begin() + static_cast<long>(want)));
    periods.insert(periods.end(), p.begin(), p.end());
  } else {
    g_notes.push_back("reference refresh: only " + std::to_string(run->line_bytes().size()) +
                      " bytes arrived");
  }
  run->PumpUntilExit(2000);
  run->Stop();
  run.reset();
  CloseLinePty(line);
  fs::remove_all(dir);
}

void MeasureRefresh(const std::string& bin, int reps) {
  const std::string exe = bin + "/rateedit1";
  const int rows = 24;
  // Each row: ten byte times to hand over its eleven bytes, then the 300 ms pause.
  const double limit_done = rows * (10 * kByteMs + kRowPauseMs);          // 9200
  const double limit_arrive = (rows - 1) * (10 * kByteMs + kRowPauseMs);  // 8816.7
  const double issue_sum = rows * (kFrameMs + kRowPauseMs);               // 9400.8
  std::vector<double> arrive, done, first_byte, cpu_frames, cpu_to_screen, cpu_total;
  std::vector<double> periods, ref_periods, ref_cpu_frames;
  std::string failure;
  for (int i = 0; i < reps && failure.empty(); ++i) {
    LinePty line = OpenLinePty();
    const fs::path dir = MakeTempDir();
    WriteFile(dir / "kursy.txt", NamesFile());
    WriteFile(dir / "kursy.dat", RatesFile());
    auto run = SpawnEditor(exe, line, dir);
    std::optional<double> cpu_first, cpu_last;
    const size_t want = static_cast<size_t>(rows * kFrameBytes);
    const bool all = run->PumpUntil(
        [&] {
          if (!cpu_first && !run->line_bytes().empty()) cpu_first = ProcessCpuMs(run->pid());
          if (run->line_bytes().size() >= want) {
            cpu_last = ProcessCpuMs(run->pid());
            return true;
          }
          return run->exited();
        },
        30000);
    if (!all || run->line_bytes().size() < want) {
      failure = "only " + std::to_string(run->line_bytes().size()) + " of " + std::to_string(want) +
                " bytes arrived (" + ExitText(*run) + ")";
      run->Stop();
    } else {
      const std::vector<double> t = run->line_times();
      const double t_last = t[want - static_cast<size_t>(kFrameBytes)];  // the 24th frame's start
      // The first screen output well into the 24th frame's pause is the template: the refresh
      // is over (output at the pause's start only shows what the screen already holds).
      std::optional<double> t_done, cpu_done;
      run->PumpUntil(
          [&] {
            t_done = run->FirstTermChunkAfter(t_last + 10 * kByteMs + kRowPauseMs / 2);
            if (t_done) cpu_done = ProcessCpuMs(run->pid());
            return t_done.has_value() || run->exited();
          },
          3000);
      run->PumpUntilTermQuiet(0, 300, 5000);
      run->WriteTerm("\x1b[21~");  // F10
      if (!run->PumpUntilExit(5000)) {
        failure = "rateedit1 did not end after F10";
        run->Stop();
      }
      bool order_ok = true;
      for (int r = 0; r < rows; ++r)
        if (run->line_bytes()[static_cast<size_t>(r * kFrameBytes)] != r) order_ok = false;
      if (!order_ok) g_notes.push_back("refresh: address bytes not 0..23 in order");
      first_byte.push_back(t.front() - run->started());
      arrive.push_back(t_last - run->started());
      if (t_done) done.push_back(*t_done - run->started());
      if (cpu_first && cpu_last) cpu_frames.push_back(*cpu_last - *cpu_first);
      if (cpu_done) cpu_to_screen.push_back(*cpu_done);
      if (run->exited()) {
        cpu_total.push_back(RusageCpuMs(run->usage()));
        g_maxrss_editor.push_back(static_cast<double>(run->usage().ru_maxrss) / 1024.0);
      }
      std::vector<double> within, between;
      FrameGaps(std::vector<double>(t.begin(), t.begin() + static_cast<long>(want)), within,
                between);
      g_byte_gaps.insert(g_byte_gaps.end(), within.begin(), within.end());
      g_frame_gaps_row.insert(g_frame_gaps_row.end(), between.begin(), between.end());
      const std::vector<double> p =
          FramePeriods(std::vector<double>(t.begin(), t.begin() + static_cast<long>(want)));
      periods.insert(periods.end(), p.begin(), p.end());
    }
    run.reset();
    CloseLinePty(line);
    fs::remove_all(dir);
    if (failure.empty()) RefreshReference(want, ref_periods, ref_cpu_frames);
  }
  const std::string runs = " (" + std::to_string(reps) + " runs)";
  if (!failure.empty()) {
    AddRow({"Start-up refresh of 24 rows", Fmt("%.1f", limit_done), "failed: " + failure, "n/a",
            "CPU < 20 ms", Met(false, false)});
    return;
  }
  const Stats d = StatsOf(done), a = StatsOf(arrive);
  AddRow({"Start-up refresh: start to the template drawn, wall ms" + runs,
          Fmt("%.1f", limit_done) + " (24 × (10 × 8.33 + 300)); " + Fmt("%.1f", issue_sum) +
              " with no overlap",
          Spread(d), Ratio(d.median, limit_done), "", ""});
  AddRow({"Start-up refresh: start to the 24th frame's first byte, wall ms",
          Fmt("%.1f", limit_arrive), Spread(a), Ratio(a.median, limit_arrive), "", ""});
  AddRow({"Start-up refresh: start to the first frame byte, wall ms", "",
          Spread(StatsOf(first_byte)), "", "", ""});
  const Stats cf = StatsOf(cpu_frames);
  const Stats rcf = StatsOf(ref_cpu_frames);
  AddRow({"Start-up refresh: CPU while the 24 frames go out, ms", "10 (busy polling: ~9200)",
          Spread(cf, "%.2f"), Ratio(cf.median, 10), "< 10 ms", Met(cf.max<10.0, cf.n> 0)});
  AddRow({"Start-up refresh, reference: CPU of the one-write sender for the same 24 frames, ms", "",
          Spread(rcf, "%.2f"), "", "", ""});
  AddRow({"Start-up refresh: CPU ours ÷ reference (medians)", "",
          Fmt("%.2f", cf.median / rcf.median), "", "", ""});
  const double row_period = 10 * kByteMs + kRowPauseMs;
  const Stats pr = StatsOf(periods), rpr = StatsOf(ref_periods);
  AddRow({"Row frame period in the refresh: first byte to the next frame's first byte, ms (" +
              std::to_string(pr.n) + " periods)",
          Fmt("%.1f", row_period), Spread(pr, "%.2f"), Ratio(pr.median, row_period),
          "within 1 ms of 383.3", Met(std::fabs(pr.median - row_period) <= 1.0, pr.n > 0)});
  AddRow({"Row frame period, reference: the one-write sender, ms", Fmt("%.1f", row_period),
          Spread(rpr, "%.2f"), Ratio(rpr.median, row_period), "", ""});
  const Stats cs = StatsOf(cpu_to_screen);
  AddRow({"Start-up refresh: CPU from exec to the template drawn (start-up included), ms", "20",
          Spread(cs, "%.2f"), Ratio(cs.median, 20), "< 20 ms", Met(cs.max<20.0, cs.n> 0)});
  AddRow({"Editor run with refresh, CPU of the whole run to F10 (wait4), ms", "",
          Spread(StatsOf(cpu_total), "%.2f"), "", "", ""});
}

// ---------------------------------------------------------------------------------------------
// Text upload of 1016 bytes: 127 frames.

void MeasureUpload(const std::string& bin, int reps) {
  const int frames = 127;
  const double floor_ms = frames * (10 * kByteMs + kUploadPauseMs);  // 14393.3
  const double issue_sum = frames * (kFrameMs + kUploadPauseMs);     // 15451.7
  std::string text;
  const std::string phrase = "Kursy walut - zapraszamy! ";
  while (text.size() < 1016) text += phrase;
  text.resize(1016);
  std::vector<uint8_t> expected;
  for (int b = 0; b < frames; ++b) {
    expected.push_back(static_cast<uint8_t>(128 + b));
    expected.push_back(130);
    for (int k = 0; k < 8; ++k) expected.push_back(static_cast<uint8_t>(text[b * 8 + k]));
    expected.push_back(131);
  }
  const fs::path dir = MakeTempDir();
  const std::string file = (dir / "message.txt").string();
  WriteFile(file, text);
  const ToolSeries s = RunSeries(bin + "/boardcmd", {"0", "128", file}, {"--ideal", "upload", file},
                                 expected, dir, reps, 40000);
  fs::remove_all(dir);
  if (!s.failure.empty()) {
    AddRow({"Text upload of 1016 bytes", Fmt("%.1f", floor_ms), "failed: " + s.failure, "n/a",
            "CPU < 20 ms", Met(false, false)});
    return;
  }
  RecordToolLine(s, g_frame_gaps_upload);
  const Stats w = StatsOf(Collect(s.tool, [](const ToolRun& r) { return r.wall; }));
  const Stats iw = StatsOf(Collect(s.ideal, [](const ToolRun& r) { return r.wall; }));
  const Stats c = StatsOf(Collect(s.tool, [](const ToolRun& r) { return r.cpu; }));
  const Stats ic = StatsOf(Collect(s.ideal, [](const ToolRun& r) { return r.cpu; }));
  const std::string runs = " (" + std::to_string(s.tool.size()) + " runs)";
  AddRow({"Text upload of 1016 bytes (127 frames), wall ms" + runs,
          Fmt("%.1f", floor_ms) + " (127 × (10 × 8.33 + 30)); " + Fmt("%.1f", issue_sum) +
              " with no overlap",
          Spread(w), Ratio(w.median, floor_ms), "", ""});
  AddRow({"Text upload, reference: the one-write sender in the same run, wall ms" + runs,
          Fmt("%.1f", floor_ms), Spread(iw), Ratio(iw.median, floor_ms), "", ""});
  AddRow({"Text upload: CPU (user+system) of the whole run, ms", "20", Spread(c, "%.2f"),
          Ratio(c.median, 20), "< 20 ms", Met(c.max < 20.0)});
  AddRow({"Text upload, reference: CPU of the one-write sender, ms", "", Spread(ic, "%.2f"), "", "",
          ""});
  AddRow({"Text upload: CPU ours ÷ reference (medians)", "1.3", Fmt("%.2f", c.median / ic.median),
          Ratio(c.median / ic.median, 1.3), "≤ 1.3", Met(c.median / ic.median <= 1.3, ic.n > 0)});
  const double block_period = 10 * kByteMs + kUploadPauseMs;
  std::vector<double> periods, ref_periods;
  for (const auto& r : s.tool) periods.insert(periods.end(), r.periods.begin(), r.periods.end());
  for (const auto& r : s.ideal)
    ref_periods.insert(ref_periods.end(), r.periods.begin(), r.periods.end());
  const Stats pu = StatsOf(periods), rpu = StatsOf(ref_periods);
  AddRow({"Upload block period: first byte to the next frame's first byte, ms (" +
              std::to_string(pu.n) + " periods)",
          Fmt("%.1f", block_period), Spread(pu, "%.2f"), Ratio(pu.median, block_period),
          "within 1 ms of 113.3", Met(std::fabs(pu.median - block_period) <= 1.0, pu.n > 0)});
  AddRow({"Upload block period, reference: the one-write sender, ms", Fmt("%.1f", block_period),
          Spread(rpu, "%.2f"), Ratio(rpu.median, block_period), "", ""});
}

// ---------------------------------------------------------------------------------------------
// The editor's terminal: bytes per screen update and key latency.

// Cursor keys written to a program's terminal one at a time, each after the screen update of
// the one before: the time to the update's first and last byte, and its size.
struct KeyFigures {
  std::vector<double> first, last, bytes;
};

std::string CursorKeys(Run& run, int keys, const std::string& csi, KeyFigures& out) {
  const std::string right = csi + "C", left = csi + "D", up = csi + "A", down = csi + "B";
  const std::vector<std::string> pattern{right, right, right, right, down, down, down,
                                         left,  left,  left,  left,  up,   up,   up};
  for (int k = 0; k < keys; ++k) {
    const size_t n0 = run.term_bytes();
    const double tw = NowMs();
    run.WriteTerm(pattern[static_cast<size_t>(k) % pattern.size()]);
    double t_first = 0;
    if (!run.PumpUntil(
            [&] {
              if (run.term_bytes() > n0) {
                t_first = run.last_term_time();
                return true;
              }
              return run.exited();
            },
            2000) ||
        run.exited())
      return "no screen update for cursor key " + std::to_string(k + 1);
    // The update is complete when the terminal has been silent for 5 ms.
    run.PumpUntilTermQuiet(n0, 5, 1000);
    if (std::getenv("LINEBENCH_TRACE") != nullptr) {
      std::string shown;
      for (char c : run.term_out().substr(n0)) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
          shown += b;
        } else {
          shown += c;
        }
      }
      std::fprintf(stderr, "key %d: first %.3f ms, last %.3f ms, %zu bytes: %s\n", k + 1,
                   t_first - tw, run.last_term_time() - tw, run.term_bytes() - n0, shown.c_str());
    }
    out.first.push_back(t_first - tw);
    out.last.push_back(run.last_term_time() - tw);
    out.bytes.push_back(static_cast<double>(run.term_bytes() - n0));
  }
  return "";
}

// The ideal echo, for reference: a program on a raw terminal that answers every key at once
// with an update of typical size. Its latency is the machine's and the pty's own.
int IdealEcho() {
  termios t{};
  if (tcgetattr(0, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
  }
  const std::string update =
      "\x1b[9;25H\x1b[37m\x1b[40m      \x1b[9;32H\x1b[30m\x1b[47m      \x1b[m";
  if (write(1, "ready", 5) != 5) return 1;
  char buf[64];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    if (std::memchr(buf, '~', static_cast<size_t>(n)) != nullptr) return 0;  // F10
    if (write(1, update.data(), update.size()) < 0) return 1;
  }
}

void MeasureEditorTerminal(const std::string& bin, int keys) {
  const std::string exe = bin + "/rateedit1";
  LinePty line = OpenLinePty();
  const fs::path dir = MakeTempDir();
  WriteFile(dir / "kursy.txt", NamesFile());  // no kursy.dat: no refresh, default rates
  auto run = SpawnEditor(exe, line, dir);
  auto fail = [&](const std::string& why) {
    AddRow({"Editor terminal output", "", "failed: " + why, "n/a", "cursor move < 64 bytes",
            Met(false, false)});
    run->Stop();
    run.reset();
    CloseLinePty(line);
    fs::remove_all(dir);
  };
  if (!run->PumpUntilTermQuiet(0, 300, 10000)) return fail("no first screen within 10 s");
  if (run->exited()) return fail("rateedit1 ended at start (" + ExitText(*run) + ")");
  const size_t first_screen = run->term_bytes();
  const double t_screen = run->last_term_time() - run->started();
  // Arrow keys as the terminal sends them in the keypad mode the program asked for.
  const bool app_mode = run->term_out().find("\x1b[?1h") != std::string::npos;
  const std::string csi = app_mode ? "\x1bO" : "\x1b[";
  KeyFigures moves;
  if (const std::string why = CursorKeys(*run, keys, csi, moves); !why.empty()) return fail(why);
  const auto& lat_first = moves.first;
  const auto& lat_last = moves.last;
  const auto& bytes_per_move = moves.bytes;
  // One cell edited and committed: Enter, 4.15, Enter; the row goes to the board and the
  // cell is drawn again after the row pause.
  const size_t e0 = run->term_bytes();
  for (const char* key : {"\r", "4", ".", "1", "5"}) {
    const size_t n0 = run->term_bytes();
    run->WriteTerm(key);
    run->PumpUntilTermQuiet(n0, 20, 1000);
  }
  const size_t c0 = run->line_bytes().size();
  const double t_enter = NowMs();
  run->WriteTerm("\r");
  const bool frame_sent = run->PumpUntil(
      [&] { return run->line_bytes().size() >= c0 + kFrameBytes || run->exited(); }, 3000);
  double commit_to_frame = NAN;
  std::string frame_hex;
  if (frame_sent && run->line_bytes().size() >= c0 + kFrameBytes) {
    commit_to_frame = run->line_times()[c0] - t_enter;
    frame_hex = Hex(run->line_bytes(), c0, kFrameBytes);
  }
  run->PumpUntil([&] { return NowMs() - std::max(run->last_term_time(), t_enter) >= 500; }, 3000);
  const size_t edit_bytes = run->term_bytes() - e0;
  const bool saved = fs::exists(dir / "kursy.dat") && fs::file_size(dir / "kursy.dat") == 384;
  run->WriteTerm("\x1b[21~");  // F10
  if (!run->PumpUntilExit(5000)) g_notes.push_back("rateedit1 did not end after F10");
  if (run->exited())
    g_maxrss_editor.push_back(static_cast<double>(run->usage().ru_maxrss) / 1024.0);

  AddRow({"Editor: bytes to the terminal for the first full screen", "",
          std::to_string(first_screen) + " (drawn " + Fmt("%.0f", t_screen) + " ms after start)",
          "", "", ""});
  const Stats b = StatsOf(bytes_per_move);
  AddRow({"Editor: bytes to the terminal per cursor move (" + std::to_string(keys) + " moves)",
          "64", Spread(b, "%.0f"), Ratio(b.median, 64), "< 64 bytes", Met(b.max < 64)});
  AddRow({"Editor: bytes to the terminal for one edited and committed cell (Enter 4.15 Enter)", "",
          std::to_string(edit_bytes), "", "", ""});
  AddRow({"Editor: key latency to the first byte of the update, ms (min / median / p99 / max)", "2",
          Fmt("%.3f", StatsOf(lat_first).min) + " / " + Fmt("%.3f", Percentile(lat_first, 50)) +
              " / " + Fmt("%.3f", Percentile(lat_first, 99)) + " / " +
              Fmt("%.3f", StatsOf(lat_first).max),
          Ratio(Percentile(lat_first, 99), 2), "p99 < 2 ms", Met(Percentile(lat_first, 99) < 2.0)});
  AddRow({"Editor: key latency to the last byte of the update, ms (min / median / p99 / max)", "2",
          Fmt("%.3f", StatsOf(lat_last).min) + " / " + Fmt("%.3f", Percentile(lat_last, 50)) +
              " / " + Fmt("%.3f", Percentile(lat_last, 99)) + " / " +
              Fmt("%.3f", StatsOf(lat_last).max),
          Ratio(Percentile(lat_last, 99), 2), "p99 < 2 ms", Met(Percentile(lat_last, 99) < 2.0)});
  {
    // The same keys to the ideal echo, in the same run.
    LinePty ref_line = OpenLinePty();
    auto ref = SpawnEditor(g_self, ref_line, dir, {"--ideal", "echo"});
    KeyFigures echo;
    std::string why = "no start";
    if (ref->PumpUntilTermQuiet(0, 100, 5000)) why = CursorKeys(*ref, keys, csi, echo);
    if (why.empty()) {
      AddRow(
          {"Key latency, reference: the ideal echo in the same run, ms (min / median / p99 "
           "/ max)",
           "",
           Fmt("%.3f", StatsOf(echo.first).min) + " / " + Fmt("%.3f", Percentile(echo.first, 50)) +
               " / " + Fmt("%.3f", Percentile(echo.first, 99)) + " / " +
               Fmt("%.3f", StatsOf(echo.first).max),
           "", "", ""});
    } else {
      g_notes.push_back("ideal echo failed: " + why);
    }
    ref->WriteTerm("\x1b[21~");
    ref->PumpUntilExit(2000);
    ref.reset();
    CloseLinePty(ref_line);
  }
  AddRow({"Editor: commit (last Enter) to the row frame's first byte, ms", "",
          std::isnan(commit_to_frame) ? "no frame" : Fmt("%.2f", commit_to_frame), "", "", ""});
  g_notes.push_back("commit frame on the line: " + (frame_hex.empty() ? "none" : frame_hex) +
                    "; kursy.dat " + (saved ? "saved, 384 bytes" : "**not saved**"));
  g_notes.push_back(std::string("arrow keys sent as ") +
                    (app_mode ? "ESC O x (the program "
                                "switched the keypad to application mode)"
                              : "ESC [ x"));
  run.reset();
  CloseLinePty(line);
  fs::remove_all(dir);
}

void MeasureMemoryAndLine() {
  auto mem = [](const char* what, const std::vector<double>& v) {
    const Stats s = StatsOf(v);
    AddRow({std::string("Peak resident size of ") + what + " (ru_maxrss), MB", "8",
            Spread(s, "%.2f"), Ratio(s.max, 8), "< 8 MB", Met(s.max<8.0, s.n> 0)});
  };
  mem("`boardcmd`", g_maxrss_tool);
  mem("`rateedit1`", g_maxrss_editor);
  const Stats g = StatsOf(g_byte_gaps);
  AddRow({"Line timing: gap between bytes inside a frame on the pty, ms (" + std::to_string(g.n) +
              " gaps; byte by byte: 8.33, one write: 0)",
          "", Spread(g, "%.2f"), "", "", ""});
  // The frame-to-frame pace is in the period rows above: a sender that writes a frame at
  // once has no gaps inside it and 300 + 83.3 ms (30 + 83.3) after its eleventh byte.
}

void PrintReport() {
  std::printf("| Figure | Limit | Measured (min / median / max) | Ratio to limit | Goal | Met |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : g_rows)
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.limit.c_str(),
                r.measured.c_str(), r.ratio.c_str(), r.goal.c_str(), r.met.c_str());
  if (!g_notes.empty()) {
    std::printf("\nNotes from the run:\n\n");
    for (const auto& n : g_notes) std::printf("- %s\n", n.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--ideal") {
    const char* device = std::getenv("RATEBOARD_COM1");
    if (device == nullptr) return 2;
    if (std::string(argv[2]) == "echo") return IdealEcho();
    return IdealSender(argv[2], device, argc >= 4 ? argv[3] : "");
  }
  {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) Die("readlink /proc/self/exe");
    g_self.assign(self, static_cast<size_t>(n));
  }
  std::string bin;
  int row_reps = 5, refresh_reps = 3, upload_reps = 3, keys = 1000;
  bool line_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "linebench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--bin")
      bin = next();
    else if (a == "--row-reps")
      row_reps = std::stoi(next());
    else if (a == "--refresh-reps")
      refresh_reps = std::stoi(next());
    else if (a == "--upload-reps")
      upload_reps = std::stoi(next());
    else if (a == "--keys")
      keys = std::stoi(next());
    else if (a == "--line-only")
      line_only = true;
    else {
      std::fprintf(stderr,
                   "usage: linebench --bin DIR [--row-reps N] [--refresh-reps N] "
                   "[--upload-reps N] [--keys N] [--line-only]\n");
      return 2;
    }
  }
  if (bin.empty()) bin = ".";
  bin = fs::absolute(bin).lexically_normal().string();  // the editor starts in a temp dir
  signal(SIGPIPE, SIG_IGN);
  auto have = [&](const char* name) { return access((bin + "/" + name).c_str(), X_OK) == 0; };
  if (have("boardcmd")) {
    std::fprintf(stderr, "linebench: row frame, %d runs\n", row_reps);
    MeasureRowFrame(bin, row_reps);
    std::fprintf(stderr, "linebench: text upload, %d runs\n", upload_reps);
    MeasureUpload(bin, upload_reps);
  } else {
    g_notes.push_back("boardcmd not found in " + bin + ": row frame and upload not measured");
  }
  if (have("rateedit1")) {
    std::fprintf(stderr, "linebench: start-up refresh, %d runs\n", refresh_reps);
    MeasureRefresh(bin, refresh_reps);
    if (!line_only) {
      std::fprintf(stderr, "linebench: editor terminal, %d keys\n", keys);
      MeasureEditorTerminal(bin, keys);
    }
  } else {
    g_notes.push_back("rateedit1 not found in " + bin + ": editor figures not measured");
  }
  MeasureMemoryAndLine();
  PrintReport();
  return 0;
}
