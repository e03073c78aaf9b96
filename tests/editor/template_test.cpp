// The template decoder on hand-made tables, and the editor's own template against the
// format's limits and the grid it must leave free.
#include "template.h"

#include "editor_env.h"

namespace rb::test {
namespace {

// A table from plain (not yet complemented) line bytes.
TemplateData Table(const std::vector<std::string>& lines) {
  // Zeroed first, so entries past the last line keep length 0. Nothing checks capacity: callers
  // pass no more lines, and no longer ones, than the table holds.
  TemplateData t{};
  t[0].length = 1;
  // Entry 0 is the header: its one byte is the complemented line count, so two lines store 0xFD.
  // The text starts at entry 1.
  t[0].chars[0] = static_cast<uint8_t>(~lines.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    t[k + 1].length = static_cast<uint8_t>(lines[k].size());
    for (size_t i = 0; i < lines[k].size(); ++i)
      t[k + 1].chars[i] = static_cast<uint8_t>(~lines[k][i]);
  }
  return t;
}

// A run is three bytes: 27, the count, the character. The braces make a string of exactly three
// chars, so a count of 0 stays inside it as a NUL instead of ending it.
std::string RunOf(uint8_t n, char ch) {
  return std::string{'\x1b', static_cast<char>(n), ch};
}

class TemplateTest : public ::testing::Test {
 protected:
  // The tests compare the final attribute with 7, so each one must start from it.
  void SetUp() override { SetCurrentAttribute(7); }
  const Screen& screen() const { return console_.screen(); }
  std::string Line(int y) const { return screen().LineBytes(y); }
  std::string Trimmed(int y) const {
    std::string l = Line(y);
    // On a blank line the search gives npos, and npos + 1 wraps to 0, so the result is empty.
    return l.substr(0, l.find_last_not_of(' ') + 1);
  }
  void ExpectWholeWindowAndHome() const {
    EXPECT_EQ(screen().WindowLeft(), 1);
    EXPECT_EQ(screen().WindowTop(), 1);
    EXPECT_EQ(screen().WindowRight(), 80);
    EXPECT_EQ(screen().WindowBottom(), 25);
    EXPECT_EQ(screen().ScreenCursorX(), 1);
    EXPECT_EQ(screen().ScreenCursorY(), 1);
  }

