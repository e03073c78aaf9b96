// The clerk and the board never wait for each other, on the virtual clock: a key is acted
// on the moment it arrives in every phase of the line (a frame's pause, a failing open, a
// catch-up, a line held by another program), the refresh goes on while a field is open,
// frames keep their order and their pauses, and F10 never leaves a row unsent unseen.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "editor_env.h"

namespace rb::test {
namespace {

using namespace std::chrono_literals;
using Verb = RecordingLine::Verb;

constexpr auto kFramePeriod = 10 * kLineByteTime + 300ms;  // first byte to first byte

class FeedTest : public EditorTest {
 protected:
  // Twenty named rows, every rate " 1.00".
  void Files() {
    std::string names;
    for (int r = 1; r <= 20; ++r) names += "W" + std::to_string(r) + "\r\n";
    WriteFileBytes("kursy.txt", names);
    WriteFileBytes("kursy.dat", RatesRecord([](int, std::string& buy, std::string& sell) {
                     buy = "  1.00 ";
                     sell = "  2.00 ";
                   }));
  }
  // The whole run, with what it left for standard error.
  ProgramExit Run() {
    try {
      RunEditor(0, state_);
    } catch (const ProgramExit& end) {
      return end;
    }
    ADD_FAILURE() << "the editor returned";
    return {};
  }
  // The screen column of the highlighted cell (0: none).
  int HighlightX() const {
    for (int x = 1; x <= 80; ++x) {
      for (int y = kGridFirstLine; y < kGridFirstLine + 12; ++y) {
        if (screen().At(x, y).attr == kCursorAttribute) return x;
      }
    }
    return 0;
  }
  // A key at `at`, and right after it (no time passing between) what the test looks at.
  void KeyThenLook(std::chrono::nanoseconds at, KeyCode key, std::function<void()> look) {
    keys_.KeyAt(at, key);
    keys_.Do(std::move(look));
    keys_.KeyAt(at, 'x');  // a key without meaning: it hands the look its moment
  }
  std::vector<std::chrono::nanoseconds> SetUpTimes() const {
    std::vector<std::chrono::nanoseconds> t;
    for (const auto& e : line_.Events()) {
      if (e.verb == Verb::SetUp) t.push_back(e.time);
    }
    return t;
  }
};

// A key in every phase of the line is acted on at once: the cursor has moved at the very
// moment the key came, with no pause, retry or hold waited out first.
TEST_F(FeedTest, AKeyInEveryPhaseIsActedOnAtOnce) {
  struct Phase {
    const char* name;
    std::function<void(RecordingLine&)> line;
    std::chrono::nanoseconds at;
  };
  const Phase phases[] = {
      {"a frame in flight and its pause (the start-up refresh)", [](RecordingLine&) {}, 150ms},
      {"a failing open",
       [](RecordingLine& l) {
         l.SetFailure(LinkFailure{0, "/dev/ttyUSB0", ENOENT, LinkStep::Open, {}});
       },
       900ms},
      {"another program holding the line", [](RecordingLine& l) { l.SetHeld(true); }, 1300ms},
  };
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    Files();
    state_ = EditorState{};
    line_.ClearRecords();
    line_.SetFailure(std::nullopt);
    line_.SetHeld(false);
    p.line(line_);
    FakeClock clock;
    ClockInstaller clock_in(clock);
    clock.Advance(0ns);
    StepKeys keys;
    ScreenConsole console(keys, nullptr);
    ConsoleInstaller console_in(console);
    int x = 0;
    std::chrono::nanoseconds seen{0};
    keys.KeyAt(p.at, kKeyRight);
    keys.Do([&] {
      seen = clock.Now();
      for (int cx = 1; cx <= 80 && x == 0; ++cx) {
        if (console.screen().At(cx, kGridFirstLine).attr == kCursorAttribute) x = cx;
      }
    });
    keys.KeyAt(p.at, 'x');
    keys.KeyAt(p.at, kKeyF10);
    keys.KeyAt(p.at, kKeyF10);  // the second F10 ends a run with rows still owed
    try {
      RunEditor(0, state_);
    } catch (const ProgramExit& end) {
      EXPECT_EQ(end.status, 0);
    }
    EXPECT_EQ(seen, p.at) << "the key waited";
    EXPECT_EQ(x, ColumnX(2)) << "the cursor did not move";
  }
}

// A key during a catch-up of owed rows after the line came back is acted on at once too.
TEST_F(FeedTest, AKeyDuringACatchUpIsActedOnAtOnce) {
  Files();
  line_.SetFailure(LinkFailure{0, "/dev/ttyUSB0", EIO, LinkStep::Send, {}});
  KeyThenLook(1s, 'x', [this] { line_.SetFailure(std::nullopt); });  // back: the next try
  std::chrono::nanoseconds seen{0};
  size_t frames_then = 0;
  KeyThenLook(2s + 3 * kFramePeriod + 100ms, kKeyDown, [&] {
    seen = clock_.Now();
    frames_then = line_.Sent().size();
  });
  keys_.Key(kKeyF10);
  const ProgramExit end = Run();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(seen, 2s + 3 * kFramePeriod + 100ms);
  EXPECT_EQ(frames_then, 4u) << "the catch-up was under way";
  EXPECT_EQ(state_.cursor_row, 2);
  EXPECT_EQ(line_.Sent().size(), 20u) << "every owed row went out before the end";
  EXPECT_EQ(end.stderr_text, "");
}

// Frames keep their order and their pauses: a row committed during the refresh goes out
// after the frame in flight and its pause, before the rest; every frame starts a frame
// period after the one before, counted from the hand-over.
TEST_F(FeedTest, ACommittedRowGoesNextAndThePausesStay) {
  Files();
  for (int k = 0; k < 4; ++k) keys_.KeyAt(100ms, kKeyDown);  // row 5, in row 1's pause
  keys_.KeyAt(150ms, kKeySpace);
  keys_.Key(kKeyF10);
  EXPECT_EQ(Run().status, 0);
  std::vector<int> rows = {1, 5, 2, 3, 4};
  for (int r = 6; r <= 20; ++r) rows.push_back(r);
  EXPECT_EQ(FrameRows(), rows);
  const auto& sent = line_.Sent();
  for (size_t k = 1; k < sent.size(); ++k) {
    EXPECT_EQ(sent[k].first - sent[k - 1].first, kFramePeriod) << k;
  }
  EXPECT_EQ(sent[1].frame.bytes, RowFrameOf(5, "  1.00.", "  2.00 ")) << "its latest values";
}

// A row committed again before its frame left goes out once, with its latest values; the
// save is made at each commit whatever the line is doing.
TEST_F(FeedTest, ARowCommittedTwiceBeforeItsFrameLeftGoesOnce) {
  Files();
  keys_.KeyAt(100ms, kKeyDown);  // row 2
  keys_.KeyAt(100ms, kKeySpace);
  keys_.KeyAt(120ms, kKeySpace);
  keys_.KeyAt(130ms, kKeySpace);
  std::string saved;
  keys_.Do([&] { saved = ReadFileBytes("kursy.dat").substr(16, 8); });
  keys_.KeyAt(130ms, 'x');
  keys_.Key(kKeyF10);
  EXPECT_EQ(Run().status, 0);
  EXPECT_EQ(saved, std::string("\x07  1.00.", 8)) << "saved at the third commit already";
  std::vector<int> rows;
  for (int r = 1; r <= 20; ++r) rows.push_back(r);
  EXPECT_EQ(FrameRows(), rows);
  EXPECT_EQ(line_.Sent()[1].frame.bytes, RowFrameOf(2, "  1.00.", "  2.00 "));
}

// A field open during the refresh does not stop it: the frames go on at their pace while
// the clerk types slowly.
TEST_F(FeedTest, AFieldOpenDuringTheRefreshDoesNotStopIt) {
  Files();
  keys_.KeyAt(100ms, kKeyEnter);  // row 1's buy field opens
  size_t frames_at_4s = 0;
  keys_.KeyAt(4s, '4');
  keys_.Do([&] { frames_at_4s = line_.Sent().size(); });
  keys_.KeyAt(4s, '.');
  keys_.KeyAt(6s, '5');
  keys_.KeyAt(6s, kKeyEnter);
  keys_.Key(kKeyF10);
  EXPECT_EQ(Run().status, 0);
  EXPECT_EQ(frames_at_4s, 11u) << "frames at 0, 383, ... 3833 ms";
  // The row went out again with the typed value once the field closed, next after the
  // frame in flight (the 16th, at 5750 ms).
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 21u);
  EXPECT_EQ(frames[16], RowFrameOf(1, "   4.5 ", "  2.00 "));
  EXPECT_EQ(Cells(ColumnX(1), kGridFirstLine, 6), "   4.5");
}

