// The whole editor in-process: scripted keys, the recording line on a virtual clock, real
// files in a fresh directory. Each scenario runs the program from start-up to F10.
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "editor_env.h"
#include "notice.h"

namespace rb::test {
namespace {

constexpr KeyCode kRight = kKeyRight, kLeft = kKeyLeft, kUp = kKeyUp, kDown = kKeyDown,
                  kEnter = kKeyEnter, kEsc = kKeyEsc, kF10 = kKeyF10, kSpace = kKeySpace;

const std::vector<std::string> kTwentyNames = {"USD", "EUR", "GBP", "CHF", "JPY", "CAD", "AUD",
                                               "SEK", "NOK", "DKK", "CZK", "HUF", "UAH", "RUB",
                                               "LTL", "LVL", "EEK", "SKK", "HRK", "BGN"};

// Counts the saves (renames over "kursy.dat") and what the line had carried at each.
class SaveWatch : public FileCalls {
 public:
  explicit SaveWatch(const RecordingLine& line) : line_(line) {}
  int RenameAt(int dir, const char* from, const char* to) override {
    bytes_on_line_at_save.push_back(line_.SentBytes().size());
    return FileCalls::RenameAt(dir, from, to);
  }
  std::vector<size_t> bytes_on_line_at_save;

 private:
  const RecordingLine& line_;
};

class GridTest : public EditorTest {
 protected:
  // Names and a rates file in which row r has buy " r.10 " + blank mark and sell " r.20" +
  // "." mark (sell marked) for even rows.
  void StandardFiles(const std::vector<std::string>& names = kTwentyNames) {
    WriteFileBytes("kursy.txt", CrLfLines(names));
    rates_ = RatesRecord([](int r, std::string& buy, std::string& sell) {
      std::string n = std::to_string(r);
      buy = std::string(3 - n.size(), ' ') + n + ".10 ";
      sell = std::string(3 - n.size(), ' ') + n + ".20" + (r % 2 == 0 ? "." : " ");
    });
    WriteFileBytes("kursy.dat", rates_);
  }
  // The frames after the start-up refresh.
  std::vector<BoardFrame> ChangeFrames() const {
    std::vector<BoardFrame> f = Frames();
    return std::vector<BoardFrame>(
        f.begin() + static_cast<long>(std::min(startup_frames_, f.size())), f.end());
  }
  std::string SlotInFile(int row, bool buy) const {
    return ReadFileBytes("kursy.dat")
        .substr(static_cast<size_t>(16 * (row - 1) + (buy ? 0 : 8)), 8);
  }
  static std::string Slot(std::string_view text7) {
    return std::string(1, char(text7.size())) + std::string(text7);
  }
  // The one highlighted cell of a screen: its value column and screen line.
  static std::pair<int, int> Highlighted(const Screen& screen) {
    std::pair<int, int> at{0, 0};
    int cells = 0;
    for (int y = 1; y <= 25; ++y) {
      for (int x = 1; x <= 80; ++x) {
        if (screen.At(x, y).attr == kCursorAttribute && cells++ == 0) at = {x, y};
      }
    }
    EXPECT_EQ(cells, 6) << "one cell of six highlighted";
    return at;
  }
  std::pair<int, int> Highlighted() const { return Highlighted(screen()); }
  int RunScenario() {
    startup_frames_ = 0;
    keys_.DoFirst([this] { startup_frames_ = Frames().size(); });
    return RunEditorProgram();
  }

  // Screen line 1 as UTF-8, without its trailing blanks.
  std::string Line1() const {
    std::string l = screen().LineBytes(1);
    return Utf8(l.substr(0, l.find_last_not_of(' ') + 1));
  }

