// The editor's terminal: bytes per screen update and key latency.
#include "linebench/harness.h"
#include "linebench/ideal.h"
#include "linebench/measurements.h"
#include "linebench/report.h"
#include "linebench/tool_series.h"

namespace linebench {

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

}  // namespace linebench
