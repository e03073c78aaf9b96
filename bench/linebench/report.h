// The report linebench prints: one row per figure beside its limit, notes from the run,
// and the figures several measurements add to (byte gaps, memory).
#pragma once

#include <string>
#include <vector>

namespace linebench {

struct Row {
  std::string figure, limit, measured, ratio, goal, met;
};

extern std::vector<Row> g_rows;
extern std::vector<std::string> g_notes;
extern std::vector<double> g_byte_gaps;  // within frames, every program
extern std::vector<double> g_frame_gaps_row, g_frame_gaps_upload;
extern std::vector<double> g_maxrss_tool, g_maxrss_editor;

std::string Ratio(double measured, double limit);
std::string Met(bool ok, bool measured = true);
void AddRow(Row r);
// The table of every row added, then the notes, in Markdown on standard output.
void PrintReport();

}  // namespace linebench
