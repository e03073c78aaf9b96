// Peak memory of the programs and the byte gaps on the line, over every run.
#include "linebench/harness.h"
#include "linebench/ideal.h"
#include "linebench/measurements.h"
#include "linebench/report.h"
#include "linebench/tool_series.h"

namespace linebench {

void MeasureMemoryAndLine() {
  auto mem = [](const char* what, const std::vector<double>& v) {
    const Stats s = StatsOf(v);
    AddRow({std::string("Peak resident size of ") + what + " (ru_maxrss), MB", "8",
            Spread(s, "%.2f"), Ratio(s.max, 8), "< 8 MB", Met(s.max<8.0, s.n> 0)});
  };
  mem("`boardcmd`", g_maxrss_tool);
  mem("`rateedit1`", g_maxrss_editor);
  const Stats g = StatsOf(g_byte_gaps);
  AddRow({"Line timing: gap between bytes inside a frame on the pty, ms (" + std::to_string(g.n) +
              " gaps; byte by byte: 8.33, one write: 0)",
          "", Spread(g, "%.2f"), "", "", ""});
  // The frame-to-frame pace is in the period rows above: a sender that writes a frame at
  // once has no gaps inside it and 300 + 83.3 ms (30 + 83.3) after its eleventh byte.
}

}  // namespace linebench