  SaveWatch saves_{line_};
  FileCallsInstaller saves_in_{saves_};
  std::string rates_;
  size_t startup_frames_ = 0;
};

TEST_F(GridTest, OneChangeFromKeyToBoard) {
  StandardFiles();
  keys_.Keys({kRight, kRight, kDown, kEnter});
  keys_.Type("4.15");
  keys_.Keys({kEnter, kF10});
  const auto slept_before = 20 * (10 * kLineByteTime + std::chrono::milliseconds(300));
  EXPECT_EQ(RunScenario(), 0);

  // Row 14: address 13, buy "  4.15" with its blank mark, then the sell group of " 14.20.".
  ASSERT_EQ(ChangeFrames().size(), 1u);
  const BoardFrame want{13, 15, 15, 20, 1, 5, 15, 1, 20, 2, 16};
  EXPECT_EQ(ChangeFrames()[0], want);
  // One pause per frame, from the hand-over of its last byte.
  EXPECT_EQ(clock_.Slept(), slept_before + 10 * kLineByteTime + std::chrono::milliseconds(300));

  // The file: row 14's buy slot holds "  4.15" and its old mark; nothing else changed.
  std::string file = ReadFileBytes("kursy.dat");
  ASSERT_EQ(file.size(), 384u);
  EXPECT_EQ(file.substr(16 * 13, 8), Slot("  4.15 "));
  std::string expected = rates_;
  expected.replace(16 * 13, 8, Slot("  4.15 "));
  EXPECT_EQ(file, expected);

  // Sent first, then saved: the save saw the whole frame on the line.
  ASSERT_EQ(saves_.bytes_on_line_at_save.size(), 1u);
  EXPECT_EQ(saves_.bytes_on_line_at_save[0], 21u * 11u);

  // The cell drawn again, right-aligned and highlighted; its neighbour plain.
  EXPECT_EQ(Cells(63, 10, 6), "  4.15");
  EXPECT_EQ(Attrs(63, 10, 6), std::string(6, char(112)));
  EXPECT_EQ(Highlighted(), (std::pair<int, int>{63, 10}));
  EXPECT_EQ(Cells(70, 10, 6), " 14.20");
  EXPECT_EQ(screen().At(77, 10).ch, '*') << "row 14's sell mark";
  EXPECT_EQ(screen().At(61, 10).ch, ' ');
}

TEST_F(GridTest, StartShowsTheGridAndTheFirstCellHighlighted) {
  StandardFiles();
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_EQ(Highlighted(), (std::pair<int, int>{25, 9}));
  EXPECT_EQ(Cells(6, 9, 16), "USD" + std::string(13, ' '));
  EXPECT_EQ(Cells(25, 9, 6), "  1.10");
  EXPECT_EQ(Cells(32, 9, 6), "  1.20");
  EXPECT_EQ(Cells(44, 9, 3), "UAH");
  EXPECT_EQ(Cells(63, 20, 6), " 24.10");
  EXPECT_EQ(Cells(39, 10, 1), "*");  // row 2 sell marked
  EXPECT_EQ(Cells(39, 9, 1), " ");
  EXPECT_EQ(Cells(77, 20, 1), "*");  // row 24
  EXPECT_EQ(ChangeFrames().size(), 0u);
  EXPECT_TRUE(saves_.bytes_on_line_at_save.empty()) << "nothing saved at the end";
  EXPECT_EQ(ReadFileBytes("kursy.dat"), rates_);
  EXPECT_EQ(Utf8(screen().LineBytes(3)).find("TABLICA KURSÓW WALUT") != std::string::npos, true)
      << "the screen is not cleared at the end";
}

TEST_F(GridTest, CursorWrapsOnAllFourEdges) {
  struct Case {
    const char* label;
    std::vector<KeyCode> keys;
    int x, y;
  };
  const std::vector<Case> cases = {
      {"Left on column 1 goes to column 4", {kLeft}, 70, 9},
      {"Right on column 4 goes to column 1", {kLeft, kRight}, 25, 9},
      {"Up on row 1 goes to row 12", {kUp}, 25, 20},
      {"Down on row 12 goes to row 1", {kUp, kDown}, 25, 9},
      {"four Rights come back", {kRight, kRight, kRight, kRight}, 25, 9},
      {"columns in order", {kRight, kRight, kRight}, 70, 9},
      {"twelve Downs come back", std::vector<KeyCode>(12, kDown), 25, 9},
      {"column moves keep the row", {kDown, kDown, kRight}, 32, 11},
      {"row moves keep the column", {kRight, kRight, kUp}, 63, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    state_ = EditorState{};
    StandardFiles();
    StepKeys keys;
    for (KeyCode k : c.keys) keys.Key(k);
    keys.Key(kF10);
    ScreenConsole console(keys, nullptr);
    {
      ConsoleInstaller console_in(console);
      EXPECT_EQ(RunEditorProgram(), 0);
    }
    EXPECT_EQ(Highlighted(console.screen()), (std::pair<int, int>{c.x, c.y}));
  }
}

TEST_F(GridTest, MarkSwitchedTwiceComesBack) {
  StandardFiles();
  // Row 1 sell (clear at start), then row 2 sell (set at start).
  StepKeys& k = keys_;
  std::vector<std::string> file_after;
  std::vector<std::string> screen_after;
  auto look = [&](int row, int y) {
    return [&, row, y] {
      file_after.push_back(SlotInFile(row, false));
      screen_after.push_back(Cells(39, y, 1));
    };
  };
  k.Keys({kRight, kSpace});
  k.Do(look(1, 9));
  k.Key(kSpace);
  k.Do(look(1, 9));
  k.Keys({kDown, kSpace});
  k.Do(look(2, 10));
  k.Key(kSpace);
  k.Do(look(2, 10));
  k.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);

  EXPECT_EQ(file_after, (std::vector<std::string>{Slot("  1.20."), Slot("  1.20 "), Slot("  2.20 "),
                                                  Slot("  2.20.")}));
  EXPECT_EQ(screen_after, (std::vector<std::string>{"*", " ", " ", "*"}));
  std::vector<BoardFrame> f = ChangeFrames();
  ASSERT_EQ(f.size(), 4u) << "sent each time";
  EXPECT_EQ(f[0], RowFrameOf(1, "  1.10 ", "  1.20."));
  EXPECT_EQ(f[0][10], 16) << "the mark lights the last digit's point";
  EXPECT_EQ(f[1], RowFrameOf(1, "  1.10 ", "  1.20 "));
  EXPECT_EQ(f[2], RowFrameOf(2, "  2.10 ", "  2.20 "));
  EXPECT_EQ(f[3], RowFrameOf(2, "  2.10 ", "  2.20."));
  EXPECT_EQ(saves_.bytes_on_line_at_save.size(), 4u) << "saved each time";
  EXPECT_EQ(ReadFileBytes("kursy.dat"), rates_);
  EXPECT_FALSE(keys_.Discarded()) << "keys typed ahead are kept";
}

TEST_F(GridTest, MarkOfAZeroByteShowsNoStarAndSpaceClearsIt) {
  WriteFileBytes("kursy.txt", CrLfLines({"USD"}));
  WriteFileBytes("kursy.dat", "");  // every slot empty and zero
  keys_.Keys({kEnter, '7', kEnter});
  keys_.Do([&] {
    EXPECT_EQ(SlotInFile(1, true), Slot(std::string("     7") + '\0'));
    EXPECT_EQ(Cells(23, 9, 1), " ");
  });
  keys_.Keys({kSpace, kF10});
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_EQ(SlotInFile(1, true), Slot("     7 "));
  EXPECT_EQ(Cells(23, 9, 1), " ");
  EXPECT_EQ(ChangeFrames().size(), 2u);
}

TEST_F(GridTest, EnterThenEscStoresTheValueAgainRightAligned) {
  WriteFileBytes("kursy.txt", CrLfLines({"USD", "EUR"}));
  // Row 1 buy "3.8" (length 3) with mark "." further in its slot; row 1 sell and row 13 buy
  // short as well.
  std::string file = RatesRecord([](int, std::string& buy, std::string& sell) {
    buy = "  1.00 ";
    sell = "  2.00 ";
  });
  file.replace(0, 8,
               std::string("\x03"
                           "3.8ZZZ.",
                           8));
  file.replace(8, 8,
               std::string("\x02"
                           "12     ",
                           8));
  file.replace(16 * 12, 8,
               std::string("\x01"
                           "9      ",
                           8));
  WriteFileBytes("kursy.dat", file);
  keys_.Do([&] {
    // Before any key: the cursor cell drawn right-aligned, the others as stored.
    EXPECT_EQ(Cells(25, 9, 6), "   3.8");
    EXPECT_EQ(Cells(32, 9, 6), "12    ");
    EXPECT_EQ(Cells(63, 9, 6), "9     ");
    EXPECT_EQ(Cells(23, 9, 1), "*") << "the mark is read at slot position 7";
  });
  keys_.Keys({kEnter, '5', kEsc});
  keys_.Do([&] { EXPECT_EQ(SlotInFile(1, true), Slot("   3.8.")); });
  keys_.Keys({kRight, kF10});
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_EQ(Cells(32, 9, 6), "    12") << "right-aligned once drawn again";
  EXPECT_EQ(Cells(63, 9, 6), "9     ") << "never drawn again";
  ASSERT_EQ(ChangeFrames().size(), 1u);
  EXPECT_EQ(ChangeFrames()[0], RowFrameOf(1, "   3.8.", "12"));
  EXPECT_EQ(state_.last_key, kF10);
}

TEST_F(GridTest, EmptyFieldGivesSixBlanksAndKeepsTheMark) {
  StandardFiles();
  keys_.Keys({kRight, kDown, kEnter, kKeyBackspace, kKeyBackspace, kKeyBackspace, kKeyBackspace,
              kKeyBackspace, kKeyBackspace, kEnter, kF10});
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_EQ(SlotInFile(2, false), Slot("      ."));
  EXPECT_EQ(ChangeFrames().at(0), RowFrameOf(2, "  2.10 ", "      ."));
  EXPECT_EQ(Cells(32, 10, 6), "      ");
}

TEST_F(GridTest, TypedValuesAreStoredAndSentAsTyped) {
  StandardFiles();
  struct Case {
    std::vector<KeyCode> keys;
    std::string stored;
  };
  // First key replaces; a sixth character is pushed out by an insertion; letters, lowercase
  // and code page 852 bytes (ą is A5h) are not validated.
  const std::vector<Case> cases = {
      {{kEnter, '7', kEnter}, "     7"},
      {{kEnter, '1', '2', '3', '4', '5', '6', kLeft, kLeft, 'x', kEnter}, "1234x5"},
      {{kEnter, 'a', 'B', 0xA5, kEnter}, "   aB\xA5"},
      {{kEnter, kLeft, '-', kEnter}, "   aB-"},
  };
  for (const Case& c : cases) {
    for (KeyCode k : c.keys) keys_.Key(k);
    std::string want = c.stored;
    keys_.Do([this, want] { EXPECT_EQ(SlotInFile(1, true), Slot(want + " ")); });
  }
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  ASSERT_EQ(ChangeFrames().size(), 4u);
  EXPECT_EQ(ChangeFrames()[2], RowFrameOf(1, "   aB\xA5 ", "  1.20 "));
}

TEST_F(GridTest, KeysWithoutMeaningChangeNothing) {
  WriteFileBytes("kursy.txt", CrLfLines({"USD"}));  // no rates file: defaults
  keys_.Keys({'a', 'A', 'z', '5', '.', kEsc, kKeyBackspace, kKeyTab, kKeyDel, Extended(kScanF1),
              Extended(kScanPgUp), Extended(kScanHome), 0xA5, 1, kF10});
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_TRUE(Frames().empty());
  EXPECT_TRUE(saves_.bytes_on_line_at_save.empty());
  EXPECT_FALSE(Exists("kursy.dat")) << "nothing changed, nothing saved";
  EXPECT_EQ(Highlighted(), (std::pair<int, int>{25, 9}));
  EXPECT_EQ(state_.last_key, kF10);
}

TEST_F(GridTest, LowercaseLettersReachTheLoopAsCapitals) {
  WriteFileBytes("kursy.txt", "USD\r\n");
  keys_.Key('q');
  keys_.Do([this] { EXPECT_EQ(state_.last_key, 'Q'); });
  keys_.Key(0xA5);
  keys_.Do([this] { EXPECT_EQ(state_.last_key, 0xA5); });
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
}

TEST_F(GridTest, UnnamedRowsAreSavedButNotSentAndBlankNamesAreSent) {
  // Five names, row 2 empty: rows 6..20 are named with blanks, 21..24 not named.
  StandardFiles({"USD", "", "GBP", "CHF", "JPY"});
  keys_.Keys({kDown, kSpace});  // row 2: empty name
  keys_.Do([&] { EXPECT_TRUE(ChangeFrames().empty()); });
  keys_.Keys({kDown, kDown, kDown, kDown, kSpace});           // row 6: sixteen blanks
  keys_.Keys({kRight, kRight, kDown, kDown, kDown, kSpace});  // column 3 row 9: board row 21
  keys_.Keys({kRight, kEnter, '1', kEnter});                  // column 4 row 9: board row 21 sell
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  std::vector<BoardFrame> f = ChangeFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0][0], 5) << "row 6 sent";
  EXPECT_EQ(saves_.bytes_on_line_at_save.size(), 4u);
  EXPECT_EQ(SlotInFile(2, true), Slot("  2.10."));
  EXPECT_EQ(SlotInFile(6, true), Slot("  6.10."));
  EXPECT_EQ(SlotInFile(21, true), Slot(" 21.10."));
  EXPECT_EQ(SlotInFile(21, false), Slot("     1 "));
  std::vector<int> startup;
  for (int r = 1; r <= 20; ++r) {
    if (r != 2) startup.push_back(r);
  }
  std::vector<int> rows = FrameRows();
  EXPECT_EQ(std::vector<int>(rows.begin(), rows.begin() + 19), startup);
}

