// linebench: runs the real programs against pseudo-terminals and measures each figure beside
// the limit the serial line sets. One pty pair stands in for COM1 (its master is read with a
// timestamp per byte); for the editor a second pty is its controlling terminal, driven with
// key sequences while every byte it writes back is counted and timed. Wall times come from
// the monotonic clock, CPU and peak memory from wait4() and /proc/<pid>/schedstat.
// Prints a Markdown report on standard output.
//
//   linebench --bin DIR [--row-reps N] [--refresh-reps N] [--upload-reps N] [--keys N]
//             [--line-only] [--server-reps N] [--servers-only]
//   --line-only: the line's figures, not the editor's terminal; --server-reps: the runs of
//   each way in the serial-server series (ser2net on loopback beside the local pty);
//   --servers-only: that series alone.

#include <algorithm>

#include "linebench/harness.h"
#include "linebench/ideal.h"
#include "linebench/measurements.h"
#include "linebench/report.h"
#include "linebench/tool_series.h"

using namespace linebench;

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
  int server_reps = 3;
  bool only_servers = false;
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
    else if (a == "--server-reps")
      server_reps = std::stoi(next());
    else if (a == "--servers-only")
      only_servers = true;
    else {
      std::fprintf(stderr,
                   "usage: linebench --bin DIR [--row-reps N] [--refresh-reps N] "
                   "[--upload-reps N] [--keys N] [--line-only] [--server-reps N] "
                   "[--servers-only]\n");
      return 2;
    }
  }
  if (bin.empty()) bin = ".";
  bin = fs::absolute(bin).lexically_normal().string();  // the editor starts in a temp dir
  signal(SIGPIPE, SIG_IGN);
  auto have = [&](const char* name) { return access((bin + "/" + name).c_str(), X_OK) == 0; };
  if (only_servers) {
    MeasureSerialServers(bin, server_reps);
    PrintReport();
    return 0;
  }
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
      std::fprintf(stderr, "linebench: editor keys while the line is busy, %d keys a phase\n",
                   std::min(keys, 250));
      MeasureBusyKeyLatency(bin, std::min(keys, 250));
    }
  } else {
    g_notes.push_back("rateedit1 not found in " + bin + ": editor figures not measured");
  }
  if (have("boardcmd") && have("rateedit1")) {
    std::fprintf(stderr, "linebench: serial servers beside the local pty, %d runs\n", server_reps);
    MeasureSerialServers(bin, server_reps);
  }
  MeasureMemoryAndLine();
  PrintReport();
  return 0;
}