// A failed open costs no pause: the tries come every retry interval exactly, and keys are
// read in between.
TEST_F(FeedTest, AFailedOpenCostsNoPause) {
  Files();
  line_.SetFailure(LinkFailure{0, "/dev/ttyUSB0", ENOENT, LinkStep::Open, {}});
  keys_.KeyAt(6500ms, 'x');
  keys_.Key(kKeyF10);
  const ProgramExit end = Run();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(SetUpTimes(), (std::vector<std::chrono::nanoseconds>{0s, 2s, 4s, 6s}));
  EXPECT_EQ(clock_.Slept(), 6500ms) << "no pause slept for a frame that never went";
}

// Another program holding the line is asked again, never waited for; past the hold's limit
// the rows are owed as after a failure and line 1 says the port is busy.
TEST_F(FeedTest, ALineHeldTooLongIsAFailureAndKeysGoOnMeanwhile) {
  Files();
  line_.SetHeld(true);
  std::string line1_at_6s;
  int column_at_1s = 0;
  KeyThenLook(1s, kKeyRight, [&] { column_at_1s = state_.cursor_column; });
  keys_.KeyAt(6s, 'x');
  keys_.Do([&] { line1_at_6s = Utf8(screen().LineBytes(1)); });
  keys_.KeyAt(6s, 'x');
  keys_.Do([this] { line_.SetHeld(false); });
  keys_.KeyAt(6s, 'x');
  keys_.KeyAt(9s, kKeyF10);  // the catch-up from the retry at 7 s is under way: it goes on
  keys_.KeyAt(60s, 'x');
  EXPECT_EQ(Run().status, 0);
  EXPECT_EQ(column_at_1s, 2);
  EXPECT_NE(line1_at_6s.find("Brak 20 wierszy"), std::string::npos) << line1_at_6s;
  EXPECT_NE(line1_at_6s.find("port zajęty przez inny program"), std::string::npos);
  EXPECT_EQ(line_.Sent().size(), 20u) << "sent once the other program let go";
}

