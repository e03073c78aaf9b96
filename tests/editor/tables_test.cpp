// Start-up: the names file's reading rules, the rates file of every size, the missing
// names message, the start-up refresh and the cell accessors.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "editor_env.h"
#include "notice.h"
#include "owed_rows.h"

namespace rb::test {
namespace {

const std::string kSpaces16(16, ' ');

class LoadTest : public EditorTest {
 protected:
  // LoadTables inside the program frame, then the start-up refresh of the rows it left
  // owed (the key loop's first wait); the exit status, or -1 when it returned.
  int Load() {
    int status = RunProgram([this] {
      LoadTables(state_);
      SendOwedRows(state_);
      throw ProgramExit{-1, "", ""};
    });
    return status;
  }
  std::vector<std::string> NamesNow() const {
    std::vector<std::string> v;
    for (int r = 1; r <= kBoardRows; ++r) v.push_back(state_.names[r].Text());
    return v;
  }
};

struct NamesCase {
  const char* label;
  std::string file;
  // Rows whose names differ from the start-up fill (rows 1..20 sixteen blanks, 21..24 empty).
  std::vector<std::pair<int, std::string>> names;
};

std::string Lines(int n, const char* end = "\r\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "NAME" + std::to_string(i) + end;
  return s;
}

std::vector<std::pair<int, std::string>> Numbered(int n) {
  std::vector<std::pair<int, std::string>> v;
  for (int i = 1; i <= n; ++i) v.push_back({i, "NAME" + std::to_string(i)});
  return v;
}

TEST_F(LoadTest, NamesFileReadingRules) {
  const std::vector<NamesCase> cases = {
      {"CR LF line ends", "USD\r\nEUR\r\n", {{1, "USD"}, {2, "EUR"}}},
      {"CR alone ends a line", "USD\rEUR\rGBP", {{1, "USD"}, {2, "EUR"}, {3, "GBP"}}},
      {"last line without a line end", "USD\r\nEUR", {{1, "USD"}, {2, "EUR"}}},
      {"lone LF ends a line (a Linux text editor's file)",
       "USD\nEUR\nGBP\nCHF\n",
       {{1, "USD"}, {2, "EUR"}, {3, "GBP"}, {4, "CHF"}}},
      {"CR LF is one line end, an LF after it another",
       "A\r\n\nB\r\n",
       {{1, "A"}, {2, ""}, {3, "B"}}},
      {"LF then CR LF: two line ends", "A\n\r\nB", {{1, "A"}, {2, ""}, {3, "B"}}},
      {"line ends of all three kinds mixed",
       "USD\r\nEUR\nGBP\rCHF",
       {{1, "USD"}, {2, "EUR"}, {3, "GBP"}, {4, "CHF"}}},
      {"long LF line: first 16 characters",
       "ABCDEFGHIJKLMNOPQRST\nEUR\n",
       {{1, "ABCDEFGHIJKLMNOP"}, {2, "EUR"}}},
      {"Ctrl-Z after an LF",
       "USD\n\x1a"
       "EUR\n",
       {{1, "USD"}}},
      {"Ctrl-Z after the last line end",
       "USD\r\n\x1a"
       "EUR\r\n",
       {{1, "USD"}}},
      {"Ctrl-Z inside a line ends it and the text",
       "US\x1a"
       "D\r\nEUR\r\n",
       {{1, "US"}}},
      {"Ctrl-Z right after CR, before LF", "USD\r\x1a\nEUR", {{1, "USD"}}},
      {"long line: first 16 characters",
       "ABCDEFGHIJKLMNOPQRST\r\nEUR\r\n",
       {{1, "ABCDEFGHIJKLMNOP"}, {2, "EUR"}}},
      {"spaces and case kept", "  us dollar  \r\n", {{1, "  us dollar  "}}},
      {"empty file: row 1 empty", "", {{1, ""}}},
      {"begins with Ctrl-Z",
       "\x1a"
       "USD\r\n",
       {{1, ""}}},
      {"empty line empties its row", "USD\r\n\r\nEUR\r\n", {{1, "USD"}, {2, ""}, {3, "EUR"}}},
      {"two line ends at the end", "USD\r\n\r\n", {{1, "USD"}, {2, ""}}},
      {"code page 852 bytes as they are",
       "Z\xBD"
       "ET\xA5\r\n",
       {{1,
         "Z\xBD"
         "ET\xA5"}}},
      {"5 lines", Lines(5), Numbered(5)},
      {"24 lines", Lines(24), Numbered(24)},
      {"24 lines, the last without a line end", Lines(23) + "NAME24", Numbered(24)},
      {"lines after the 24th are not read", Lines(30), Numbered(24)},
      {"long 24th line and more lines", Lines(23) + std::string(40, 'X') + "\r\nMORE\r\n",
       [] {
         auto v = Numbered(23);
         v.push_back({24, std::string(16, 'X')});
         return v;
       }()},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.label);
    state_ = EditorState{};
    WriteFileBytes("kursy.txt", c.file);
    EXPECT_EQ(Load(), -1);
    std::vector<std::string> want;
    for (int r = 1; r <= kBoardRows; ++r) want.push_back(r <= 20 ? kSpaces16 : "");
    for (const auto& [row, name] : c.names) want[static_cast<size_t>(row - 1)] = name;
    EXPECT_EQ(NamesNow(), want);
  }
  EXPECT_TRUE(Frames().empty()) << "no rates file: nothing is sent";
}

TEST_F(LoadTest, NameSlotsKeepTheirRemainingBytes) {
  // The 16 blanks of start-up stay behind a shorter name, as the slot rule says.
  WriteFileBytes("kursy.txt", "USD\r\n");
  EXPECT_EQ(Load(), -1);
  EXPECT_EQ(state_.names[1].length, 3);
  EXPECT_EQ(std::string(state_.names[1].chars.begin() + 3, state_.names[1].chars.end()),
            std::string(13, ' '));
}

TEST_F(LoadTest, MissingNamesFileShowsTheMessageWaitsForOneKeyAndFails) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended key" : "ordinary key");
    state_ = EditorState{};
    ScriptedKeys keys;
    if (extended) {
      keys.Push(Extended(kScanF1));
    } else {
      keys.Push('x');
    }
    keys.Push('y');  // must still be there: only one key is taken
    ScreenConsole console(keys, nullptr);
    ConsoleInstaller console_in(console);
    WriteFileBytes("kursy.dat", std::string(384, ' '));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunEditorProgram(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(keys.Remaining(), 1u);
    EXPECT_EQ(console.screen().Bells(), 1u);
    // The message names the file and the folder it was looked for in.
    char folder[4096];
    ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
    const std::string line23 = "Brak zbioru nazw walut kursy.txt w folderze " + std::string(folder);
    ASSERT_LE(line23.size(), 79u) << "the test folder's name is short enough to show whole";
    EXPECT_EQ(console.screen().LineBytes(23), line23 + std::string(80 - line23.size(), ' '));
    EXPECT_EQ(console.screen().LineBytes(24), "Nacisnij dowolny klawisz" + std::string(56, ' '));
    EXPECT_EQ(console.screen().ScreenCursorX(), 25);
    EXPECT_EQ(console.screen().ScreenCursorY(), 24);
    for (int y = 1; y <= 22; ++y) EXPECT_EQ(console.screen().LineBytes(y), std::string(80, ' '));
    EXPECT_TRUE(Frames().empty());
    // And on standard error, in plain words: the file, the folder, the cause.
    EXPECT_EQ(err, "rateedit: cannot read kursy.txt in " + std::string(folder) +
                       ": No such file or directory (the currency names are read from the "
                       "folder the editor starts in)\n");
  }
}