TEST_F(GridTest, RightHalfCellsChangeRowPlusTwelve) {
  std::vector<std::string> names = kTwentyNames;
  for (const char* n : {"TRY", "CNY", "INR", "BRL"}) names.push_back(n);
  StandardFiles(names);
  keys_.Keys({kLeft, kUp, kSpace, kLeft, kEnter, '9', kEnter, kF10});  // column 4 and 3, row 12
  EXPECT_EQ(RunScenario(), 0);
  std::vector<BoardFrame> f = ChangeFrames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], RowFrameOf(24, " 24.10 ", " 24.20 "));
  EXPECT_EQ(f[1], RowFrameOf(24, "     9 ", " 24.20 "));
  EXPECT_EQ(Cells(77, 20, 1), " ");
  EXPECT_EQ(Cells(63, 20, 6), "     9");
}

TEST_F(GridTest, F10InsideAnEditIsIgnored) {
  StandardFiles();
  keys_.Keys({kEnter, '9', kF10, '8', kEnter});
  keys_.Do([&] { EXPECT_EQ(SlotInFile(1, true), Slot("    98 ")); });
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_EQ(keys_.Remaining(), 0u);
  EXPECT_EQ(ChangeFrames().size(), 1u);
}

TEST_F(GridTest, WithoutF10TheKeysRunOutAsABreak) {
  StandardFiles();
  keys_.Keys({kRight, kSpace});
  EXPECT_EQ(RunScenario(), 255);
  EXPECT_EQ(SlotInFile(1, false), Slot("  1.20.")) << "the change was saved before the next key";
}

