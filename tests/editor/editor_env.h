// What the editor's tests share: a fresh temporary directory as the current directory, a
// screen console with scripted keys, the recording line on a virtual clock, and helpers for
// the two data files and the frames on the line.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "boardlink/recording_line.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "console/text.h"
#include "editor/editor.h"
#include "editor_state.h"
#include "notice.h"
#include "owed_rows.h"
#include "platform/poll_wait.h"
#include "platform/rates_file.h"
#include "tests/test_dir.h"

namespace rb::test {

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Lines joined with CR LF, as a names file is usually written.
inline std::string CrLfLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// A rates record with every text 7 characters: row r's buy " r.00" style values.
inline std::string RatesRecord(const std::function<void(int, std::string&, std::string&)>& fill) {
  std::string rec;
  for (int r = 1; r <= kBoardRows; ++r) {
    std::string buy = "       ", sell = "       ";
    fill(r, buy, sell);
    rec += static_cast<char>(buy.size());
    rec += (buy + std::string(7, ' ')).substr(0, 7);
    rec += static_cast<char>(sell.size());
    rec += (sell + std::string(7, ' ')).substr(0, 7);
  }
  return rec;
}

inline std::string Utf8(std::string_view cp852) {
  return Cp852ToUtf8(cp852);
}

// A key source that can act between keys: a step is a key, or something to do (change the
// line's state, look at the screen) before the next key is handed out. A key is typed
// either at a moment of the active clock (KeyAt: a timed wait that reaches it sees it then)
// or, as most scenarios have it, once the editor is idle: a timed wait shorter than
// kIdleWait (a frame's pause, a busy line's next try) passes without it, a longer one (the
// retry after a failure) or a wait without a limit gets it at once.
class StepKeys : public KeySource {
 public:
  static constexpr std::chrono::seconds kIdleWait{1};
  void Key(KeyCode k) { steps_.push_back({k, nullptr, std::nullopt}); }
  void KeyAt(std::chrono::nanoseconds at, KeyCode k) { steps_.push_back({k, nullptr, at}); }
  void Keys(std::initializer_list<KeyCode> ks) {
    for (KeyCode k : ks) Key(k);
  }
  void Type(std::string_view text) {
    for (char c : text) Key(static_cast<uint8_t>(c));
  }
  void Do(std::function<void()> f) { steps_.push_back({0, std::move(f), std::nullopt}); }
  // A time with no key: the key loop's timed wait passes its whole limit on the active
  // clock and sees none. NextKey passes over it.
  void Idle() { steps_.push_back({kKeyIdle, nullptr, std::nullopt}); }
  // Before every step not yet taken.
  void DoFirst(std::function<void()> f) {
    steps_.insert(steps_.begin() + static_cast<long>(next_), Step{0, std::move(f), std::nullopt});
  }
  KeyCode NextKey() override {
    while (next_ < steps_.size()) {
      Step& s = steps_[next_++];
      if (s.action) {
        s.action();
        continue;
      }
      if (s.key == kKeyIdle) continue;
      if (s.at && *s.at > ActiveClock().Now()) ActiveClock().SleepFor(*s.at - ActiveClock().Now());
      return s.key;
    }
    return kKeyBreak;
  }
  bool WaitForKey(std::chrono::nanoseconds limit) override {
    if (typed_ahead && typed_ahead()) return true;
    // The actions before a key run when that key is handed out, not before.
    const size_t k = NextStep();
    if (k >= steps_.size()) {
      RunActions();
      return true;  // run dry: the break
    }
    const Step& s = steps_[k];
    Clock& clock = ActiveClock();
    if (s.at) {
      const auto now = clock.Now();
      if (*s.at > now + limit) {
        clock.SleepFor(limit);
        return false;
      }
      if (*s.at > now) clock.SleepFor(*s.at - now);
      RunActions();
      return true;
    }
    if (limit < kIdleWait) {
      clock.SleepFor(limit);
      return false;
    }
    RunActions();
    if (s.key == kKeyIdle) {
      ++next_;
      clock.SleepFor(limit);
      return false;
    }
    return true;
  }
  void DiscardPending() override { discarded_ = true; }
  // Whether a key counts as typed while the program works (none unless a test says so).
  std::function<bool()> typed_ahead;
  bool KeyWaiting() override {
    if (typed_ahead && typed_ahead()) return true;
    const size_t k = NextStep();
    if (k >= steps_.size() || !steps_[k].at || *steps_[k].at > ActiveClock().Now()) return false;
    RunActions();
    return true;
  }
  bool Discarded() const { return discarded_; }
  size_t Remaining() const { return steps_.size() - next_; }

 private:
  struct Step {
    KeyCode key;
    std::function<void()> action;
    std::optional<std::chrono::nanoseconds> at;  // typed at this moment, or when idle
  };
  // The first step from here that is no action.
  size_t NextStep() const {
    size_t k = next_;
    while (k < steps_.size() && steps_[k].action) ++k;
    return k;
  }
  void RunActions() {
    while (next_ < steps_.size() && steps_[next_].action) {
      Step& s = steps_[next_++];
      s.action();
    }
  }
  std::vector<Step> steps_;
  size_t next_ = 0;
  bool discarded_ = false;
};

// Records screen line 1 at every Present().
class LineOneRecorder : public Presenter {
 public:
  void Present(const Screen& screen) override { lines.push_back(screen.LineBytes(1)); }
  std::vector<std::string> lines;
};

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    dir_ = MakeTestDir("rb-editor");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    // Permissions a test took away do not keep the directory from going.
    RemoveTestDir(dir_);
  }

  std::string dir_;
  std::string old_cwd_;
  PollWait wait_;  // the files' reads wait on it
  WaitInstaller wait_in_{wait_};
  FileCalls files_;  // the OS calls themselves; a test installs others over them
  FileCallsInstaller files_in_{files_};
  DataFilesInstaller data_files_in_{LinuxDataFiles()};
};

class EditorTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ComPort = 0;
  }

  // The whole program for COM1 on the fixture's state; its exit status.
  int RunEditorProgram() {
    return RunProgram([this] { RunEditor(0, state_); });
  }

  // Every frame on the line so far, in order.
  std::vector<BoardFrame> Frames() const {
    std::vector<uint8_t> bytes = line_.SentBytes();
    std::vector<BoardFrame> frames;
    for (size_t i = 0; i + 11 <= bytes.size(); i += 11) {
      BoardFrame f{};
      std::copy_n(bytes.begin() + static_cast<long>(i), 11, f.begin());
      frames.push_back(f);
    }
    EXPECT_EQ(bytes.size() % 11, 0u) << "a frame was cut short";
    return frames;
  }
  std::vector<int> FrameRows() const {
    std::vector<int> rows;
    for (const BoardFrame& f : Frames()) rows.push_back(f[0] + 1);
    return rows;
  }

  const Screen& screen() const { return console_.screen(); }
  // n cells of screen line y from column x.
  std::string Cells(int x, int y, int n) const { return screen().LineBytes(y).substr(x - 1, n); }
  std::string Attrs(int x, int y, int n) const {
    std::string a;
    for (int i = 0; i < n; ++i) a += static_cast<char>(screen().At(x + i, y).attr);
    return a;
  }

  StepKeys keys_;
  LineOneRecorder presenter_;
  ScreenConsole console_{keys_, &presenter_};
  FakeClock clock_;
  RecordingLine line_;
  EditorState state_;
  ClockInstaller clock_in_{clock_};
  LineInstaller line_in_{line_};
  ConsoleInstaller console_in_{console_};
};

}  // namespace rb::test
