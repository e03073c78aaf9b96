// Text upload of 1016 bytes: 127 frames.
#include "linebench/harness.h"
#include "linebench/ideal.h"
#include "linebench/measurements.h"
#include "linebench/report.h"
#include "linebench/tool_series.h"

namespace linebench {

void MeasureUpload(const std::string& bin, int reps) {
  const int frames = 127;
  // The eleventh byte leaves during the pause, so a frame costs 83.3 + 30 = 113.3 ms, 127 times
  // over.
  const double floor_ms = frames * (10 * kByteMs + kUploadPauseMs);  // 14393.3
  // Here the pause waits for the whole frame, which adds one byte time to each: 127 × 8.33, about
  // 1058.3 ms more.
  const double issue_sum = frames * (kFrameMs + kUploadPauseMs);     // 15451.7
  std::string text;
  const std::string phrase = "Kursy walut - zapraszamy! ";
  while (text.size() < 1016) text += phrase;
  // 1016 is 127 × 8, so the last frame is full and no padding has to be expected.
  text.resize(1016);
  std::vector<uint8_t> expected;
  for (int b = 0; b < frames; ++b) {
    // The leading byte counts up from 128 and ends at 254 for b = 126, so it stays within a byte.
    // With two fixed bytes and eight of text a frame has 11 bytes, 1397 in all.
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
  // The worst run decides, not the median: a single one at 20 ms or more misses the goal.
  AddRow({"Text upload: CPU (user+system) of the whole run, ms", "20", Spread(c, "%.2f"),
          Ratio(c.median, 20), "< 20 ms", Met(c.max < 20.0)});
  AddRow({"Text upload, reference: CPU of the one-write sender, ms", "", Spread(ic, "%.2f"), "", "",
          ""});
  // Ideal runs can fail without failing the series, so ic may be empty; the test of ic.n then
  // turns the cell to not measured. Medians of 12 and 10 ms give 1.20, which is 0.923 of the
  // limit.
  AddRow({"Text upload: CPU ours ÷ reference (medians)", "1.3", Fmt("%.2f", c.median / ic.median),
          Ratio(c.median / ic.median, 1.3), "≤ 1.3", Met(c.median / ic.median <= 1.3, ic.n > 0)});
  const double block_period = 10 * kByteMs + kUploadPauseMs;
  // Periods are taken within each run and only then pooled, so the wait between two runs is not
  // counted; a run of 127 frames gives 126.
  std::vector<double> periods, ref_periods;
  for (const auto& r : s.tool) periods.insert(periods.end(), r.periods.begin(), r.periods.end());
  for (const auto& r : s.ideal)
    ref_periods.insert(ref_periods.end(), r.periods.begin(), r.periods.end());
  const Stats pu = StatsOf(periods), rpu = StatsOf(ref_periods);
  // Checked in both directions: a median of 112 ms misses the goal just as 115 ms does.
  AddRow({"Upload block period: first byte to the next frame's first byte, ms (" +
              std::to_string(pu.n) + " periods)",
          Fmt("%.1f", block_period), Spread(pu, "%.2f"), Ratio(pu.median, block_period),
          "within 1 ms of 113.3", Met(std::fabs(pu.median - block_period) <= 1.0, pu.n > 0)});
  AddRow({"Upload block period, reference: the one-write sender, ms", Fmt("%.1f", block_period),
          Spread(rpu, "%.2f"), Ratio(rpu.median, block_period), "", ""});
}

}  // namespace linebench