TEST_F(GridTest, PolishNamesShowAsCodePage852) {
  WriteFileBytes("kursy.txt", CrLfLines({"Z\x88oty", "Euro \xA5\xA9\x9D"}));
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_EQ(Cells(6, 10, 8), "Euro \xA5\xA9\x9D");
  EXPECT_EQ(Utf8(Cells(6, 10, 8)), "Euro ąęŁ");
}

// A name or a rate from a file holding control bytes keeps the grid in place: every byte
// takes its one cell, none rings, returns or moves to another line.
TEST_F(GridTest, ControlBytesInNamesAndRatesStayInTheirCells) {
  WriteFileBytes("kursy.txt", std::string("A\tB\bC\aD\x1b[2J\r\n", 13) + "Euro\r\n");
  std::string rates = RatesRecord([](int, std::string& buy, std::string& sell) {
    buy = "1\n2\r3\b ";
    sell = "  4.20 ";
  });
  WriteFileBytes("kursy.dat", rates);
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_EQ(Cells(6, 9, 11), std::string("A\tB\bC\aD\x1b[2J", 11));
  EXPECT_EQ(Cells(6, 10, 4), "Euro") << "the next row's name on its own line";
  EXPECT_EQ(Cells(25, 9, 6), "1\n2\r3\b");
  EXPECT_EQ(Cells(32, 9, 6), "  4.20");
  EXPECT_EQ(Cells(25, 10, 6), "1\n2\r3\b");
  EXPECT_EQ(screen().Bells(), 0u);
}

TEST_F(GridTest, FailedSaveIsARuntimeStopAfterTheRowWasSent) {
  class NoSpace : public FileCalls {
   public:
    ssize_t Write(int, const void*, size_t) override {
      errno = ENOSPC;
      return -1;
    }
  } no_space;
  StandardFiles();
  FileCallsInstaller no_space_in(no_space);
  keys_.Keys({kSpace, kF10});
  EXPECT_EQ(RunScenario(), ENOSPC);
  EXPECT_EQ(ChangeFrames().size(), 1u);
  EXPECT_EQ(state_.rates[1].buy.Text(), "  1.10.") << "changed in memory";
  EXPECT_EQ(ReadFileBytes("kursy.dat"), rates_) << "the previous file is whole";
  EXPECT_EQ(keys_.Remaining(), 1u);
  EXPECT_TRUE(Utf8(screen().LineBytes(23))
                  .starts_with("Wiersz 1 wysłany na tablicę, ale nie zapisany w kursy.dat"))
      << Utf8(screen().LineBytes(23));
}

// A "kursy.dat" the clerk may read but not write: its rates are shown and sent, line 1 says
// that changes cannot be saved, and the first change sends its row with the row's real
// other rate before the save stops the program; the file is never replaced.
class ReadOnlyRates : public FileCalls {
 public:
  int OpenAt(int dir, const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) != O_RDONLY && std::string_view(path).ends_with("kursy.dat")) {
      errno = EACCES;
      return -1;
    }
    if ((flags & O_CREAT) && std::string_view(path).find("rateedit-") != std::string_view::npos)
      ++creates;
    return FileCalls::OpenAt(dir, path, flags, mode);
  }
  int creates = 0;
};

TEST_F(GridTest, ReadOnlyRatesFileIsShownAndSentAndNeverReplaced) {
  ReadOnlyRates read_only;
  const bool real = ::geteuid() != 0;  // as root the mode does not bite: through the seam
  StandardFiles();
  std::optional<FileCallsInstaller> read_only_in;
  if (real) {
    ASSERT_EQ(::chmod("kursy.dat", 0444), 0);
  } else {
    read_only_in.emplace(read_only);
  }
  std::string line1;
  keys_.Do([&] { line1 = Utf8(screen().LineBytes(1)); });
  keys_.Keys({kDown, kSpace, kF10});
  EXPECT_EQ(RunScenario(), EACCES);
  EXPECT_EQ(startup_frames_, 20u) << "every named row sent at start-up";
  EXPECT_EQ(Cells(25, 9, 6), "  1.10") << "the rates are shown";
  EXPECT_EQ(line1.substr(0, line1.find_last_not_of(' ') + 1),
            "kursy.dat tylko do odczytu: zmian nie można zapisać");
  ASSERT_EQ(ChangeFrames().size(), 1u);
  EXPECT_EQ(ChangeFrames()[0], RowFrameOf(2, "  2.10.", "  2.20."))
      << "the row's other rate as it stands, never a blank one";
  EXPECT_EQ(read_only.creates, 0) << "no temporary file for a file that cannot be written";
  EXPECT_EQ(ReadFileBytes("kursy.dat"), rates_);
}

// A terminating signal during a commit's pause is acted on at the next screen write, after
// the save: the change is on disk and the frame was sent whole.
TEST_F(GridTest, SignalDuringACommitWaitsForTheSave) {
  class SignalInPause : public FakeClock {
   public:
    void SleepFor(std::chrono::nanoseconds d) override {
      FakeClock::SleepFor(d);
      if (armed) RaiseBreak(128 + 15);
    }
    bool armed = false;
  } clock;
  ClockInstaller clock_in(clock);
  StandardFiles();
  keys_.Do([&] { clock.armed = true; });
  keys_.Keys({kSpace, kF10});
  EXPECT_EQ(RunScenario(), 143);
  ClearBreak();
  EXPECT_EQ(SlotInFile(1, true), Slot("  1.10."));
  ASSERT_EQ(ChangeFrames().size(), 1u);
  EXPECT_EQ(ChangeFrames()[0], RowFrameOf(1, "  1.10.", "  1.20 "));
  EXPECT_EQ(keys_.Remaining(), 1u) << "F10 never read";
}