  // Declaration order matters: the console is built on the keys and the installer on the console,
  // and they are destroyed in reverse.
  ScriptedKeys keys_;
  ScreenConsole console_{keys_, nullptr};
  ConsoleInstaller console_in_{console_};
};

TEST_F(TemplateTest, NoLinesOnlyClears) {
  // A stray character and a moved cursor make the clear and the homing visible even though the
  // table writes nothing.
  console_.screen().At(10, 10).ch = 'X';
  console_.screen().MoveCursor(30, 20);
  DrawTemplate(Table({}));
  EXPECT_EQ(screen().TextDump(), Screen().TextDump());
  ExpectWholeWindowAndHome();
  EXPECT_EQ(CurrentAttribute(), 7);
}

TEST_F(TemplateTest, LinesStartOnScreenLineTwo) {
  DrawTemplate(Table({"AB", "C"}));
  EXPECT_EQ(Trimmed(1), "");
  EXPECT_EQ(Trimmed(2), "AB");
  EXPECT_EQ(Trimmed(3), "C");
  ExpectWholeWindowAndHome();
}

TEST_F(TemplateTest, Runs) {
  struct Case {
    const char* label;
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {"count 0 writes nothing and uses three bytes", "A" + RunOf(0, 'X') + "B", "AB"},
      {"a run of spaces and text after it", RunOf(5, ' ') + "x", "     x"},
      {"a run of 42 writes stars", "a" + RunOf(3, '*') + "b", "a***b"},
      {"a run of 27 writes that byte", RunOf(1, '\x1b') + "z", "\x1bz"},
      {"run character 0xCD", RunOf(4, '\xCD'), "\xCD\xCD\xCD\xCD"},
      {"count 255 wraps onto following lines", RunOf(255, '-'), std::string(80, '-')},
  };
  // The cases share one screen; each draw clears what the previous case left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DrawTemplate(Table({c.line}));
    EXPECT_EQ(Line(2).substr(0, c.shown.size()), c.shown);
    // The prefix check alone would miss stray characters after the text. The size is that of the
    // stored line, so the run of 255, three bytes long, is compared here too.
    if (c.line.size() < 10) {
      EXPECT_EQ(Trimmed(2), c.shown);
    }
    EXPECT_EQ(CurrentAttribute(), 7) << "runs never switch the intensity";
  }
  // 255 characters: three full lines and 15 on the fourth; the line end takes one more.
  DrawTemplate(Table({RunOf(255, '-'), "next"}));
  EXPECT_EQ(Line(5), std::string(15, '-') + std::string(65, ' '));
  EXPECT_EQ(Trimmed(6), "next");
}

TEST_F(TemplateTest, SwitchesCarryAcrossLines) {
  // A star takes no column, so b lands in column 2. The first star turns 7 into 15, which holds
  // through c and d; the second restores 7 before e.
  DrawTemplate(Table({"a*b", "c", "d*e"}));
  EXPECT_EQ(Trimmed(2), "ab");
  EXPECT_EQ(screen().At(1, 2).attr, 7);
  EXPECT_EQ(screen().At(2, 2).attr, 15);
  EXPECT_EQ(screen().At(1, 3).attr, 15) << "still bright on the next line";
  EXPECT_EQ(screen().At(1, 4).attr, 15);
  EXPECT_EQ(screen().At(2, 4).attr, 7);
  EXPECT_EQ(CurrentAttribute(), 7);
}

TEST_F(TemplateTest, OddAndEvenSwitchCounts) {
  struct Case {
    std::vector<std::string> lines;
    uint8_t start, end;
  };
  const Case cases[] = {
      {{"*x"}, 7, 15},
      {{"*x*"}, 7, 7},
      {{"*", "*", "*"}, 7, 15},
      {{"**", "**"}, 7, 7},
      {{"x"}, 7, 7},
      // The state starts low whatever the attribute holds: the first switch brightens.
      {{"*a*b"}, 15, 7},
  };
  // The end attribute depends on the number of switches in the whole table, not per line: three
  // lines of one star end at 15, two lines of two stars at 7.
  for (const Case& c : cases) {
    SetCurrentAttribute(c.start);
    DrawTemplate(Table(c.lines));
    EXPECT_EQ(CurrentAttribute(), c.end) << c.lines.size() << " lines from " << int(c.start);
  }
}

TEST_F(TemplateTest, ScreenIsClearedInTheStartingAttribute) {
  SetCurrentAttribute(0x17);
  DrawTemplate(Table({"x"}));
  EXPECT_EQ(screen().At(80, 25).attr, 0x17);
  EXPECT_EQ(screen().At(1, 1).attr, 0x17);
}

TEST_F(TemplateTest, BytesTheConsoleActsOn) {
  // BEL sounds, CR back to column 1, LF one line down, BS one left but not past column 1.
  DrawTemplate(Table({std::string("\x07") + "ab\rX", "\bq", "c\nd", "xy\b\bZ"}));
  EXPECT_EQ(screen().Bells(), 1u);
  EXPECT_EQ(Trimmed(2), "Xb");
  EXPECT_EQ(Trimmed(3), "q");
  EXPECT_EQ(Trimmed(4), "c");
  EXPECT_EQ(Trimmed(5), " d");
  EXPECT_EQ(Trimmed(6), "Zy");
}

TEST_F(TemplateTest, LineOf80PushesLaterLinesDown) {
  DrawTemplate(Table({std::string(80, '='), "next"}));
  EXPECT_EQ(Line(2), std::string(80, '='));
  EXPECT_EQ(Trimmed(3), "");
  EXPECT_EQ(Trimmed(4), "next");
}

TEST_F(TemplateTest, TwentyTwoLinesNeverScroll) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 22; ++i) lines.push_back("L" + std::to_string(i));
  DrawTemplate(Table(lines));
  EXPECT_EQ(Trimmed(1), "");
  for (int i = 1; i <= 22; ++i) EXPECT_EQ(Trimmed(i + 1), "L" + std::to_string(i));
}