// A names file that is there but cannot be read (a folder, a disk error) counts as missing:
// the message, one key, status 1, nothing sent.
TEST_F(LoadTest, UnreadableNamesFileGivesTheMissingNamesMessage) {
  class FailingRead : public FileCalls {
   public:
    ssize_t Read(int, void*, size_t) override {
      errno = EIO;
      return -1;
    }
  } failing_read;
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "kursy.txt is a folder" : "reading kursy.txt fails (EIO)");
    state_ = EditorState{};
    ::rmdir("kursy.txt");
    ::unlink("kursy.txt");
    std::optional<FileCallsInstaller> failing_read_in;
    if (folder) {
      ASSERT_EQ(::mkdir("kursy.txt", 0755), 0);
    } else {
      WriteFileBytes("kursy.txt", "USD\r\n");
      failing_read_in.emplace(failing_read);
    }
    WriteFileBytes("kursy.dat", std::string(384, ' '));
    ScriptedKeys keys{'x'};
    ScreenConsole console(keys, nullptr);
    ConsoleInstaller console_in(console);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunEditorProgram(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    failing_read_in.reset();
    EXPECT_EQ(console.screen().LineBytes(23).substr(0, 22), "Brak zbioru nazw walut");
    EXPECT_NE(err.find(folder ? ": Is a directory (" : ": Input/output error ("), std::string::npos)
        << err;
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(ReadFileBytes("kursy.dat"), std::string(384, ' '));
  }
}