// The device does not exist yet at start-up (an adapter not plugged in): the grid shows at
// once with the notice, only the first row's frame is tried, a change is saved; once the
// device is there every named row arrives with no key pressed, the changed one with its
// new value, and the notice goes.
TEST_F(GridTest, StartUpWithoutTheDeviceShowsTheGridAndSendsEveryRowOnceItIsThere) {
  StandardFiles();
  const LinkFailure missing{0, "/dev/ttyUSB0", ENOENT, LinkStep::Open, {}};
  line_.SetFailure(missing);
  std::string at_start, grid_at_start, after_change, after_catch_up;
  size_t tried_at_start = 0;
  std::chrono::nanoseconds start_took{0};
  keys_.Do([&] {
    at_start = Line1();
    grid_at_start = Cells(25, 9, 6);
    tried_at_start = line_.CountOf(RecordingLine::Verb::SetUp);
    start_took = clock_.Now();
  });
  keys_.Key(kEnter);
  keys_.Type("9.99");
  keys_.Key(kEnter);
  keys_.Do([&] {
    after_change = Line1();
    line_.SetFailure(std::nullopt);  // the device appears
  });
  keys_.Idle();
  keys_.Do([&] { after_catch_up = Line1(); });
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);

  const std::string notice = Utf8(LineNoticeText(missing, 20));
  EXPECT_EQ(notice.rfind("Brak 20 wierszy: COM1 (/dev/ttyUSB0): brak urządzenia portu", 0), 0u)
      << notice;
  EXPECT_EQ(at_start, notice);
  EXPECT_EQ(grid_at_start, "  1.10") << "the grid shows without waiting for the line";
  EXPECT_EQ(tried_at_start, 1u) << "the other rows are owed, not tried one by one";
  EXPECT_LT(start_took, std::chrono::seconds(1));
  EXPECT_EQ(after_change, notice) << "row 1 was owed already";
  EXPECT_EQ(SlotInFile(1, true), Slot("  9.99 "));
  std::vector<int> rows;
  for (int r = 1; r <= 20; ++r) rows.push_back(r);
  EXPECT_EQ(FrameRows(), rows);
  ASSERT_FALSE(Frames().empty());
  EXPECT_EQ(Frames()[0], RowFrameOf(1, "  9.99 ", "  1.20 "));
  EXPECT_EQ(after_catch_up, "") << "no row owed: the notice is gone";
}

// The adapter is pulled while the clerk edits: both changed rows are owed, the notice
// counts them, a try comes about every 2 s with no key, keys are still acted on at once,
// and once the adapter is back both rows arrive without a key press.
TEST_F(GridTest, RowsChangedWhileTheLineIsAwayArriveWhenItIsBack) {
  StandardFiles();
  const LinkFailure pulled{0, "/dev/ttyUSB0", EIO, LinkStep::Send, {}};
  std::vector<std::string> seen;
  std::vector<size_t> tries;
  std::vector<std::chrono::nanoseconds> times;
  auto note = [&] {
    seen.push_back(Line1());
    tries.push_back(line_.CountOf(RecordingLine::Verb::SetUp));
    times.push_back(clock_.Now());
  };
  keys_.Do([&] { line_.SetFailure(pulled); });
  keys_.Key(kSpace);            // row 1's buy mark
  keys_.Do(note);               // 0
  keys_.Keys({kDown, kSpace});  // row 2's buy mark, at once
  keys_.Do(note);               // 1
  keys_.Idle();
  keys_.Do(note);  // 2: one try after about 2 s
  keys_.Idle();
  keys_.Do(note);                                     // 3: and another
  keys_.Do([&] { line_.SetFailure(std::nullopt); });  // the adapter is back
  keys_.Idle();
  keys_.Do(note);  // 4
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);

  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], Utf8(LineNoticeText(pulled, 1)));
  EXPECT_EQ(seen[1], Utf8(LineNoticeText(pulled, 2)));
  EXPECT_EQ(seen[1].rfind("Brak 2 wierszy: COM1 (/dev/ttyUSB0): błąd przesyłania do portu", 0), 0u)
      << seen[1];
  EXPECT_LT(times[1] - times[0], std::chrono::seconds(1)) << "the keys were acted on at once";
  EXPECT_EQ(seen[2], seen[1]);
  EXPECT_EQ(seen[3], seen[1]);
  EXPECT_EQ(tries[2], tries[1] + 1);
  EXPECT_EQ(tries[3], tries[2] + 1);
  EXPECT_GE(times[3] - times[2], std::chrono::seconds(2));
  EXPECT_LT(times[3] - times[2], std::chrono::seconds(3));
  EXPECT_EQ(seen[4], "");
  EXPECT_EQ(ChangeFrames(), (std::vector<BoardFrame>{RowFrameOf(1, "  1.10.", "  1.20 "),
                                                     RowFrameOf(2, "  2.10.", "  2.20.")}));
  EXPECT_EQ(saves_.bytes_on_line_at_save.size(), 2u) << "every change saved";
  EXPECT_EQ(SlotInFile(2, true), Slot("  2.10."));
}

// A key typed during the start-up refresh is acted on at once: its change goes out between
// two rows of the refresh, and the rest of the refresh follows.
TEST_F(GridTest, KeyTypedDuringTheStartUpRefreshIsActedOnFirst) {
  StandardFiles();
  bool taken = false;
  keys_.typed_ahead = [&] { return !taken && line_.SentBytes().size() >= 3 * 11; };
  keys_.Do([&] { taken = true; });
  keys_.Key(kSpace);  // row 1's buy mark
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  std::vector<int> rows = {1, 2, 3, 1};
  for (int r = 4; r <= 20; ++r) rows.push_back(r);
  EXPECT_EQ(FrameRows(), rows);
  EXPECT_EQ(Frames()[3], RowFrameOf(1, "  1.10.", "  1.20 "));
  EXPECT_EQ(Line1(), "") << "line 1 gives up the progress at the end";
}

// A commit that goes through while other rows are owed: the notice counts down, and the
// rest go out at the next key wait.
TEST_F(GridTest, CommitOfAnOwedRowTakesItOffAndTheRestFollow) {
  StandardFiles({"USD", "EUR", "GBP"});
  const LinkFailure busy{0, "/dev/ttyS0", EWOULDBLOCK, LinkStep::Lock, {}};
  line_.SetFailure(busy);
  std::string before, after;
  keys_.Do([&] {
    before = Line1();
    line_.SetFailure(std::nullopt);
  });
  keys_.Keys({kDown, kDown, kSpace});  // row 3, while rows 1..20 are owed
  keys_.Do([&] { after = Line1(); });
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_EQ(before, Utf8(LineNoticeText(busy, 20)));
  EXPECT_NE(before.find("port zajęty przez inny program"), std::string::npos);
  std::vector<int> rows = {3, 1, 2};
  for (int r = 4; r <= 20; ++r) rows.push_back(r);
  EXPECT_EQ(FrameRows(), rows);
  EXPECT_EQ(Frames()[0], RowFrameOf(3, "  3.10.", "  3.20 "));
  EXPECT_EQ(after, "");
}

