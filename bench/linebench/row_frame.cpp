// Row frame: boardcmd 0 1 1.23 4.56.
#include "linebench/harness.h"
#include "linebench/ideal.h"
#include "linebench/measurements.h"
#include "linebench/report.h"
#include "linebench/tool_series.h"

namespace linebench {

// RunSeries times the tool and the one-write sender in turn; each kind of time is then reduced to
// its own Stats and row. A failed tool run leaves a single row with the reason and none of the
// figures.
void MeasureRowFrame(const std::string& bin, int reps) {
  // Ten byte times until the eleventh byte is handed over, then the two pauses run
  // (the eleventh byte leaves during the first of them).
  const double floor_ms = 10 * kByteMs + kRowPauseMs + kRowCommandWaitMs;  // 583.3
  // One byte time, about 8.3 ms, above the floor, because here the whole frame is counted before
  // the pauses start.
  const double goal_ref = kFrameMs + kRowPauseMs + kRowCommandWaitMs;      // 591.7
  // RunTool compares the line with these eleven bytes, so a run that sent anything else gives no
  // times.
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
  // Called for the byte gaps and peak memory it adds to the globals; the gaps between frames are
  // dropped, as one frame has none.
  std::vector<double> unused;
  RecordToolLine(s, unused);
  const Stats w = StatsOf(Collect(s.tool, [](const ToolRun& r) { return r.wall; }));
  const Stats iw = StatsOf(Collect(s.ideal, [](const ToolRun& r) { return r.wall; }));
  const Stats span = StatsOf(Collect(s.tool, [](const ToolRun& r) { return r.span; }));
  const Stats tail = StatsOf(Collect(s.tool, [](const ToolRun& r) { return r.tail; }));
  const Stats cpu = StatsOf(Collect(s.tool, [](const ToolRun& r) { return r.cpu; }));
  const std::string runs = " (" + std::to_string(s.tool.size()) + " runs)";
  // The median passes up to 591.7 + 5 = 596.7; a faster one passes too.
  AddRow({"Row frame `boardcmd 0 1 1.23 4.56`, wall ms" + runs,
          Fmt("%.1f", goal_ref) + " (floor " + Fmt("%.1f", floor_ms) + ")", Spread(w),
          Ratio(w.median, goal_ref), "within 5 ms of 591.7", Met(w.median <= goal_ref + 5.0)});
  AddRow({"Row frame, reference: the one-write sender in the same run, wall ms" + runs,
          Fmt("%.1f", floor_ms), Spread(iw), Ratio(iw.median, floor_ms), "", ""});
  AddRow({"Row frame: first to eleventh byte on the pty, ms (byte by byte: 83.3; one write: 0)", "",
          Spread(span), "", "", ""});
  // Timed from the first byte received, so the program's start-up is left out and the floor is the
  // measure.
  AddRow({"Row frame: first byte on the line to the program's end, ms", Fmt("%.1f", floor_ms),
          Spread(tail), Ratio(tail.median, floor_ms), "", ""});
  AddRow(
      {"Row frame: CPU (user+system) of the whole run, ms", "", Spread(cpu, "%.2f"), "", "", ""});
}

}  // namespace linebench