// A names file that is a FIFO nobody writes to, or a device whose line never ends, would hold
// the start (and the table's lock) for good: it is refused before it is read, as a missing
// one is (the message with ENXIO, one key, status 1, nothing sent).
TEST_F(LoadTest, NamesFileThatIsAFifoOrADeviceIsRefusedAtTheStart) {
  struct Case {
    const char* label;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"names file is a FIFO", [] { ASSERT_EQ(::mkfifo("kursy.txt", 0644), 0); }},
      {"names file is the zero device", [] { ASSERT_EQ(::symlink("/dev/zero", "kursy.txt"), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    state_ = EditorState{};
    ::unlink("kursy.txt");
    WriteFileBytes("kursy.dat", std::string(384, ' '));
    c.make();
    ScriptedKeys keys{'x'};
    ScreenConsole console(keys, nullptr);
    ConsoleInstaller console_in(console);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunEditorProgram(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(console.screen().LineBytes(23).find("(ENXIO)"), std::string::npos)
        << console.screen().LineBytes(23);
    EXPECT_NE(err.find(": No such device or address ("), std::string::npos) << err;
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(ReadFileBytes("kursy.dat"), std::string(384, ' '));
  }
  ::unlink("kursy.txt");
}

// A "kursy.dat" that is no regular file, or a link the editor may not follow (another
// user's, in a folder that user does not own), is refused before anything is read, sent or
// saved: the runtime stop with the refusal's own error, naming the file and what it is.
TEST_F(LoadTest, RatesFileThatIsNoFileOrAForeignLinkIsRefusedAtTheStart) {
  struct Case {
    const char* label;
    std::function<bool()> make;  // false: cannot be made here (needs root)
    int status;
    std::string words;  // in the standard-error line, after "kursy.dat: "
  };
  auto foreign_link = [](const char* name, const char* target) {
    if (::geteuid() != 0) return false;
    EXPECT_EQ(::symlink(target, name), 0);
    EXPECT_EQ(::lchown(name, 64002, 64002), 0);
    return true;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [] { return ::mkfifo("kursy.dat", 0644) == 0; }, ENXIO, "kursy.dat: a FIFO"},
      {"a folder", [] { return ::mkdir("kursy.dat", 0755) == 0; }, EISDIR, "kursy.dat: a folder"},
      {"another user's link to a file of the user's",
       [&] {
         WriteFileBytes("elsewhere", std::string(384, 'E'));
         return foreign_link("kursy.dat", "elsewhere");
       },
       ELOOP, "kursy.dat: a symbolic link of uid 64002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    state_ = EditorState{};
    line_.ClearRecords();
    ::unlink("kursy.dat");
    ::rmdir("kursy.dat");
    ::unlink("kursy.txt");
    WriteFileBytes("kursy.txt", "USD\r\n");
    if (!c.make()) continue;
    ProgramExit end;
    try {
      LoadTables(state_);
      end.status = -1;
    } catch (const ProgramExit& e) {
      end = e;
    }
    UnlockTable();
    EXPECT_EQ(end.status, c.status);
    EXPECT_NE(end.stderr_text.find(c.words), std::string::npos) << end.stderr_text;
    EXPECT_TRUE(Frames().empty());
    if (c.status == ELOOP) {
      EXPECT_EQ(ReadFileBytes("elsewhere"), std::string(384, 'E'));
    }
  }
}

TEST_F(LoadTest, RatesFileOfAnySizeFillsTheTableFromItsStart) {
  for (size_t size : {size_t{0}, size_t{100}, size_t{384}, size_t{1000}}) {
    SCOPED_TRACE("kursy.dat of " + std::to_string(size) + " bytes");
    state_ = EditorState{};
    line_.ClearRecords();
    WriteFileBytes("kursy.txt", CrLfLines({"USD", "EUR", "GBP", "CHF", "JPY"}));
    // Length bytes 0..7 and printable characters, so every slot is a valid text.
    std::string file(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      file[i] = i % 8 == 0 ? static_cast<char>((i / 8) % 8) : static_cast<char>('0' + i % 10);
    }
    WriteFileBytes("kursy.dat", file);
    const auto slept_before = clock_.Slept();
    EXPECT_EQ(Load(), -1);

    std::string want = file.substr(0, 384);
    want.resize(384, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(RatesBytes(state_.rates)), 384), want);
    EXPECT_EQ(ReadFileBytes("kursy.dat"), file) << "start-up does not change the file";

    // Rows 1..20 are named (five names, then sixteen blanks), sent in ascending order.
    std::vector<int> want_rows;
    for (int r = 1; r <= 20; ++r) want_rows.push_back(r);
    EXPECT_EQ(FrameRows(), want_rows);
    std::vector<BoardFrame> frames = Frames();
    for (int r = 1; r <= 20 && r <= static_cast<int>(frames.size()); ++r) {
      EXPECT_EQ(frames[static_cast<size_t>(r - 1)],
                RowFrameOf(static_cast<uint8_t>(r), state_.rates[r].buy.Text(),
                           state_.rates[r].sell.Text()));
    }
    EXPECT_EQ(clock_.Slept() - slept_before,
              20 * (10 * kLineByteTime + std::chrono::milliseconds(300)));
  }
}

TEST_F(LoadTest, RatesFileOf100BytesGivesSixRowsAndPartOfTheSeventh) {
  WriteFileBytes("kursy.txt", "USD\r\n");
  std::string file = RatesRecord([](int r, std::string& buy, std::string& sell) {
    buy = " " + std::to_string(r) + ".000";
    sell = " " + std::to_string(r) + ".50 .";
  });
  WriteFileBytes("kursy.dat", file.substr(0, 100));
  EXPECT_EQ(Load(), -1);
  for (int r = 1; r <= 6; ++r)
    EXPECT_EQ(state_.rates[r].buy.Text(), " " + std::to_string(r) + ".000");
  EXPECT_EQ(state_.rates[7].buy.length, 6);
  EXPECT_EQ(state_.rates[7].buy.Text(), std::string(" 7.") + std::string(3, '\0'));
  EXPECT_EQ(state_.rates[7].sell.length, 0);
  EXPECT_EQ(state_.rates[24].sell.length, 0);
}

TEST_F(LoadTest, MissingRatesFileGivesSevenBlanksAndSendsNothing) {
  WriteFileBytes("kursy.txt", CrLfLines({"USD", "EUR"}));
  EXPECT_EQ(Load(), -1);
  for (int r = 1; r <= kBoardRows; ++r) {
    EXPECT_EQ(state_.rates[r].buy.Text(), "       ");
    EXPECT_EQ(state_.rates[r].sell.Text(), "       ");
  }
  EXPECT_TRUE(Frames().empty());
  EXPECT_FALSE(Exists("kursy.dat")) << "no file is created at start-up";
}

TEST_F(LoadTest, LengthByteAboveSevenIsCutToTheSlot) {
  WriteFileBytes("kursy.txt", "USD\r\n");
  std::string file = RatesRecord([](int, std::string& buy, std::string& sell) {
    buy = "  1.00 ";
    sell = "  2.00.";
  });
  file[0] = static_cast<char>(200);  // row 1 buy: would run into the sell slot
  file[8] = static_cast<char>(8);    // row 1 sell
  WriteFileBytes("kursy.dat", file);
  EXPECT_EQ(Load(), -1);
  EXPECT_EQ(state_.rates[1].buy.length, 7);
  EXPECT_EQ(state_.rates[1].buy.Text(), "  1.00 ");
  EXPECT_EQ(state_.rates[1].sell.Text(), "  2.00.");
  ASSERT_FALSE(Frames().empty());
  EXPECT_EQ(Frames()[0], RowFrameOf(1, "  1.00 ", "  2.00."));
}

// Refuses to open "kursy.dat" for writing, as for a read-only file of another user.
class ReadOnlyRates : public FileCalls {
 public:
  int OpenAt(int dir, const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) != O_RDONLY && std::string_view(path).ends_with("kursy.dat")) {
      errno = EACCES;
      return -1;
    }
    return FileCalls::OpenAt(dir, path, flags, mode);
  }
};