// F10 with rows owed and a working line sends them (the progress on line 1), then ends 0.
TEST_F(FeedTest, F10WithRowsOwedSendsThemThenEnds) {
  Files();
  keys_.KeyAt(2s, kKeyF10);
  keys_.KeyAt(60s, 'x');  // no key meanwhile
  const ProgramExit end = Run();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(line_.Sent().size(), 20u);
  EXPECT_EQ(end.stderr_text, "");
  EXPECT_GE(clock_.Now(), HandOverOf(line_.Sent().back().first, 10) + 300ms);
  EXPECT_NE(presenter_.lines.back().find("wiersz 20 z 20"), std::string::npos)
      << presenter_.lines.back();
}

// Whenever the editor ends with rows owed, one line on standard error says how many, the
// port, the device and the cause: F10 twice, Ctrl-C, a hang-up, SIGTERM, F10 while the line
// fails.
TEST_F(FeedTest, EndingWithRowsOwedNamesThemOnStandardError) {
  struct Case {
    const char* name;
    std::function<void(StepKeys&)> keys;
    bool failing;
    int status;
    const char* line;
  };
  const std::string owed = "rateedit1: 14 rows did not reach the board: COM1 (/dev/ttyS0): ";
  const Case cases[] = {
      {"F10 twice",
       [](StepKeys& k) {
         k.KeyAt(2s, kKeyF10);
         k.KeyAt(2100ms, kKeyF10);
       },
       false, 0, "the editor ended before they were sent"},
      {"Ctrl-C", [](StepKeys& k) { k.KeyAt(2100ms, kKeyBreak); }, false, 255,
       "the editor ended before they were sent"},
      {"a hang-up",
       [](StepKeys& k) {
         k.KeyAt(2100ms, 'x');
         k.Do([] { RaiseBreak(128 + SIGHUP); });
         k.KeyAt(2100ms, 'x');
       },
       false, 128 + SIGHUP, "the editor ended before they were sent"},
      {"SIGTERM",
       [](StepKeys& k) {
         k.KeyAt(2100ms, 'x');
         k.Do([] { RaiseBreak(128 + SIGTERM); });
         k.KeyAt(2100ms, 'x');
       },
       false, 128 + SIGTERM, "the editor ended before they were sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearBreak();
    Program program("rateedit1");
    Files();
    state_ = EditorState{};
    line_.ClearRecords();
    FakeClock clock;
    ClockInstaller clock_in(clock);
    StepKeys keys;
    c.keys(keys);
    ScreenConsole console(keys, nullptr);
    ConsoleInstaller console_in(console);
    ProgramExit end;
    try {
      RunEditor(0, state_);
    } catch (const ProgramExit& e) {
      end = e;
    }
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(line_.Sent().size(), 6u) << "frames at 0 .. 1917 ms";
    EXPECT_EQ(end.stderr_text, owed + c.line + "\n");
  }
  ClearBreak();

  // F10 while the line fails ends at once; the line names the failure.
  Program program("rateedit1");
  Files();
  state_ = EditorState{};
  line_.SetFailure(LinkFailure{0, "/dev/ttyUSB0", ENOENT, LinkStep::Open, {}});
  keys_.KeyAt(500ms, kKeyF10);
  const ProgramExit end = Run();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(clock_.Now(), 500ms) << "ended at once";
  EXPECT_EQ(end.stderr_text,
            "rateedit1: 20 rows did not reach the board: COM1 (/dev/ttyUSB0): No such file or "
            "directory\n");
}

}  // namespace
}  // namespace rb::test
