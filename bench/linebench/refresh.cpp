// Start-up refresh of 24 named rows.
#include "linebench/harness.h"
#include "linebench/ideal.h"
#include "linebench/measurements.h"
#include "linebench/report.h"
#include "linebench/tool_series.h"

namespace linebench {

namespace {

// Pumps a run until `want` line bytes have come (or it ends), noting its CPU at the first
// frame byte and at the last one wanted. False when the time ran out.
bool PumpFramesTimingCpu(Run& run, size_t want, std::optional<double>& cpu_first,
                         std::optional<double>& cpu_last) {
  // The condition is checked before each poll, so CPU is sampled just after the bytes that trigger
  // it were read. An exit also makes the result true, which is why callers check the byte count as
  // well.
  return run.PumpUntil(
      [&] {
        // Sampled once, at the first byte seen, so that start-up work stays out of the difference
        // between the two readings.
        if (!cpu_first && !run.line_bytes().empty()) cpu_first = ProcessCpuMs(run.pid());
        if (run.line_bytes().size() >= want) {
          cpu_last = ProcessCpuMs(run.pid());
          return true;
        }
        return run.exited();
      },
      30000);
}

}  // namespace

// The reference sender's 24 row frames, in turn with each editor run: its CPU from the first
// frame byte to the last, as for the editor, and its frame periods.
void RefreshReference(size_t want, std::vector<double>& periods, std::vector<double>& cpu) {
  // Needs g_self to be set, since the sender is this same program started again. A run that falls
  // short leaves a note and adds no samples, and the editor's series goes on.
  LinePty line = OpenLinePty();
  const fs::path dir = MakeTempDir();
  auto run = SpawnTool(g_self, {"--ideal", "refresh"}, line, dir);
  std::optional<double> cpu_first, cpu_last;
  PumpFramesTimingCpu(*run, want, cpu_first, cpu_last);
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
  // The sender still sleeps through its last pause after the last byte, up to 383.3 ms, so it gets
  // time to end by itself before Stop() signals it.
  run->PumpUntilExit(2000);
  run->Stop();
  // Destroying the Run kills and reaps a program that is still alive, so this comes before its
  // line is closed and its directory removed.
  run.reset();
  CloseLinePty(line);
  fs::remove_all(dir);
}

// Runs the editor and the reference sender in turn, collects samples from each pair, and turns
// them into report rows at the end. The first failure ends the series, and a single failed row
// then replaces all the others.
void MeasureRefresh(const std::string& bin, int reps) {
  const std::string exe = bin + "/rateedit1";
  const int rows = 24;
  // Each row: ten byte times to hand over its eleven bytes, then the 300 ms pause.
  const double limit_done = rows * (10 * kByteMs + kRowPauseMs);          // 9200
  // The 24th frame starts after 23 full periods: 23 × 383.3 = 8816.7 ms.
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
    // 24 rows of 11 bytes make 264 bytes.
    const size_t want = static_cast<size_t>(rows * kFrameBytes);
    const bool all = PumpFramesTimingCpu(*run, want, cpu_first, cpu_last);
    if (!all || run->line_bytes().size() < want) {
      failure = "only " + std::to_string(run->line_bytes().size()) + " of " + std::to_string(want) +
                " bytes arrived (" + ExitText(*run) + ")";
      run->Stop();
    } else {
      // A copy, because the pumping below may append more arrival times to the run's own vector.
      const std::vector<double> t = run->line_times();
      // Index 264 - 11 = 253, counted from zero.
      const double t_last = t[want - static_cast<size_t>(kFrameBytes)];  // the 24th frame's start
      // The first screen output well into the 24th frame's pause is the template: the refresh
      // is over (output at the pause's start only shows what the screen already holds).
      std::optional<double> t_done, cpu_done;
      run->PumpUntil(
          [&] {
            // The threshold lies 83.3 + 150 = 233.3 ms after the 24th frame's start, while its
            // pause lasts until 383.3 ms.
            t_done = run->FirstTermChunkAfter(t_last + 10 * kByteMs + kRowPauseMs / 2);
            // CPU is read inside the condition, as soon as the chunk is noticed, so that later
            // work of the editor is not counted.
            if (t_done) cpu_done = ProcessCpuMs(run->pid());
            return t_done.has_value() || run->exited();
          },
          3000);
      // F10 is sent only after the terminal has been silent for 300 ms, or after 5 s at most, so
      // that the key does not cut into the drawing.
      run->PumpUntilTermQuiet(0, 300, 5000);
      run->WriteTerm("\x1b[21~");  // F10
      if (!run->PumpUntilExit(5000)) {
        failure = "rateedit1 did not end after F10";
        run->Stop();
      }
      // Frame r starts at byte r × 11 and must carry r as its address: byte 22, for example, holds
      // 2. A mismatch only adds a note; the timings are still used.
      bool order_ok = true;
      for (int r = 0; r < rows; ++r)
        if (run->line_bytes()[static_cast<size_t>(r * kFrameBytes)] != r) order_ok = false;
      if (!order_ok) g_notes.push_back("refresh: address bytes not 0..23 in order");
      first_byte.push_back(t.front() - run->started());
      arrive.push_back(t_last - run->started());
      // The screen time and the CPU readings may be missing from a run, so these series can hold
      // fewer samples than there were runs.
      if (t_done) done.push_back(*t_done - run->started());
      if (cpu_first && cpu_last) cpu_frames.push_back(*cpu_last - *cpu_first);
      if (cpu_done) cpu_to_screen.push_back(*cpu_done);
      // Resource usage is filled in when the process is reaped, so it is taken only from a run
      // that has ended. On Linux ru_maxrss is in KiB, and dividing by 1024 gives the MB that the
      // memory row reports.
      if (run->exited()) {
        cpu_total.push_back(RusageCpuMs(run->usage()));
        g_maxrss_editor.push_back(static_cast<double>(run->usage().ru_maxrss) / 1024.0);
      }
      std::vector<double> within, between;
      FrameGaps(std::vector<double>(t.begin(), t.begin() + static_cast<long>(want)), within,
                between);
      // These gaps go into a list shared across measurements, which MeasureMemoryAndLine
      // summarises; it therefore has to run after this function.
      g_byte_gaps.insert(g_byte_gaps.end(), within.begin(), within.end());
      g_frame_gaps_row.insert(g_frame_gaps_row.end(), between.begin(), between.end());
      const std::vector<double> p =
          FramePeriods(std::vector<double>(t.begin(), t.begin() + static_cast<long>(want)));
      periods.insert(periods.end(), p.begin(), p.end());
    }
    run.reset();
    CloseLinePty(line);
    fs::remove_all(dir);
    // Taking the reference right after each editor run exposes both to much the same machine load.
    // It is skipped once a run has failed.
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
  // The CPU limits are judged by the largest sample, so one run of 10 ms or more misses this one,
  // and an empty series cannot meet it.
  const Stats cf = StatsOf(cpu_frames);
  const Stats rcf = StatsOf(ref_cpu_frames);
  AddRow({"Start-up refresh: CPU while the 24 frames go out, ms", "10 (busy polling: ~9200)",
          Spread(cf, "%.2f"), Ratio(cf.median, 10), "< 10 ms", Met(cf.max<10.0, cf.n> 0)});
  AddRow({"Start-up refresh, reference: CPU of the one-write sender for the same 24 frames, ms", "",
          Spread(rcf, "%.2f"), "", "", ""});
  AddRow({"Start-up refresh: CPU ours ÷ reference (medians)", "",
          Fmt("%.2f", cf.median / rcf.median), "", "", ""});
  // The period is judged by its median instead, so a few late wake-ups do not decide the result.
  // Each run gives 23 periods for its 24 frames, so three runs give 69.
  const double row_period = 10 * kByteMs + kRowPauseMs;
  const Stats pr = StatsOf(periods), rpr = StatsOf(ref_periods);
  AddRow({"Row frame period in the refresh: first byte to the next frame's first byte, ms (" +
              std::to_string(pr.n) + " periods)",
          Fmt("%.1f", row_period), Spread(pr, "%.2f"), Ratio(pr.median, row_period),
          "within 1 ms of 383.3", Met(std::fabs(pr.median - row_period) <= 1.0, pr.n > 0)});
  AddRow({"Row frame period, reference: the one-write sender, ms", Fmt("%.1f", row_period),
          Spread(rpr, "%.2f"), Ratio(rpr.median, row_period), "", ""});
  // These samples are single readings of the process's CPU, not differences, so everything since
  // its start is included.
  const Stats cs = StatsOf(cpu_to_screen);
  AddRow({"Start-up refresh: CPU from exec to the template drawn (start-up included), ms", "20",
          Spread(cs, "%.2f"), Ratio(cs.median, 20), "< 20 ms", Met(cs.max<20.0, cs.n> 0)});
  AddRow({"Editor run with refresh, CPU of the whole run to F10 (wait4), ms", "",
          Spread(StatsOf(cpu_total), "%.2f"), "", "", ""});
}

}  // namespace linebench
