// The board behind a serial server, beside a local line in the same run: Debian's ser2net on
// loopback, its serial side the line pty, reached raw (socket://) and over RFC 2217
// (rfc2217://). For each way, in turn within every repetition: the editor's start-up refresh
// of 24 rows (row period, CPU while the frames go out) and boardcmd's upload of 1016 bytes
// (block period, whole upload, CPU).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#include "linebench/harness.h"
#include "linebench/measurements.h"
#include "linebench/report.h"

namespace linebench {

namespace {

// The samples of one way, pooled over the repetitions: a refresh adds 23 row periods and an upload
// 126 block periods, while the other three vectors get one value a run.
struct Figures {
  std::vector<double> row_periods, refresh_cpu, block_periods, upload_wall, upload_cpu;
};

// Binds to port 0, so the kernel picks a free port that getsockname reads back. The socket is
// closed before the number is returned because ser2net has to bind the port itself.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Listening(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// ser2net with a raw and an RFC 2217 port on the line pty; 0 when it could not be started.
pid_t StartSer2net(const fs::path& dir, const LinePty& line, uint16_t raw, uint16_t rfc) {
  const std::string exe = access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "";
  if (exe.empty()) return 0;
  const fs::path conf = dir / "ser2net.yaml";
  WriteFile(conf,
            "%YAML 1.1\n---\nconnection: &raw\n  accepter: tcp,127.0.0.1," + std::to_string(raw) +
                "\n  connector: serialdev," + line.path +
                ",1200n81,local\nconnection: &rfc\n  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                std::to_string(rfc) + "\n  connector: serialdev," + line.path + ",9600e71,local\n");
  std::vector<std::string> args = {exe,           "-n", "-c",
                                   conf.string(), "-P", (dir / "ser2net.pid").string()};
  auto argv = CStrings(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = (dir / "ser2net.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added: descriptor 1 must already be the log when it is
  // copied to 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  auto envp = CStrings(env);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 0;
  // Up to 500 rounds of 10 ms, about 5 s, until both ports answer. The pid is returned even when
  // they do not, so the caller probes again.
  for (int i = 0; i < 500 && !(Listening(raw) && Listening(rfc)); ++i) usleep(10000);
  usleep(200000);  // it sets up its signals after it listens
  return pid;
}

// Asks with SIGTERM, polls for about 5 s, then kills; either way waitpid collects the child, so no
// zombie stays. A pid of 0 must be turned away here, since kill would then signal the bench's own
// process group.
void StopSer2net(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// Drains what an earlier run (or ser2net's own opening) left on the line.
void Settle(const LinePty& line) {
  uint8_t buf[4096];
  usleep(100000);
  // Ends only because the master is non-blocking: MeasureSerialServers sets that, and without it
  // the read would wait on an empty line.
  while (read(line.master, buf, sizeof buf) > 0) {
  }
}

// Starts the editor on prepared files and watches its first 24 frames. Returns an empty string on
// success; on failure it returns the reason and adds nothing to f.
std::string Refresh(const std::string& bin, const LinePty& line, Figures& f) {
  const size_t want = 24 * kFrameBytes;
  const fs::path dir = MakeTempDir();
  WriteFile(dir / "kursy.txt", NamesFile());
  WriteFile(dir / "kursy.dat", RatesFile());
  auto run = SpawnEditor(bin + "/rateedit1", line, dir);
  std::optional<double> cpu_first, cpu_last;
  run->PumpUntil(
      [&] {
        // The first reading is taken once a byte has arrived and the second once all 264 (24 × 11)
        // are in, so the difference leaves out the editor's start-up.
        if (!cpu_first && !run->line_bytes().empty()) cpu_first = ProcessCpuMs(run->pid());
        if (run->line_bytes().size() >= want) {
          cpu_last = ProcessCpuMs(run->pid());
          return true;
        }
        return run->exited();
      },
      30000);
  std::string failure;
  if (run->line_bytes().size() < want || !cpu_first || !cpu_last) {
    failure =
        "refresh: " + std::to_string(run->line_bytes().size()) + " bytes (" + ExitText(*run) + ")";
  } else {
    const auto& t = run->line_times();
    // Cut to the 264 bytes wanted, so that anything sent after the refresh adds no period.
    const auto p =
        FramePeriods(std::vector<double>(t.begin(), t.begin() + static_cast<long>(want)));
    f.row_periods.insert(f.row_periods.end(), p.begin(), p.end());
    f.refresh_cpu.push_back(*cpu_last - *cpu_first);
  }
  // Runs after a failure too: the editor gets F10 once its terminal has gone quiet and is stopped
  // if it has not ended 5 s later, so none is left for the next run.
  run->PumpUntilTermQuiet(0, 300, 5000);
  run->WriteTerm("\x1b[21~");  // F10
  if (!run->PumpUntilExit(5000)) run->Stop();
  run.reset();
  fs::remove_all(dir);
  return failure;
}

// As in Refresh, samples are added only when the run passes: exit 0 and exactly the number of
// bytes wanted.
std::string Upload(const std::string& bin, const LinePty& line, const std::string& file,
                   size_t want, Figures& f) {
  const fs::path dir = MakeTempDir();
  auto run = SpawnTool(bin + "/boardcmd", {"0", "128", file}, line, dir);
  std::string failure;
  if (!run->PumpUntilExit(40000)) {
    run->Stop();
    failure = "upload did not end within 40 s";
  } else {
    // The condition is never true, so this pumps for the full 20 ms and collects bytes that may
    // still be on their way after the tool has ended.
    run->PumpUntil([] { return false; }, 20);
    if (ExitText(*run) != "exit 0" || run->line_bytes().size() != want) {
      failure =
          "upload: " + ExitText(*run) + ", " + std::to_string(run->line_bytes().size()) + " bytes";
    } else {
      const auto p = FramePeriods(run->line_times());
      f.block_periods.insert(f.block_periods.end(), p.begin(), p.end());
      f.upload_wall.push_back(run->exit_time() - run->started());
      f.upload_cpu.push_back(RusageCpuMs(run->usage()));
    }
  }
  run.reset();
  fs::remove_all(dir);
  return failure;
}

}  // namespace

// Refresh and Upload run on one line pty for all three ways, with the local one as the measure for
// the others. A missing ser2net leaves only a note; a failed run leaves one failed row and no
// figures.
void MeasureSerialServers(const std::string& bin, int reps) {
  const fs::path dir = MakeTempDir();
  LinePty line = OpenLinePty();
  fcntl(line.master, F_SETFL, fcntl(line.master, F_GETFL) | O_NONBLOCK);
  const uint16_t raw = FreePort(), rfc = FreePort();
  const pid_t s2n = StartSer2net(dir, line, raw, rfc);
  if (s2n <= 0 || !Listening(raw)) {
    g_notes.push_back(
        "serial servers not measured: ser2net (Debian's package) could not be started");
    StopSer2net(s2n);
    CloseLinePty(line);
    fs::remove_all(dir);
    return;
  }
  std::string text;
  while (text.size() < 1016) text += "Kursy walut - zapraszamy! ";
  text.resize(1016);
  const std::string file = (dir / "message.txt").string();
  WriteFile(file, text);
  // This and g_port_name are globals that outlive the function, so both are cleared after the
  // loop, or the next measurement would inherit them.
  g_extra_env = {"RATEBOARD_LOCK_DIR=" + dir.string()};
  const std::vector<std::pair<std::string, std::string>> ways = {
      {"local pty", ""},
      {"socket:// (ser2net, raw)", "socket://127.0.0.1:" + std::to_string(raw)},
      {"rfc2217:// (ser2net, RFC 2217)", "rfc2217://127.0.0.1:" + std::to_string(rfc)}};
  std::map<std::string, Figures> figures;
  std::string failure;
  // The ways take turns within each repetition, so a change in the machine's load falls on all of
  // them alike. The first failure leaves the inner loop by break and the outer one by its
  // condition.
  for (int i = 0; i < reps && failure.empty(); ++i) {
    for (const auto& [name, url] : ways) {
      g_port_name = url;
      Settle(line);
      failure = Refresh(bin, line, figures[name]);
      if (failure.empty()) {
        Settle(line);
        failure = Upload(bin, line, file, 127 * kFrameBytes, figures[name]);
      }
      if (!failure.empty()) {
        failure = name + ": " + failure;
        break;
      }
    }
  }
  // Clean-up comes before the look at failure, so both outcomes pass through it.
  g_port_name.clear();
  g_extra_env.clear();
  StopSer2net(s2n);
  CloseLinePty(line);
  fs::remove_all(dir);
  if (!failure.empty()) {
    AddRow({"Serial servers", "", "failed: " + failure, "n/a", "", Met(false, false)});
    return;
  }
  // The local line must stay first in ways: it is the base here, and the loop below starts at 1.
  const Figures& local = figures[ways[0].first];
  const Stats lr = StatsOf(local.row_periods), lb = StatsOf(local.block_periods),
              lc = StatsOf(local.refresh_cpu), lw = StatsOf(local.upload_wall),
              luc = StatsOf(local.upload_cpu);
  const std::string runs = " (" + std::to_string(reps) + " runs each, in turn)";
  AddRow(
      {"Local pty: row period in the refresh, ms" + runs, "383.3", Spread(lr, "%.2f"), "", "", ""});
  AddRow({"Local pty: upload block period, ms", "113.3", Spread(lb, "%.2f"), "", "", ""});
  AddRow({"Local pty: whole upload of 1016 bytes, wall ms", "14393.3", Spread(lw), "", "", ""});
  AddRow({"Local pty: refresh CPU while the 24 frames go out, ms", "", Spread(lc, "%.2f"), "", "",
          ""});
  AddRow({"Local pty: upload CPU, ms", "", Spread(luc, "%.2f"), "", "", ""});
  for (size_t w = 1; w < ways.size(); ++w) {
    const std::string& name = ways[w].first;
    const Figures& f = figures[name];
    const Stats r = StatsOf(f.row_periods), b = StatsOf(f.block_periods),
                c = StatsOf(f.refresh_cpu), wall = StatsOf(f.upload_wall),
                uc = StatsOf(f.upload_cpu);
    // Medians are compared in either direction: 384.5 against a local 383.3 shows +1.20 ms and
    // misses the goal.
    AddRow({name + ": row period in the refresh, ms", Fmt("%.2f", lr.median) + " (local)",
            Spread(r, "%.2f"), Fmt("%+.2f ms", r.median - lr.median), "within 1 ms of local",
            Met(std::fabs(r.median - lr.median) <= 1.0, r.n > 0)});
    AddRow({name + ": upload block period, ms", Fmt("%.2f", lb.median) + " (local)",
            Spread(b, "%.2f"), Fmt("%+.2f ms", b.median - lb.median), "within 1 ms of local",
            Met(std::fabs(b.median - lb.median) <= 1.0, b.n > 0)});
    AddRow({name + ": whole upload of 1016 bytes, wall ms", Fmt("%.1f", lw.median) + " (local)",
            Spread(wall), Fmt("%+.1f ms", wall.median - lw.median), "", ""});
    // Held to a factor, not a distance: a local median of 4 ms allows up to 6.
    AddRow({name + ": refresh CPU while the 24 frames go out, ms",
            Fmt("%.2f", lc.median) + " (local)", Spread(c, "%.2f"),
            Fmt("%.2f ×", c.median / lc.median), "≤ 1.5 × local",
            Met(c.median <= 1.5 * lc.median, c.n > 0)});
    AddRow({name + ": upload CPU, ms", Fmt("%.2f", luc.median) + " (local)", Spread(uc, "%.2f"),
            Fmt("%.2f ×", uc.median / luc.median), "", ""});
  }
}

}  // namespace linebench