// The editor's own template.

TEST_F(TemplateTest, OwnTemplateKeepsTheFormatsLimits) {
  const TemplateData& t = TemplateTable;
  EXPECT_EQ(t[0].length, 1);
  // The complement is computed as an int, so it must be cut back to a byte before use: 0xFD gives
  // 2.
  const int n = static_cast<uint8_t>(~t[0].chars[0]);
  EXPECT_LE(n, 22);
  EXPECT_GE(n, 19) << "the grid lines 9..20 are part of it";
  for (int k = 1; k <= n; ++k) {
    SCOPED_TRACE("line " + std::to_string(k));
    const TemplateLine& line = t[static_cast<size_t>(k)];
    ASSERT_GE(line.length, 1);
    ASSERT_LE(line.length, 90);
    // Width counts screen columns, not stored bytes: a run of four spaces is three bytes but four
    // columns, and a star is none.
    int width = 0;
    for (int p = 1; p <= line.length; ++p) {
      uint8_t b = static_cast<uint8_t>(~line.At(p));
      // Runs are tested before stars because a run's count or character may itself be 42. The
      // run's character replaces b for the control byte check below; the count is exempt, since 7
      // or 10 is a valid count.
      if (b == 27) {
        ASSERT_LE(p + 2, line.length) << "a run lies within its line";
        width += static_cast<uint8_t>(~line.At(p + 1));
        b = static_cast<uint8_t>(~line.At(p + 2));
        p += 2;
      } else if (b == 42) {
        continue;
      } else {
        ++width;
      }
      // The console acts on these bytes instead of showing them, which would make the width count
      // wrong.
      EXPECT_TRUE(b != 7 && b != 8 && b != 10 && b != 13) << "byte " << int(b);
    }
    EXPECT_LT(width, 80) << "no line reaches column 80";
  }
  for (int k = n + 1; k <= 22; ++k) EXPECT_EQ(t[static_cast<size_t>(k)].length, 0);
}