TEST(LinkNoticeTest, DeviceIsShownAsTypedAndMadeSafe) {
  LinkFailure f{2, "/dev/tty\x1b[31mX\x07\xC3\xA9\xFF", EBUSY, LinkStep::Lock, {}};
  std::string text = LinkNoticeText(f);
  for (char c : text) EXPECT_GE(static_cast<uint8_t>(c), 32) << "no control byte";
  EXPECT_EQ(text.substr(0, 6), "COM3 (");
  // Escape, BEL and the stray byte escaped; é (UTF-8 as typed) is 82h on the screen.
  EXPECT_NE(text.find("/dev/tty\\x1B[31mX\\x07\x82\\xFF"), std::string::npos) << text;
  EXPECT_EQ(Utf8(text.substr(text.find("): "))), "): port zajęty przez inny program (EBUSY)");
  EXPECT_LE(text.size(), 79u);
  LinkFailure long_path{0, std::string(200, 'p'), ENOENT, LinkStep::Open, {}};
  EXPECT_EQ(LinkNoticeText(long_path).size(), 79u);
  // A Polish name as typed, a character code page 852 lacks as "?".
  EXPECT_EQ(Utf8(LinkNoticeText({0, "/dev/łącze€", ENOENT, LinkStep::Open, {}})),
            "COM1 (/dev/łącze?): brak urządzenia portu (ENOENT)");
}