// A "kursy.dat" that can be read but not written is loaded and sent as usual; line 1 will
// say that it is read-only (shown with the grid).
TEST_F(LoadTest, ReadOnlyRatesFileIsLoadedAndSent) {
  ReadOnlyRates calls;
  std::optional<FileCallsInstaller> calls_in;
  if (::geteuid() == 0) calls_in.emplace(calls);  // root may write a 0444 file
  WriteFileBytes("kursy.txt", "USD\r\n");
  const std::string file = RatesRecord([](int, std::string& buy, std::string& sell) {
    buy = "  4.15 ";
    sell = "  4.25.";
  });
  WriteFileBytes("kursy.dat", file);
  ASSERT_EQ(::chmod("kursy.dat", 0444), 0);
  EXPECT_EQ(Load(), -1);
  EXPECT_EQ(state_.rates[1].buy.Text(), "  4.15 ");
  EXPECT_EQ(state_.rates[24].sell.Text(), "  4.25.");
  ASSERT_EQ(Frames().size(), 20u);
  EXPECT_EQ(Frames()[0], RowFrameOf(1, "  4.15 ", "  4.25."));
  EXPECT_EQ(ReadFileBytes("kursy.dat"), file);
}

// Fails the start-up's opens of "kursy.dat" with one error each: the open for reading and
// writing, and (where there is one) the open for reading that follows.
class FailingRatesOpen : public FileCalls {
 public:
  int rdwr_error = 0;
  int rdonly_error = 0;
  int OpenAt(int dir, const char* path, int flags, mode_t mode) override {
    if (std::string_view(path) == "kursy.dat") {
      const int error = (flags & O_ACCMODE) == O_RDONLY ? rdonly_error : rdwr_error;
      if (error != 0) {
        errno = error;
        return -1;
      }
    }
    return FileCalls::OpenAt(dir, path, flags, mode);
  }
};

