/*
 * Gathers the run's figures in globals that the measurements append to, and prints the rows in the
 * order they were added, as one Markdown table with the notes after it.
 */
#include "linebench/report.h"

#include <cmath>
#include <cstdio>

#include "linebench/harness.h"

namespace linebench {

std::vector<Row> g_rows;
std::vector<std::string> g_notes;
std::vector<double> g_byte_gaps;  // within frames, every program
std::vector<double> g_frame_gaps_row, g_frame_gaps_upload;
std::vector<double> g_maxrss_tool, g_maxrss_editor;

// A missing value (NaN) or a limit of zero or less gives n/a instead of a division; 600 against
// 591.7 gives 1.014.
std::string Ratio(double measured, double limit) {
  if (std::isnan(measured) || limit <= 0) return "n/a";
  return Fmt("%.3f", measured / limit);
}

// The measured flag is tested first, so a comparison made on no samples does not show as a yes or
// a no.
std::string Met(bool ok, bool measured) {
  if (!measured) return "not measured";
  return ok ? "yes" : "**no**";
}

void AddRow(Row r) {
  g_rows.push_back(std::move(r));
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

}  // namespace linebench
