// The editor's whole key loop on arbitrary keystrokes: start-up from real files in a
// private temporary folder, then the grid, the mark switch, the field line editor and every
// commit (row frame when the row is named, whole-file save). An independent model of the
// key loop and the field editor follows the same keys; afterwards the tables, the saved
// "kursy.dat" and the row frames sent must be what the model says, every rate text at most
// 7 characters. The keys run out with the break (status 255), as a scripted session does.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "boardlink/line.h"
#include "check.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/keys.h"
#include "console/process.h"
#include "editor/editor.h"
#include "editor/tables.h"
#include "editor_run.h"
#include "fixtures.h"
#include "owed_rows.h"
#include "platform/rates_file.h"

namespace {

using fuzz::RecordingLine;

using Table = std::array<uint8_t, 384>;

// The names: row 1 and 3 named, row 2 empty (not named), rows 4..20 sixteen blanks (named),
// rows 21..24 not named.
const char kNames[] = "USD\r\n\r\nEUR\r\n";
bool Named(int row) {
  return row != 2 && row <= 20;
}

Table Preset(int which, bool& missing, size_t& file_size) {
  Table t{};
  missing = which == 0;
  file_size = which == 3 ? 0 : 384;
  for (int slot = 0; slot < 48; slot++) {
    uint8_t* s = &t[static_cast<size_t>(8 * slot)];
    if (which == 0) {  // the defaults: seven blanks
      s[0] = 7;
      std::memset(s + 1, ' ', 7);
    } else if (which == 1) {  // whole texts, some marked
      s[0] = 7;
      std::memcpy(s + 1, "  1.23", 6);
      s[7] = slot % 3 == 0 ? '.' : ' ';
    } else if (which == 2) {  // short texts, odd mark bytes
      s[0] = static_cast<uint8_t>(slot % 8);
      std::memcpy(s + 1, "98.7654", 7);
      s[7] = slot % 3 == 0 ? '.' : slot % 3 == 1 ? 0 : ' ';
    }
  }
  return t;
}

struct Model {
  Table t;
  int col = 1, row = 1;
  std::vector<uint8_t> frames;
  int commits = 0;

