// The editor's start-up load on real files: "kursy.dat" of arbitrary bytes (any length,
// or missing) and a "kursy.txt" of 0..24 names, in a private temporary directory. After
// LoadTables every rate text is at most 7 characters, the table holds the file's first 384
// bytes (zero-filled, length bytes above 7 cut to 7) or the 7-blank defaults, and exactly
// the named rows went to the board, in ascending order, as their row frames.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "boardlink/line.h"
#include "check.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "editor/editor.h"
#include "editor/tables.h"
#include "editor_run.h"
#include "fixtures.h"
#include "owed_rows.h"
#include "platform/rates_file.h"

namespace {

using fuzz::InFolder;
using fuzz::RecordingLine;
using fuzz::WriteFile;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1200) return 0;
  const InFolder in_folder("dat");
  const bool dat_missing = data[0] & 0x80;
  const int lines = (data[0] & 0x7F) % 25;
  std::string txt;
  for (int i = 1; i <= lines; i++) txt += "Waluta " + std::to_string(i) + "\r\n";
  WriteFile(rb::kNamesFile, reinterpret_cast<const uint8_t*>(txt.data()), txt.size());
  ::unlink(rb::kRatesFile);
  if (!dat_missing) WriteFile(rb::kRatesFile, data + 1, size - 1);

  static RecordingLine line;
  static rb::FakeClock clock;
  static rb::ScriptedKeys keys;
  static rb::ScreenConsole console(keys, nullptr);
  line.sent.clear();
  const fuzz::EditorRun run(line, clock, console);
  rb::ComPort = 0;
  rb::EditorState state;
  try {
    rb::LoadTables(state);
    rb::SendOwedRows(state);  // the start-up refresh of the rows LoadTables left owed
  } catch (const rb::ProgramExit& e) {
    FUZZ_CHECK(false, "LoadTables stopped the program with status %d: %s %s", e.status,
               e.stdout_text.c_str(), e.stderr_text.c_str());
  }

  std::vector<uint8_t> frames;
  for (int r = 1; r <= 24; r++) {
    const rb::RateRow& row = state.rates[r];
    FUZZ_CHECK(row.buy.length <= 7 && row.sell.length <= 7, "row %d lengths %u %u", r,
               row.buy.length, row.sell.length);
    for (int half = 0; half < 2; half++) {
      const rb::RateText& slot = half ? row.sell : row.buy;
      const size_t off = static_cast<size_t>(16 * (r - 1) + 8 * half);
      if (dat_missing) {
        FUZZ_CHECK(slot.length == 7 && std::memcmp(slot.chars.data(), "       ", 7) == 0,
                   "row %d default is not seven blanks", r);
        continue;
      }
      uint8_t want[8] = {0};
      for (size_t i = 0; i < 8; i++) want[i] = off + i < size - 1 ? data[1 + off + i] : 0;
      if (want[0] > 7) want[0] = 7;
      FUZZ_CHECK(slot.length == want[0], "row %d half %d length %u, expected %u", r, half,
                 slot.length, want[0]);
      FUZZ_CHECK(std::memcmp(slot.chars.data(), want + 1, 7) == 0, "row %d half %d bytes", r, half);
    }
    if (!dat_missing && state.names[r].length > 0) {
      const rb::BoardFrame f =
          rb::RowFrameOf(static_cast<uint8_t>(r), row.buy.Text(), row.sell.Text());
      frames.insert(frames.end(), f.begin(), f.end());
    }
  }
  FUZZ_CHECK(line.sent == frames, "start-up sent %zu bytes, expected %zu", line.sent.size(),
             frames.size());
  return 0;
}