// Only a missing "kursy.dat" means no rates yet. Any other failure to open it stops the
// program at start-up, naming the file and the cause, before anything is drawn, sent or
// saved: a blank table would be saved over the real rates at the first change.
TEST_F(LoadTest, RatesFileThatIsThereButCannotBeOpenedStopsTheStart) {
  struct Case {
    const char* label;
    int rdwr_error;
    int rdonly_error;
    int status;  // -1: loaded with the defaults
  };
  const Case cases[] = {
      {"missing (ENOENT): defaults", ENOENT, 0, -1},
      {"a disk error (EIO)", EIO, 0, EIO},
      {"too many open files (ENFILE)", ENFILE, 0, ENFILE},
      {"writable but not readable (mode 0200)", EACCES, EACCES, EACCES},
      {"a folder (EISDIR)", EISDIR, 0, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    state_ = EditorState{};
    line_.ClearRecords();
    WriteFileBytes("kursy.txt", "USD\r\n");
    WriteFileBytes("kursy.dat", std::string(384, 'R'));
    FailingRatesOpen calls;
    calls.rdwr_error = c.rdwr_error;
    calls.rdonly_error = c.rdonly_error;
    ProgramExit end;
    {
      FileCallsInstaller calls_in(calls);
      try {
        LoadTables(state_);
        end.status = -1;
      } catch (const ProgramExit& e) {
        end = e;
      }
    }
    UnlockTable();
    EXPECT_EQ(end.status, c.status);
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(ReadFileBytes("kursy.dat"), std::string(384, 'R'));
    if (c.status > 0) {
      char code[16];
      std::snprintf(code, sizeof code, "%03d", c.status % 1000);
      EXPECT_EQ(end.stdout_text.substr(0, 17), std::string("Runtime error ") + code);
      EXPECT_NE(end.stderr_text.find("kursy.dat: open: " + std::string(std::strerror(c.status))),
                std::string::npos)
          << end.stderr_text;
      for (int y = 1; y <= 25; ++y) EXPECT_EQ(screen().LineBytes(y), std::string(80, ' '));
    } else {
      EXPECT_EQ(state_.rates[1].buy.Text(), "       ");
    }
  }
}

TEST_F(LoadTest, StartUpRefreshShowsItsProgressOnLineOne) {
  WriteFileBytes("kursy.txt", CrLfLines({"USD", "", "GBP"}));  // row 2 is not named
  WriteFileBytes("kursy.dat", std::string(384, '\0'));
  EXPECT_EQ(Load(), -1);
  std::vector<std::string> shown;
  for (const std::string& l : presenter_.lines) {
    if (l == std::string(80, ' ')) continue;
    std::string text = Utf8(l.substr(0, l.find_last_not_of(' ') + 1));
    if (shown.empty() || shown.back() != text) shown.push_back(text);
  }
  std::vector<std::string> want;
  for (int i = 1; i <= 19; ++i)
    want.push_back("Wysyłanie kursów na tablicę: wiersz " + std::to_string(i) + " z 19");
  EXPECT_EQ(shown, want);
  std::vector<int> rows;
  for (int r = 1; r <= 20; ++r) {
    if (r != 2) rows.push_back(r);
  }
  EXPECT_EQ(FrameRows(), rows);
}

TEST_F(LoadTest, TwentyFourNamesAreAllSentInOrder) {
  WriteFileBytes("kursy.txt", Lines(24));
  WriteFileBytes("kursy.dat", std::string(384, '\0'));
  EXPECT_EQ(Load(), -1);
  std::vector<int> rows;
  for (int r = 1; r <= 24; ++r) rows.push_back(r);
  EXPECT_EQ(FrameRows(), rows);
  for (const BoardFrame& f : Frames()) {
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 1, f.end()), std::vector<uint8_t>(10, 15));
  }
}

