// The command tool's runs on a line pty, each next to a run of the ideal sender.
#pragma once

#include <string>
#include <vector>

#include "linebench/harness.h"

namespace linebench {

struct ToolRun {
  std::string failure;  // empty when the run went through with the expected bytes
  double wall = 0, cpu = 0, span = 0, maxrss_mb = 0;
  double tail = 0;                      // first byte on the line to the program's end
  std::vector<double> within, between;  // byte gaps inside frames, frame-to-frame gaps
  std::vector<double> periods;          // first byte of a frame to the next frame's first byte
};

ToolRun RunTool(const std::string& exe, const std::vector<std::string>& args,
                const std::vector<uint8_t>& expected, const fs::path& dir, double timeout_ms);

// Runs the tool and the ideal sender in turn, reps times each, so that both see the same
// load on the machine. The tool's slave path is passed by RunTool through RATEBOARD_COM1;
// the ideal sender takes it from that variable too.
struct ToolSeries {
  std::string failure;
  std::vector<ToolRun> tool, ideal;
};

ToolSeries RunSeries(const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& ideal_args,
                     const std::vector<uint8_t>& expected, const fs::path& dir, int reps,
                     double timeout_ms);

template <typename F>
std::vector<double> Collect(const std::vector<ToolRun>& runs, F f) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(f(r));
  return v;
}

// The line's byte and frame gaps and the peak memory of the tool's runs, for the summary.
void RecordToolLine(const ToolSeries& s, std::vector<double>& frame_gaps);

}  // namespace linebench
