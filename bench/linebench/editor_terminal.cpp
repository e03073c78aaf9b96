// The editor's terminal: bytes per screen update and key latency.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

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

// Returns an empty string on success and the reason otherwise, so callers test why.empty().
// Figures are appended to out key by key, which means a failure at key 5 leaves four entries in
// each vector. csi is the prefix the arrow letters are joined to.
std::string CursorKeys(Run& run, int keys, const std::string& csi, KeyFigures& out) {
  const std::string right = csi + "C", left = csi + "D", up = csi + "A", down = csi + "B";
  // Four right, three down, four left, three up: after 14 keys the moves cancel out, so a run of
  // any length stays within the same small block of cells.
  const std::vector<std::string> pattern{right, right, right, right, down, down, down,
                                         left,  left,  left,  left,  up,   up,   up};
  for (int k = 0; k < keys; ++k) {
    // Taken before the write, so that bytes above n0 belong to this key; the clock is also read
    // first, which puts the cost of the write itself into the latency.
    const size_t n0 = run.term_bytes();
    const double tw = NowMs();
    run.WriteTerm(pattern[static_cast<size_t>(k) % pattern.size()]);
    double t_first = 0;
    if (!run.PumpUntil(
            [&] {
              // The time of the first byte has to be saved here, because last_term_time() moves on
              // with later output and is read again below for the last byte.
              if (run.term_bytes() > n0) {
                t_first = run.last_term_time();
                return true;
              }
              // Exit also ends the wait, so that a dead program does not cost the full 2 s; the
              // second exited() test after the wait turns that case into a failure.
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
        // The cast keeps bytes from 0x80 up from counting as negative, so UTF-8 text is shown as
        // it is, while ESC becomes the four characters \x1b.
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

// Drives one editor through first screen, cursor moves, one cell edit and F10, reading the
// counters between the steps so that each difference covers one step. The order matters: a step
// moved elsewhere would add its bytes to another figure. The ideal echo runs last and gets the
// same keys.
void MeasureEditorTerminal(const std::string& bin, int keys) {
  const std::string exe = bin + "/rateedit1";
  LinePty line = OpenLinePty();
  const fs::path dir = MakeTempDir();
  WriteFile(dir / "kursy.txt", NamesFile());  // no kursy.dat: no refresh, default rates
  auto run = SpawnEditor(exe, line, dir);
  // Every early exit before the edit goes through here, so one failed row is reported and nothing
  // is left behind. The Run goes before the line is closed because it was built with line.master.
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
  // Counted to the last byte drawn, so the 300 ms of silence that ended the wait is not part of
  // the figure.
  const double t_screen = run->last_term_time() - run->started();
  // Arrow keys as the terminal sends them in the keypad mode the program asked for.
  const bool app_mode = run->term_out().find("\x1b[?1h") != std::string::npos;
  // The right arrow is then ESC O C instead of ESC [ C.
  const std::string csi = app_mode ? "\x1bO" : "\x1b[";
  KeyFigures moves;
  if (const std::string why = CursorKeys(*run, keys, csi, moves); !why.empty()) return fail(why);
  const auto& lat_first = moves.first;
  const auto& lat_last = moves.last;
  const auto& bytes_per_move = moves.bytes;
  // One cell edited and committed: Enter, 4.15, Enter; the row goes to the board and the
  // cell is drawn again after the row pause.
  const size_t e0 = run->term_bytes();
  // Each key waits for 20 ms of silence before the next, so the keys are not handled as one burst.
  // The closing Enter is kept out of the loop because its time is needed.
  for (const char* key : {"\r", "4", ".", "1", "5"}) {
    const size_t n0 = run->term_bytes();
    run->WriteTerm(key);
    run->PumpUntilTermQuiet(n0, 20, 1000);
  }
  // Bytes already on the line before the commit; the row's frame therefore starts at index c0, and
  // line_times()[c0] is the time of its first byte.
  const size_t c0 = run->line_bytes().size();
  const double t_enter = NowMs();
  run->WriteTerm("\r");
  const bool frame_sent = run->PumpUntil(
      [&] { return run->line_bytes().size() >= c0 + kFrameBytes || run->exited(); }, 3000);
  // NAN stands for "no frame came" and is turned into that text when the row is added.
  double commit_to_frame = NAN;
  std::string frame_hex;
  // The wait also ends when the program exits, so the byte count has to be tested again before
  // indexing from c0.
  if (frame_sent && run->line_bytes().size() >= c0 + kFrameBytes) {
    commit_to_frame = run->line_times()[c0] - t_enter;
    frame_hex = Hex(run->line_bytes(), c0, kFrameBytes);
  }
  // Silence is counted from the later of the last output and Enter. With output at 1000 ms and
  // Enter at 1020 ms the wait ends at 1520 ms at the earliest; a redraw at 1300 ms moves that to
  // 1800 ms. Without the max, silence from before Enter would count too.
  run->PumpUntil([&] { return NowMs() - std::max(run->last_term_time(), t_enter) >= 500; }, 3000);
  const size_t edit_bytes = run->term_bytes() - e0;
  // The directory started without kursy.dat, and the test comes before F10, so a file found here
  // was written while the editor was still running. 384 is the size of the record RatesFile()
  // builds.
  const bool saved = fs::exists(dir / "kursy.dat") && fs::file_size(dir / "kursy.dat") == 384;
  run->WriteTerm("\x1b[21~");  // F10
  if (!run->PumpUntilExit(5000)) g_notes.push_back("rateedit1 did not end after F10");
  // On Linux ru_maxrss is in KiB, so the division gives MiB.
  if (run->exited())
    g_maxrss_editor.push_back(static_cast<double>(run->usage().ru_maxrss) / 1024.0);

  AddRow({"Editor: bytes to the terminal for the first full screen", "",
          std::to_string(first_screen) + " (drawn " + Fmt("%.0f", t_screen) + " ms after start)",
          "", "", ""});
  const Stats b = StatsOf(bytes_per_move);
  // The verdict rests on the largest move, while the ratio uses the median: a single move of 64
  // bytes or more fails the row.
  AddRow({"Editor: bytes to the terminal per cursor move (" + std::to_string(keys) + " moves)",
          "64", Spread(b, "%.0f"), Ratio(b.median, 64), "< 64 bytes", Met(b.max < 64)});
  AddRow({"Editor: bytes to the terminal for one edited and committed cell (Enter 4.15 Enter)", "",
          std::to_string(edit_bytes), "", "", ""});
  // The verdict uses p99, so with many keys a lone slow one shows in the maximum without failing
  // the row.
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
    // Stays in place if the echo never draws; otherwise the result of CursorKeys replaces it, and
    // one test covers both failures. A failed reference leaves a note and does not affect the
    // editor's rows.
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

namespace linebench {

namespace {

// The order must match the "p50 / p99 / max" in the titles of the rows that use it.
std::string LatencyText(const std::vector<double>& v) {
  return Fmt("%.3f", Percentile(v, 50)) + " / " + Fmt("%.3f", Percentile(v, 99)) + " / " +
         Fmt("%.3f", StatsOf(v).max);
}

}  // namespace

// Key latency while the line is busy: cursor keys during the start-up refresh (a frame's
// pause always running), while another program holds the line (the editor asks again every
// 20 ms), and during the catch-up of the owed rows once it lets go; beside the ideal echo.
void MeasureBusyKeyLatency(const std::string& bin, int keys) {
  const std::string exe = bin + "/rateedit1";
  // Samples are collected here and turned into rows after both editor runs, so a failure in either
  // run reports one failed row and no phase figures.
  std::vector<std::pair<std::string, std::vector<double>>> phases;
  // Set from the first editor's output and used again for the second editor and the echo, so the
  // first block has to run before them.
  std::string csi = "\x1b[";
  auto failed = [&](const std::string& why) {
    AddRow({"Editor: key latency while the line is busy", "", "failed: " + why, "n/a", "p99 < 2 ms",
            Met(false, false)});
  };
  {
    // The start-up refresh: twenty named rows, 7.7 s of frames and pauses.
    LinePty line = OpenLinePty();
    const fs::path dir = MakeTempDir();
    WriteFile(dir / "kursy.txt", NamesFile());
    WriteFile(dir / "kursy.dat", RatesFile());
    auto run = SpawnEditor(exe, line, dir);
    // One whole frame on the line shows that the refresh is under way before the first key is
    // timed.
    if (!run->PumpUntil([&] { return run->line_bytes().size() >= kFrameBytes; }, 5000)) {
      return failed("no refresh");
    }
    if (run->term_out().find("\x1b[?1h") != std::string::npos) csi = "\x1bO";
    KeyFigures f;
    if (const std::string why = CursorKeys(*run, keys, csi, f); !why.empty()) return failed(why);
    // Twenty frames of 11 bytes make 220 bytes. If that many are out by now, some keys may have
    // been timed on an idle line; the figures are kept and a note is added.
    if (run->line_bytes().size() >= 20 * kFrameBytes) g_notes.push_back("refresh ended early");
    phases.push_back({"the start-up refresh", f.first});
    run->WriteTerm("\x1b[21~\x1b[21~");
    run->PumpUntilExit(3000);
    run.reset();
    CloseLinePty(line);
    fs::remove_all(dir);
  }
  {
    // Another program holds the line from the start; it lets go after 6 s (the editor has
    // given up its hold after 5 s and owes the rows), and the catch-up follows.
    LinePty line = OpenLinePty();
    const int holder = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // An flock belongs to the open file description, so this separate open conflicts with a lock
    // taken through another open of the same path. It is taken before the editor is spawned, so
    // the line is held from the editor's first attempt.
    if (holder < 0 || flock(holder, LOCK_EX) != 0) return failed("cannot hold the line");
    const fs::path dir = MakeTempDir();
    WriteFile(dir / "kursy.txt", NamesFile());
    WriteFile(dir / "kursy.dat", RatesFile());
    const double t0 = NowMs();
    auto run = SpawnEditor(exe, line, dir);
    if (!run->PumpUntilTermQuiet(0, 300, 10000)) return failed("no first screen");
    KeyFigures held;
    if (const std::string why = CursorKeys(*run, keys, csi, held); !why.empty()) {
      return failed(why);
    }
    // Keys that ran past 5 s may have been timed after the editor gave up its hold, so the phase
    // is then left out of the report.
    if (NowMs() - t0 < 5000) phases.push_back({"another program holding the line", held.first});
    // Pumps through the rest of the 6 s; if the keys took longer than that, it returns at once.
    run->PumpUntil([&] { return NowMs() - t0 >= 6000; }, 7000);
    flock(holder, LOCK_UN);
    close(holder);
    // The first byte on the line marks the start of the catch-up, which works because nothing is
    // expected there while the lock is held.
    if (!run->PumpUntil([&] { return !run->line_bytes().empty(); }, 5000)) {
      return failed("no catch-up");
    }
    KeyFigures catch_up;
    if (const std::string why = CursorKeys(*run, keys, csi, catch_up); !why.empty()) {
      return failed(why);
    }
    if (run->line_bytes().size() >= 20 * kFrameBytes) g_notes.push_back("catch-up ended early");
    phases.push_back({"the catch-up of owed rows", catch_up.first});
    run->WriteTerm("\x1b[21~\x1b[21~");
    run->PumpUntilExit(3000);
    run.reset();
    CloseLinePty(line);
    fs::remove_all(dir);
  }
  for (const auto& [name, v] : phases) {
    AddRow({"Editor: key latency during " + name + ", first byte, ms (p50 / p99 / max, " +
                std::to_string(v.size()) + " keys)",
            "2", LatencyText(v), Ratio(Percentile(v, 99), 2), "p99 < 2 ms",
            Met(Percentile(v, 99) < 2.0)});
  }
  // The ideal echo in the same run, the same keys.
  LinePty ref_line = OpenLinePty();
  const fs::path dir = MakeTempDir();
  auto ref = SpawnEditor(g_self, ref_line, dir, {"--ideal", "echo"});
  KeyFigures echo;
  std::string why = "no start";
  if (ref->PumpUntilTermQuiet(0, 100, 5000)) why = CursorKeys(*ref, keys, csi, echo);
  if (why.empty()) {
    AddRow({"Key latency while the line is busy, reference: the ideal echo, ms (p50 / p99 / max)",
            "", LatencyText(echo.first), "", "", ""});
  }
  ref->WriteTerm("\x1b[21~");
  ref->PumpUntilExit(2000);
  ref.reset();
  CloseLinePty(ref_line);
  fs::remove_all(dir);
}

}  // namespace linebench
