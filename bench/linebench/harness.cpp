/*
 * Starts programs on pseudo-terminals, supplies their input files and environment, and turns the
 * recorded times into figures. A caller opens a line, makes and fills a directory, then spawns a
 * program; the line's path reaches the child as RATEBOARD_COM1, and the returned Run works with
 * the line's master descriptor, so it should be gone before CloseLinePty. Start times come from
 * NowMs, which makes them comparable with other times read from it. Setup errors end the process
 * through Die, while empty samples give NAN or "n/a".
 */
#include "linebench/harness.h"

namespace linebench {

double NowMs() {
  // The base is fixed at the first call, so values mean something only as differences within this
  // process; the steady clock keeps them unaffected by changes to the system time.
  static const auto kBase = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kBase)
      .count();
}

[[noreturn]] void Die(const std::string& what) {
  // Reads errno, so it must be called before anything else can change it. std::exit does not
  // unwind the callers, so their temporary directories stay on disk.
  std::fprintf(stderr, "linebench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string Fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Takes a copy, so sorting leaves the caller's samples in the order they were recorded.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // Interpolates between neighbours: for 1, 2, 3, 4 and p = 50 the rank is 1.5, giving 2 + (3 - 2)
  // * 0.5 = 2.5. At p = 100, hi is clamped to the last element.
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(rank));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

Stats StatsOf(const std::vector<double>& v) {
  Stats s;
  s.n = v.size();
  // With no samples n stays 0, which Spread checks before it uses the other fields.
  if (v.empty()) return s;
  s.min = *std::min_element(v.begin(), v.end());
  s.max = *std::max_element(v.begin(), v.end());
  s.median = Percentile(v, 50);
  return s;
}

std::string Spread(const Stats& s, const char* format) {
  if (s.n == 0) return "n/a";
  if (s.n == 1) return Fmt(format, s.median);
  return Fmt(format, s.min) + " / " + Fmt(format, s.median) + " / " + Fmt(format, s.max);
}

LinePty OpenLinePty() {
  LinePty p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) Die("posix_openpt");
  const char* name = ptsname(p.master);
  if (name == nullptr) Die("ptsname");
  p.path = name;
  // Keeping the slave open here means the master does not see a hangup when the child closes the
  // line.
  p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave < 0) Die("open " + p.path);
  termios t{};
  tcgetattr(p.slave, &t);
  // Raw mode switches off echo and the CR/LF translations, so the bytes recorded are the bytes the
  // program wrote.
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
  // The name in parentheses may itself hold spaces or parentheses, so the search is for the last
  // one. Two characters on is field 3, which is why the loop counts from 3 up to utime (14) and
  // stime (15).
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // At 100 ticks a second, 250 ticks are 2500 ms.
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double RusageCpuMs(const rusage& ru) {
  auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
  };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

std::string g_port_name;
std::vector<std::string> g_extra_env;

std::vector<std::string> ProgramEnv(const std::string& com1) {
  // The environment is built from scratch, with HOME alone copied from this process, so the user's
  // settings do not alter a run. A non-empty g_port_name takes the place of the pty's path.
  std::vector<std::string> env = g_extra_env;
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/"));
  env.push_back("LANG=C.UTF-8");
  env.push_back("TERM=xterm-256color");
  env.push_back("RATEBOARD_COM1=" + (g_port_name.empty() ? com1 : g_port_name));
  return env;
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged; the closing
// null is what exec expects.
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
  // Must come after descriptor 1 is opened on the file, so that errors land in the same tool.out.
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
    // posix_spawn returns its error instead of setting errno, and Die prints errno.
    errno = rc;
    Die("spawn " + exe);
  }
  return std::make_unique<Run>(pid, line.master, -1, t0);
}

// The editor on a terminal of its own (80x25, xterm-256color), started in dir.
std::unique_ptr<Run> SpawnEditor(const std::string& exe, const LinePty& line, const fs::path& dir,
                                 std::vector<std::string> args) {
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 25;
  // Strings and pointer arrays are prepared before the fork, so the child has nothing to allocate
  // before execve.
  auto envs = ProgramEnv(line.path);
  auto envp = CStrings(envs);
  args.insert(args.begin(), exe);
  auto argv = CStrings(args);
  int master = -1;
  const double t0 = NowMs();
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) Die("forkpty");
  if (pid == 0) {
    // A child that cannot start shows up through ExitText as "exit 126" for the directory or "exit
    // 127" for the program.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // Keeps programs spawned later from inheriting this terminal's master.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  return std::make_unique<Run>(pid, line.master, master, t0);
}

fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "linebench.XXXXXX").string();
  // mkdtemp writes the chosen name over the XXXXXX in place, so tmpl is then the real path.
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
  // A row is 16 bytes: two fields of a byte 7 and seven characters, and 24 * 16 = 384. Row 5 holds
  // " 1.685 " and " 1.805.", the dot being the mark given to each fifth row.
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
  // Stops at the end of the data, so a range reaching past it gives a shorter text.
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
    // Index 11 is the first byte of the second frame, so its gap counts as between frames: 22
    // times give 20 gaps within and 1 between. This holds only if t starts at a frame's first
    // byte.
    if (i % kFrameBytes == 0)
      between.push_back(t[i] - t[i - 1]);
    else
      within.push_back(t[i] - t[i - 1]);
  }
}

// First byte of each frame of 11 to the first byte of the next.
std::vector<double> FramePeriods(const std::vector<double>& t) {
  std::vector<double> v;
  // 33 times give two periods, t[11] - t[0] and t[22] - t[11]; fewer than 12 give none.
  for (size_t i = kFrameBytes; i < t.size(); i += kFrameBytes)
    v.push_back(t[i] - t[i - kFrameBytes]);
  return v;
}

}  // namespace linebench