// Every cause in Polish, the OS error only as its name in brackets: no English words.
TEST(LinkNoticeTest, EveryCauseIsPolish) {
  struct Case {
    LinkFailure failure;
    const char* shown;
  } cases[] = {
      {{0, "/dev/ttyS0", EACCES, LinkStep::Open, {}},
       "COM1 (/dev/ttyS0): brak dostępu do portu (EACCES)"},
      {{0, "/dev/ttyS0", EPERM, LinkStep::Open, {}},
       "COM1 (/dev/ttyS0): brak dostępu do portu (EPERM)"},
      {{1, "/dev/ttyS1", ENOENT, LinkStep::Open, {}},
       "COM2 (/dev/ttyS1): brak urządzenia portu (ENOENT)"},
      {{1, "/dev/ttyS1", ENXIO, LinkStep::Open, {}},
       "COM2 (/dev/ttyS1): brak urządzenia portu (ENXIO)"},
      {{0, "/dev/pts/3", EBUSY, LinkStep::OwnTerminal, {}},
       "COM1 (/dev/pts/3): to terminal tego programu, nie linia tablicy (EBUSY)"},
      {{0, "/tmp/plik", ENOTTY, LinkStep::LineSettings, {}},
       "COM1 (/tmp/plik): to nie jest port szeregowy (ENOTTY)"},
      {{0, "/dev/ttyS0", EINVAL, LinkStep::LineSettings,
        "the device did not take 1200 baud 8N1 raw"},
       "COM1 (/dev/ttyS0): nie można ustawić portu (EINVAL)"},
      {{0, "/dev/ttyS0", EWOULDBLOCK, LinkStep::Lock, "the line is busy with another program"},
       "COM1 (/dev/ttyS0): port zajęty przez inny program (EAGAIN)"},
      {{3, "/dev/ttyUSB0", EIO, LinkStep::Send, {}},
       "COM4 (/dev/ttyUSB0): błąd przesyłania do portu (EIO)"},
      {{3, "/dev/ttyUSB0", ETIMEDOUT, LinkStep::Drain, "the transmitter does not empty"},
       "COM4 (/dev/ttyUSB0): port nie przyjmuje danych (ETIMEDOUT)"},
      {{1, "/dev/ttyS1", 0, LinkStep::Drain, {}}, "COM2 (/dev/ttyS1): błąd portu"},
      {{1, "/dev/ttyS1", EPROTO, LinkStep::ModemControl, {}},
       "COM2 (/dev/ttyS1): błąd portu (EPROTO)"},
      // A serial server's lock file: named, its beginning left out when it would not fit.
      {{1, "rfc2217://127.0.0.1:2001", ELOOP, LinkStep::LockFile,
        "/run/lock/rateboard/loopback-2001.lock"},
       "COM2: blokada /run/lock/rateboard/loopback-2001.lock: dowiązanie (ELOOP)"},
      {{0, "socket://tablica:4001", EISDIR, LinkStep::LockFile, "/var/lock/tb/rateboard-x.lock"},
       "COM1: blokada /var/lock/tb/rateboard-x.lock: folder (EISDIR)"},
      {{0, "socket://tablica:4001", ENOENT, LinkStep::LockFile,
        "/run/lock/rateboard/rateboard-x.lock"},
       "COM1: blokada .../rateboard-x.lock: brak folderu blokad (ENOENT)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(LinkNoticeText(c.failure)), c.shown);
    EXPECT_LE(LinkNoticeText(c.failure).size(), 80u);
  }
}

// On a chain's broker the causes are the broker's, by the step and error its line gives; a
// long URL keeps its scheme and host, and with the count of rows owed the line still fits.
TEST(LinkNoticeTest, ABrokersCausesInItsOwnWords) {
  const std::string url = "mqtt://127.0.0.1:1884/rates";
  struct Case {
    LinkFailure failure;
    const char* cause;
  } cases[] = {
      {{0, url, ECONNREFUSED, LinkStep::Connect, "the broker: Connection refused"},
       "brak połączenia z brokerem (ECONNREFUSED)"},
      {{0, url, ECONNRESET, LinkStep::Connection, "the broker went away"},
       "brak połączenia z brokerem (ECONNRESET)"},
      {{0, url, ETIMEDOUT, LinkStep::Connection, "no answer from the broker"},
       "brak odpowiedzi brokera (ETIMEDOUT)"},
      {{0, url, EACCES, LinkStep::Connect, "refused: not authorised"},
       "broker odrzucił użytkownika/hasło (EACCES)"},
      {{0, "mqtt://tablice.example.com/rates", EPERM, LinkStep::Connect, "a password..."},
       "hasło tylko przez mqtts:// (EPERM)"},
      {{0, "mqtts://localhost:8883/rates", EPROTO, LinkStep::Connect, "TLS: ..."},
       "błąd TLS połączenia z brokerem (EPROTO)"},
      {{0, url, EINVAL, LinkStep::Connect, "the TLS files are not taken"},
       "błąd ustawień w mqtt.conf (EINVAL)"},
      // The broker library, loaded at the first broker port: not mqtt.conf's fault.
      {{0, url, ENOENT, LinkStep::Connect, "cannot load the broker library libmosquitto.so.1"},
       "brak biblioteki libmosquitto (ENOENT)"},
      {{0, url, ENOEXEC, LinkStep::Connect, "cannot load the broker library libmosquitto.so.1"},
       "błędna biblioteka libmosquitto (ENOEXEC)"},
      {{0, url, EACCES, LinkStep::Open, "the broker's credentials file: ..."},
       "błąd pliku mqtt.conf (EACCES)"},
      {{0, url, EBUSY, LinkStep::Lock, "another editor holds rates/editor"},
       "kursy sieci edytuje inny program (EBUSY)"},
      {{0, url, ETIMEDOUT, LinkStep::Send, "the broker did not acknowledge the frame in time"},
       "broker nie potwierdził odbioru (ETIMEDOUT)"},
      {{0, "mqtt://", EINVAL, LinkStep::Name, "no host"}, "błędny adres brokera MQTT (EINVAL)"},
      {{0, url, EINVAL, LinkStep::Send, "row command 40 has no topic"},
       "błąd brokera MQTT (EINVAL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string text = Utf8(LinkNoticeText(c.failure));
    EXPECT_EQ(text, "COM1 (" + c.failure.device + "): " + c.cause);
    EXPECT_LE(LinkNoticeText(c.failure).size(), 79u);
  }
  const LinkFailure far{0,
                        "mqtts://broker.central-office.example.com:8883/chain/pl/south",
                        EACCES,
                        LinkStep::Connect,
                        {}};
  const std::string shown = LinkNoticeText(far);
  EXPECT_LE(shown.size(), 79u);
  EXPECT_TRUE(shown.starts_with("COM1 (mqtts://broker.")) << shown;
  EXPECT_TRUE(Utf8(shown).ends_with("): broker odrzucił użytkownika/hasło (EACCES)"))
      << Utf8(shown);
  const std::string owed = LineNoticeText(far, 12);
  EXPECT_LE(owed.size(), 79u);
  EXPECT_TRUE(Utf8(owed).starts_with("Brak 12 wierszy: COM1 (mqtts://")) << Utf8(owed);
  EXPECT_TRUE(Utf8(owed).ends_with("broker odrzucił użytkownika/hasło")) << Utf8(owed);
}

// The missing-names message names the file and the folder; a long folder keeps its end, an
// error other than a missing file is named in brackets, and line 23 never overflows.
TEST(MissingNamesTest, NamesTheFileAndTheFolder) {
  EXPECT_EQ(Utf8(MissingNamesText("/home/kasjer", ENOENT)),
            "Brak zbioru nazw walut kursy.txt w folderze /home/kasjer");
  EXPECT_EQ(Utf8(MissingNamesText("/srv/kantor", EACCES)),
            "Brak zbioru nazw walut kursy.txt w folderze /srv/kantor (EACCES)");
  EXPECT_EQ(Utf8(MissingNamesText("/home/kasjer/zażółć", ENOENT)),
            "Brak zbioru nazw walut kursy.txt w folderze /home/kasjer/zażółć");
  EXPECT_EQ(Utf8(MissingNamesText("", ENOENT)), "Brak zbioru nazw walut kursy.txt");
  const std::string deep = "/srv/" + std::string(100, 'a') + "/kantor";
  for (int error : {ENOENT, EACCES, ELOOP}) {
    const std::string text = MissingNamesText(deep, error);
    EXPECT_EQ(text.size(), 79u);
    const std::string end =
        error == ENOENT ? "aaa/kantor" : "aaa/kantor (" + ErrorName(error) + ")";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_NE(text.find(" w folderze ..."), std::string::npos) << text;
  }
}

// A value the board cannot show as typed is stored and sent as typed; line 1 says what the
// board shows instead, until the next change.
TEST(BoardViewTest, WhatTheBoardShowsOfAValue) {
  struct Case {
    const char* value;
    std::optional<std::string> board;
  };
  const Case cases[] = {
      {"  4.15", std::nullopt}, {"  4,15", std::nullopt}, {" -1.50", std::nullopt},
      {"  1 2 ", std::nullopt}, {"      ", std::nullopt}, {"12.345", std::nullopt},
      {"123456", "13456"},      {" 1..50", "1.50"},       {"  abc ", ""},
      {"   .50", "50"},         {"  4x15", "415"},        {"1.2.3.", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoardViewOf(c.value), c.board) << c.value;
  }
  EXPECT_EQ(DigitGroupText(DigitGroupOf("  4.15.")), "  4.15.");
}

TEST_F(GridTest, LineOneTellsWhatTheBoardShowsUntilTheNextChange) {
  StandardFiles();
  auto line1 = [&] {
    std::string l = Utf8(screen().LineBytes(1));
    return l.substr(0, l.find_last_not_of(' ') + 1);
  };
  std::vector<std::string> seen;
  keys_.Key(kEnter);
  keys_.Type("123456");
  keys_.Key(kEnter);
  keys_.Do([&] { seen.push_back(line1()); });
  keys_.Keys({kDown, kSpace});  // the next change: the notice goes
  keys_.Do([&] { seen.push_back(line1()); });
  keys_.Keys({kRight, kRight, kEnter});  // board row 14 (named): a value it skips
  keys_.Type("1..5");
  keys_.Key(kEnter);
  keys_.Do([&] { seen.push_back(line1()); });
  keys_.Keys({kDown, kDown, kDown, kDown, kDown, kDown, kDown, kDown, kDown, kDown,
              kEnter});  // board row 24 has no name: nothing is shown of it
  keys_.Type("123456");
  keys_.Key(kEnter);
  keys_.Do([&] { seen.push_back(line1()); });
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Wiersz 1: tablica pokaże \"13456\" zamiast \"123456\"",
                      "",
                      "Wiersz 14: tablica pokaże \"1.5\" zamiast \"  1..5\"",
                      "",
                  }));
  ASSERT_GE(ChangeFrames().size(), 1u);
  EXPECT_EQ(ChangeFrames()[0], RowFrameOf(1, "123456 ", "  1.20 ")) << "sent as typed";
  EXPECT_EQ(SlotInFile(24, true), Slot("123456 ")) << "stored as typed";
}