TEST(CellTest, GetCellAndSetCellAddressTheGrid) {
  struct Case {
    uint8_t column, row;
    int board_row;
    bool buy;
  };
  const Case cases[] = {{1, 1, 1, true},    {2, 1, 1, false},   {3, 5, 17, true},
                        {2, 12, 12, false}, {4, 12, 24, false}, {3, 1, 13, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
    EditorState state;
    RateText& slot = c.buy ? state.rates[c.board_row].buy : state.rates[c.board_row].sell;
    slot.Store("1234567");
    EXPECT_EQ(GetCell(state.rates, c.column, c.row), "123456");
    slot.Store("12");
    EXPECT_EQ(GetCell(state.rates, c.column, c.row), "12");
    slot.chars[6] = '.';
    SetCell(state.rates, "  4.15", c.column, c.row);
    EXPECT_EQ(slot.Text(), "  4.15.");
    // Nothing else changed.
    RateTable want{};
    (c.buy ? want[c.board_row].buy : want[c.board_row].sell) = slot;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&state.rates), 384),
              std::string(reinterpret_cast<const char*>(&want), 384));
  }
}

TEST(CellTest, SetCellOnAZeroSlotStoresAZeroMark) {
  EditorState state;
  SetCell(state.rates, "  4.15", 1, 3);
  EXPECT_EQ(state.rates[3].buy.length, 7);
  EXPECT_EQ(state.rates[3].buy.Text(), std::string("  4.15") + '\0');
}

TEST(CellTest, SetCellCutsToSevenAndKeepsTheRestOfTheSlot) {
  EditorState state;
  state.rates[2].sell.Store("abcdefg");
  SetCell(state.rates, "12", 2, 2);  // "12" + mark 'g'
  EXPECT_EQ(state.rates[2].sell.length, 3);
  EXPECT_EQ(std::string(state.rates[2].sell.chars.begin(), state.rates[2].sell.chars.end()),
            "12gdefg");
  SetCell(state.rates, "123456789", 2, 2);
  EXPECT_EQ(state.rates[2].sell.Text(), "1234567");
}

// The editor's files with nothing installed: the program stops with a message instead of
// touching a file nobody chose.
TEST(NothingInstalled, FileOperationsStopTheProgram) {
  EXPECT_DEATH(OpenReporting("kursy.txt", O_RDONLY), "internal error: no file calls installed");
}

}  // namespace
}  // namespace rb::test