  uint8_t* Slot(int c, int r) {
    const int b = r + 12 * ((c - 1) / 2);
    return &t[static_cast<size_t>(16 * (b - 1) + (c % 2 == 1 ? 0 : 8))];
  }
  static std::string Text(const uint8_t* s) {
    return std::string(reinterpret_cast<const char*>(s + 1), s[0] > 7 ? 7 : s[0]);
  }
  void Commit() {
    const int b = row + 12 * ((col - 1) / 2);
    if (Named(b)) {
      const uint8_t* r = &t[static_cast<size_t>(16 * (b - 1))];
      const rb::BoardFrame f = rb::RowFrameOf(static_cast<uint8_t>(b), Text(r), Text(r + 8));
      frames.insert(frames.end(), f.begin(), f.end());
    }
    commits++;
  }
};

// The field line editor; false when the keys ran out inside it.
bool ModelEdit(const std::vector<rb::KeyCode>& keys, size_t& k, const std::string& start,
               std::string& result, rb::KeyCode& last) {
  std::string field = start.substr(0, 6);
  size_t pos = field.size() + 1;
  bool first = true;
  for (;;) {
    if (k == keys.size()) return false;
    const rb::KeyCode key = keys[k++];
    last = key;
    if (key == rb::kKeyLeft) {
      if (pos > 1) pos--;
    } else if (key == rb::kKeyRight) {
      if (pos <= field.size()) pos++;
    } else if (key == rb::kKeyBackspace) {
      if (pos > 1) {
        field.erase(pos - 2, 1);
        pos--;
      }
    } else if (key == rb::kKeyDel) {
      if (pos <= field.size()) field.erase(pos - 1, 1);
    } else if (key >= 32 && key <= 255) {
      if (pos <= 6 || first) {
        if (first) {
          field.clear();
          pos = 1;
        }
        field.insert(pos - 1, 1, static_cast<char>(key));
        if (field.size() > 6) field.resize(6);
        pos++;
      }
    } else if (key == rb::kKeyEnter) {
      result = field;
      return true;
    } else if (key == rb::kKeyEsc) {
      result = start.substr(0, 6);
      return true;
    }
    first = false;
  }
}

void RunModel(Model& m, const std::vector<rb::KeyCode>& keys) {
  rb::KeyCode last = 0;
  size_t k = 0;
  for (;;) {
    if (last == rb::kKeyRight) m.col = m.col % 4 + 1;
    if (last == rb::kKeyLeft) m.col = (m.col + 2) % 4 + 1;
    if (last == rb::kKeyUp) m.row = (m.row + 10) % 12 + 1;
    if (last == rb::kKeyDown) m.row = m.row % 12 + 1;
    if (k == keys.size()) return;
    rb::KeyCode key = keys[k++];
    if (key >= 'a' && key <= 'z') key = static_cast<rb::KeyCode>(key - 32);
    last = key;
    uint8_t* s = m.Slot(m.col, m.row);
    if (key == rb::kKeySpace) {
      // Only a whole text of seven characters carries its mark; a shorter one is stored
      // back as it was, so the slot keeps its mark byte.
      if (s[0] == 7) s[7] = s[7] == ' ' ? '.' : ' ';
      m.Commit();
    }
    if (key == rb::kKeyEnter) {
      std::string result;
      const std::string start = Model::Text(s).substr(0, 6);
      if (!ModelEdit(keys, k, start, result, last)) return;
      while (result.size() < 6) result.insert(result.begin(), ' ');
      const uint8_t mark = s[7];
      s[0] = 7;
      std::memcpy(s + 1, result.data(), 6);
      s[7] = mark;
      m.Commit();
    }
    if (key == rb::kKeyF10) return;
  }
}

std::vector<uint8_t> ReadFile(const char* name, bool& exists) {
  std::vector<uint8_t> out;
  const int fd = ::open(name, O_RDONLY);
  exists = fd >= 0;
  if (fd < 0) return out;
  uint8_t buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  ::close(fd);
  return out;
}

using fuzz::InFolder;
using fuzz::WriteFile;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 400) return 0;
  const InFolder in_folder("keys");
  bool missing;
  size_t file_size;
  const Table initial = Preset(data[0] % 4, missing, file_size);
  WriteFile(rb::kNamesFile, kNames, sizeof kNames - 1);
  ::unlink(rb::kRatesFile);
  if (!missing) WriteFile(rb::kRatesFile, initial.data(), file_size);

  // Keys: 0xF0.. the arrows, Del, F10, Home; 0 is Home too (a 0 key would start an extended
  // code); every other byte is that character.
  static const rb::KeyCode kSpecial[] = {rb::kKeyUp,
                                         rb::kKeyDown,
                                         rb::kKeyLeft,
                                         rb::kKeyRight,
                                         rb::kKeyDel,
                                         rb::kKeyF10,
                                         rb::Extended(rb::kScanHome)};
  std::vector<rb::KeyCode> keys;
  for (size_t i = 1; i < size; i++) {
    const uint8_t b = data[i];
    if (b == 0)
      keys.push_back(rb::Extended(rb::kScanHome));
    else if (b >= 0xF0 && b < 0xF0 + sizeof kSpecial / sizeof kSpecial[0])
      keys.push_back(kSpecial[b - 0xF0]);
    else
      keys.push_back(b);
  }

  static RecordingLine line;
  static rb::FakeClock clock;
  fuzz::IdleScriptedKeys script;
  for (rb::KeyCode k : keys) script.Push(k);
  rb::ScreenConsole console(script, nullptr);
  line.sent.clear();
  rb::ClearBreak();
  int status = -1;
  rb::EditorState state;
  {
    const fuzz::EditorRun run(line, clock, console);
    rb::ComPort = 0;
    try {
      rb::LoadTables(state);
      rb::SendOwedRows(state);  // the start-up refresh, which the key loop's first wait would send
      line.sent.clear();
      rb::RunKeyLoop(state);
      status = 0;
    } catch (const rb::ProgramExit& e) {
      status = e.status;
      FUZZ_CHECK(e.status == 255, "the session stopped with status %d: %s %s", e.status,
                 e.stdout_text.c_str(), e.stderr_text.c_str());
    }
  }
  rb::ClearBreak();

  Model m;
  m.t = initial;
  RunModel(m, keys);
  const uint8_t* got = rb::RatesBytes(state.rates);
  for (int slot = 0; slot < 48; slot++)
    FUZZ_CHECK(got[8 * slot] <= 7, "slot %d length %u", slot, got[8 * slot]);
  for (size_t i = 0; i < 384; i++)
    FUZZ_CHECK(got[i] == m.t[i], "table byte %zu (row %zu) is %u, the model has %u", i, i / 16 + 1,
               got[i], m.t[i]);
  bool exists;
  const std::vector<uint8_t> file = ReadFile(rb::kRatesFile, exists);
  if (m.commits > 0) {
    FUZZ_CHECK(exists && file.size() == 384 && std::memcmp(file.data(), got, 384) == 0,
               "kursy.dat (%zu bytes) is not the table after %d commits", file.size(), m.commits);
  } else {
    FUZZ_CHECK(exists == !missing, "kursy.dat appeared or vanished without a change");
  }
  FUZZ_CHECK(line.sent == m.frames, "sent %zu bytes of row frames, the model %zu", line.sent.size(),
             m.frames.size());
  (void)status;
  return 0;
}
