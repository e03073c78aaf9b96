/*
 * Runs a program on a fresh line pty, checks that it ended well and sent exactly the expected
 * bytes, and turns the arrival and exit times into one record. RunSeries alternates the tool with
 * the ideal sender and stops at the tool's first failure; RecordToolLine then adds the tool's gaps
 * and memory to the report's globals. A record or series with a failure set must not be read for
 * its figures, so callers check that first.
 */
#include "linebench/tool_series.h"

#include "linebench/ideal.h"
#include "linebench/report.h"

namespace linebench {

ToolRun RunTool(const std::string& exe, const std::vector<std::string>& args,
                const std::vector<uint8_t>& expected, const fs::path& dir, double timeout_ms) {
  ToolRun result;
  LinePty line = OpenLinePty();
  auto run = SpawnTool(exe, args, line, dir);
  if (!run->PumpUntilExit(timeout_ms)) {
    result.failure = fs::path(exe).filename().string() + " did not end within " +
                     Fmt("%.0f", timeout_ms / 1000) + " s";
    run->Stop();
  } else {
    run->PumpUntil([] { return false; }, 5);  // bytes still in the pty
    if (ExitText(*run) != "exit 0" || run->line_bytes() != expected) {
      std::ifstream out(dir / "tool.out");
      std::string text((std::istreambuf_iterator<char>(out)), {});
      // Control characters, line ends among them, become blanks, because this text ends up in a
      // single row of the report's table.
      for (char& c : text)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
      result.failure = ExitText(*run) + ", " + std::to_string(run->line_bytes().size()) +
                       " bytes (expected " + std::to_string(expected.size()) + ") [" +
                       Hex(run->line_bytes(), 0, 22) + "], output: " + text.substr(0, 300);
    } else {
      const auto& t = run->line_times();
      result.wall = run->exit_time() - run->started();
      result.cpu = RusageCpuMs(run->usage());
      // The bytes equal expected here, so t has a first and a last entry as long as the caller
      // expects at least one byte.
      result.span = t.back() - t.front();
      result.tail = run->exit_time() - t.front();
      // Linux gives ru_maxrss in KiB, so 5120 becomes 5.0.
      result.maxrss_mb = static_cast<double>(run->usage().ru_maxrss) / 1024.0;
      FrameGaps(t, result.within, result.between);
      result.periods = FramePeriods(t);
    }
  }
  run.reset();
  CloseLinePty(line);
  return result;
}

ToolSeries RunSeries(const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& ideal_args,
                     const std::vector<uint8_t>& expected, const fs::path& dir, int reps,
                     double timeout_ms) {
  ToolSeries s;
  for (int i = 0; i < reps && s.failure.empty(); ++i) {
    ToolRun t = RunTool(exe, args, expected, dir, timeout_ms);
    if (!t.failure.empty()) {
      s.failure = t.failure;
      break;
    }
    s.tool.push_back(std::move(t));
    ToolRun r = RunTool(g_self, ideal_args, expected, dir, timeout_ms);
    // A failed ideal run only leaves a note and the series goes on, so ideal can be shorter than
    // tool, or empty; a failed tool run ends the series.
    if (r.failure.empty())
      s.ideal.push_back(std::move(r));
    else
      g_notes.push_back("ideal sender failed: " + r.failure);
  }
  return s;
}

void RecordToolLine(const ToolSeries& s, std::vector<double>& frame_gaps) {
  for (const auto& r : s.tool) {
    g_byte_gaps.insert(g_byte_gaps.end(), r.within.begin(), r.within.end());
    frame_gaps.insert(frame_gaps.end(), r.between.begin(), r.between.end());
    g_maxrss_tool.push_back(r.maxrss_mb);
  }
}

}  // namespace linebench