TEST_F(TemplateTest, OwnTemplateDrawing) {
  DrawTemplate();
  ExpectWholeWindowAndHome();
  EXPECT_EQ(CurrentAttribute(), 7) << "the grid is written in the normal attribute";
  EXPECT_EQ(Line(1), std::string(80, ' ')) << "line 1 is left blank";
  EXPECT_EQ(screen().Bells(), 0u);
  // Every cell the grid writes holds a space.
  for (int y = 9; y <= 20; ++y) {
    // Columns count from 1 and substr from 0, hence from - 1. Each half has 34 columns.
    for (auto [from, to] : {std::pair{6, 39}, std::pair{44, 77}}) {
      EXPECT_EQ(Line(y).substr(from - 1, to - from + 1), std::string(to - from + 1, ' '))
          << "screen line " << y << " columns " << from << ".." << to;
    }
  }
  for (int y = 1; y <= 25; ++y) EXPECT_EQ(screen().At(80, y).ch, ' ') << "column 80, line " << y;
  // What the operator sees: a title, headings over both halves, the key help, a frame.
  std::string all = Utf8(screen().TextDump());
  for (const char* text : {"TABLICA KURSÓW WALUT", "Waluta", "Kupno", "Sprzedaż", "Enter", "Spacja",
                           "F10", "koniec", "↑↓←→"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  // The line is cut while each cell is still one byte; after conversion to UTF-8 the offsets would
  // no longer be columns. The first 41 cells include the middle frame.
  EXPECT_EQ(Utf8(Line(7).substr(0, 41)), "  ║  Waluta             Kupno Sprzedaż  ║");
  EXPECT_EQ(Utf8(Line(7).substr(41, 38)), "  Waluta             Kupno Sprzedaż  ║");
  EXPECT_EQ(screen().At(3, 2).ch, 0xC9);    // ╔
  EXPECT_EQ(screen().At(79, 2).ch, 0xBB);   // ╗
  EXPECT_EQ(screen().At(41, 5).ch, 0xCB);   // ╦
  EXPECT_EQ(screen().At(41, 14).ch, 0xBA);  // ║
  EXPECT_EQ(screen().At(3, 23).ch, 0xC8);   // ╚
  EXPECT_EQ(screen().At(79, 23).ch, 0xBC);  // ╝
  // Headings over the values they name.
  EXPECT_EQ(Line(7).substr(5, 6), "Waluta");
  EXPECT_EQ(Line(7).substr(24, 5), "Kupno");
  // The right half repeats the left 38 columns further on: offset 5 becomes 43, and 24 becomes 62.
  EXPECT_EQ(Line(7).substr(43, 6), "Waluta");
  EXPECT_EQ(Line(7).substr(62, 5), "Kupno");
  EXPECT_EQ(screen().At(6, 7).attr, 15) << "headings are bright";
  EXPECT_EQ(screen().At(3, 7).attr, 7) << "the frame is not";
}

TEST(Cp852LiteralTest, EveryCharacterOfTheEditorsTextsIsItsCodePage852Byte) {
  const char32_t chars[] = {U'ą', U'Ą', U'ć', U'Ć', U'ę', U'Ę', U'ł', U'Ł', U'ń', U'Ń',
                            U'ó', U'Ó', U'ś', U'Ś', U'ź', U'Ź', U'ż', U'Ż', U'═', U'║',
                            U'╔', U'╗', U'╚', U'╝', U'╠', U'╣', U'╦', U'╩', U'╬', U'─',
                            U'│', U'┼', U'├', U'┤', U'┬', U'┴', U'┌', U'┐', U'└', U'┘',
                            U'░', U'▒', U'▓', U'█', U'■', U'↑', U'↓', U'→', U'←'};
  for (char32_t c : chars) {
    int b = Cp852Of(c);
    // Stops before the cast below, which would turn a negative result into a plausible byte.
    ASSERT_GE(b, 0);
    EXPECT_EQ(Cp852ToUnicode(static_cast<uint8_t>(b)), c) << "U+" << std::hex << uint32_t(c);
  }
  EXPECT_EQ(Cp852("ą").view(), "\xA5");
}

TEST(EncodeTemplateTest, RepeatsBecomeRunsAndEscapeIsARunOfOne) {
  const std::string_view lines[] = {"ab    c*d*", "\x1b"};
  TemplateData t = EncodeTemplate(lines, 2);
  // Undoes the complement, so stored lines can be compared with readable text.
  auto plain = [&](int k) {
    std::string s;
    for (int p = 1; p <= t[static_cast<size_t>(k)].length; ++p)
      s += static_cast<char>(~t[static_cast<size_t>(k)].At(p));
    return s;
  };
  EXPECT_EQ(plain(1), "ab" + RunOf(4, ' ') + "c*d*");
  // A bare 27 would be read as the start of a run, so even a single one has to be stored as a run.
  EXPECT_EQ(plain(2), RunOf(1, '\x1b'));
  EXPECT_EQ(static_cast<uint8_t>(~t[0].chars[0]), 2);
  // As a run this would take only three bytes; it is refused for its 80 columns.
  std::string wide(80, 'x');
  const std::string_view wide_line[] = {wide};
  EXPECT_THROW(EncodeTemplate(wide_line, 1), std::length_error) << "reaches column 80";
  std::string varied;
  // Alternating A and B leaves no repeats to shorten, so 79 columns also take 79 bytes.
  for (int i = 0; i < 79; ++i) varied += static_cast<char>('A' + i % 2);
  const std::string_view fits[] = {varied};
  EXPECT_NO_THROW(EncodeTemplate(fits, 1));
  // The twelve stars add bytes but no columns, so the width stays at 79 and only the 90-byte limit
  // is exceeded.
  std::string crowded = varied + std::string("**********") + "**";  // 91 stored bytes
  const std::string_view crowded_line[] = {crowded};
  EXPECT_THROW(EncodeTemplate(crowded_line, 1), std::length_error);
  const std::string_view bell[] = {"a\ab"};
  EXPECT_THROW(EncodeTemplate(bell, 1), std::domain_error);
}

}  // namespace
}  // namespace rb::test