// Line 1 holds one notice; of those in force the read-only file comes first, then the
// board that cannot be reached, then what the board shows of a value.
TEST_F(GridTest, NoticesInForceShowInTheirOrder) {
  ReadOnlyRates read_only;
  StandardFiles();
  FileCallsInstaller read_only_in(read_only);
  auto line1 = [&] {
    std::string l = Utf8(screen().LineBytes(1));
    return l.substr(0, l.find_last_not_of(' ') + 1);
  };
  std::vector<std::string> seen;
  keys_.Do([&] {
    seen.push_back(line1());
    ClearNotice(state_.notices, NoticeKind::RatesFile);
    SetNotice(state_.notices, NoticeKind::BoardView, "board view");
    SetNotice(state_.notices, NoticeKind::Link, "link");
    ShowNotices(state_.notices);
    seen.push_back(line1());
    ClearNotice(state_.notices, NoticeKind::Link);
    ShowNotices(state_.notices);
    seen.push_back(line1());
    ClearNotice(state_.notices, NoticeKind::BoardView);
    ShowNotices(state_.notices);
    seen.push_back(line1());
  });
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"kursy.dat tylko do odczytu: zmian nie można zapisać",
                                            "link", "board view", ""}));
}

// One editor per table: a second one, started while another holds the table's lock file,
// shows who holds it (the process and its user; no program name, as the holder is no
// rateboard program), waits for a key and ends with status 1, with nothing read, sent or
// saved.
TEST_F(GridTest, SecondEditorInTheFolderDoesNotStart) {
  StandardFiles();
  const int other = ::open(".kursy.dat.lock", O_RDWR | O_CREAT, 0660);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  keys_.Keys({'x', kSpace, kF10});
  EXPECT_EQ(RunScenario(), 1);
  ::close(other);
  const std::string line23 = Utf8(screen().LineBytes(23));
  EXPECT_TRUE(line23.starts_with("Zbiór kursy.dat jest już otwarty w innym programie")) << line23;
  EXPECT_NE(line23.find("programie: (PID " + std::to_string(::getpid()) + ", "), std::string::npos)
      << line23;
  EXPECT_EQ(screen().LineBytes(24).substr(0, 24), "Nacisnij dowolny klawisz");
  EXPECT_EQ(screen().Bells(), 1u);
  EXPECT_EQ(keys_.Remaining(), 2u) << "one key taken";
  EXPECT_TRUE(Frames().empty());
  EXPECT_EQ(ReadFileBytes("kursy.dat"), rates_);
  EXPECT_FALSE(TableLockHeld());

  // Once the other has gone, the editor starts and holds the folder until it ends.
  state_ = EditorState{};
  keys_.Do([] {
    const int probe = ::open(".kursy.dat.lock", O_RDWR);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "held while the editor runs";
    ::close(probe);
  });
  keys_.Key(kF10);
  EXPECT_EQ(RunScenario(), 0);
  EXPECT_FALSE(TableLockHeld()) << "given back at the end";
}

// The count of missing rows comes first; port, device and cause follow; the OS error's
// name only where it fits.
TEST(LinkNoticeTest, MissingRowsComeFirstAndTheErrorNameGoesWhenTooLong) {
  const LinkFailure busy{0, "/dev/ttyS0", EBUSY, LinkStep::Lock, {}};
  EXPECT_EQ(Utf8(LineNoticeText(busy, 1)),
            "Brak 1 wiersza: COM1 (/dev/ttyS0): port zajęty przez inny program (EBUSY)");
  const LinkFailure eio{3, "/dev/ttyS3", EIO, LinkStep::Send, {}};
  EXPECT_EQ(Utf8(LineNoticeText(eio, 24)),
            "Brak 24 wierszy: COM4 (/dev/ttyS3): błąd przesyłania do portu (EIO)");
  const LinkFailure short_words{0, "/x", EACCES, LinkStep::Open, {}};
  EXPECT_EQ(Utf8(LineNoticeText(short_words, 2)),
            "Brak 2 wierszy: COM1 (/x): brak dostępu do portu (EACCES)");
  const LinkFailure busy_long{0, "/dev/ttyS0", EWOULDBLOCK, LinkStep::Lock, {}};
  EXPECT_EQ(Utf8(LineNoticeText(busy_long, 20)),
            "Brak 20 wierszy: COM1 (/dev/ttyS0): port zajęty przez inny program (EAGAIN)");
  // Too long: the error's name goes, then the middle of the device's path; its start and
  // its end stay.
  const LinkFailure long_path{
      0, "/dev/" + std::string(200, 'p') + "/ttyUSB0", ENOENT, LinkStep::Open, {}};
  const std::string text = Utf8(LineNoticeText(long_path, 12));
  EXPECT_EQ(LineNoticeText(long_path, 12).size(), 79u);
  EXPECT_EQ(text.rfind("Brak 12 wierszy: COM1 (/dev/ppp", 0), 0u) << text;
  EXPECT_NE(text.find("pp...pp"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("pp/ttyUSB0): brak urządzenia portu")) << text;
  // The long cause leaves little room: a device under /dev loses "/dev/" and keeps its own
  // name whole (a terminal of three digits was shown as "...ts/120").
  const LinkFailure own{0, "/dev/pts/120", EBUSY, LinkStep::OwnTerminal, {}};
  EXPECT_EQ(Utf8(LineNoticeText(own, 20)),
            "Brak 20 wierszy: COM1 (pts/120): to terminal tego programu, nie linia tablicy");
  // A serial server's URL keeps its scheme and server, and its end.
  const LinkFailure url{0,
                        "rfc2217://terminal-server-of-the-exchange-office.example.com:4001",
                        ECONNREFUSED,
                        LinkStep::Connect,
                        {}};
  const std::string shown = Utf8(LineNoticeText(url, 20));
  EXPECT_EQ(shown.rfind("Brak 20 wierszy: COM1 (rfc2217://te", 0), 0u) << shown;
  EXPECT_NE(shown.find(":4001): brak połączenia z serwerem portu"), std::string::npos) << shown;
  EXPECT_NE(shown.find("..."), std::string::npos) << shown;
}

}  // namespace
}  // namespace rb::test
