// The screen model: what the console's writing rules leave in the cells.
#include "console/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace rb {
namespace {

// Lines top..bottom, columns left..right of the screen, as text.
std::vector<std::string> Region(const Screen& s, int left, int top, int right, int bottom) {
  std::vector<std::string> out;
  // Screen lines and columns count from 1 and string offsets from 0, hence the left - 1.
  for (int y = top; y <= bottom; ++y)
    out.push_back(s.LineBytes(y).substr(left - 1, right - left + 1));
  return out;
}

std::vector<std::string> AttrRegion(const Screen& s, int left, int top, int right, int bottom) {
  std::vector<std::string> out;
  const std::string dump = s.AttrDump();
  for (int y = top; y <= bottom; ++y) {
    out.push_back(dump.substr((y - 1) * 161 + (left - 1) * 2, (right - left + 1) * 2));
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(Screen, StartsBlankInNormalAttributeWithWholeScreenWindow) {
  Screen s;
  std::string blank_text, normal_attrs;
  for (int y = 0; y < 25; ++y) {
    blank_text += std::string(80, ' ') + "\n";
    for (int x = 0; x < 80; ++x) normal_attrs += "07";
    normal_attrs += "\n";
  }
  EXPECT_EQ(s.TextDump(), blank_text);
  EXPECT_EQ(s.AttrDump(), normal_attrs);
  EXPECT_EQ(s.CurrentAttribute(), 7);
  EXPECT_EQ(s.WindowLeft(), 1);
  EXPECT_EQ(s.WindowTop(), 1);
  EXPECT_EQ(s.WindowRight(), 80);
  EXPECT_EQ(s.WindowBottom(), 25);
  EXPECT_EQ(s.CursorColumn(), 1);
  EXPECT_EQ(s.CursorLine(), 1);
}

TEST(Screen, WritingWrapsAtTheWindowsRightEdge) {
  Screen s;
  s.SetWindow(3, 2, 6, 4);
  s.PutText("abcdefghij");
  EXPECT_EQ(Region(s, 1, 1, 8, 5),
            (Lines{"        ", "  abcd  ", "  efgh  ", "  ij    ", "        "}));
  EXPECT_EQ(s.CursorColumn(), 3);
  EXPECT_EQ(s.CursorLine(), 3);
}

TEST(Screen, WritingPastTheBottomScrollsOnlyTheWindow) {
  Screen s;
  s.PutText(std::string(80, '#'));  // line 1, outside the window
  s.MoveCursor(1, 5);
  s.PutText("outside");
  s.SetWindow(2, 2, 4, 3);
  // The window holds two lines of three. The f fills its last cell and scrolls abc away, def moves
  // up, and gh goes on the freed bottom line.
  s.PutText("abcdefgh");
  EXPECT_EQ(Region(s, 1, 1, 5, 4), (Lines{"#####", " def ", " gh  ", "     "}));
  EXPECT_EQ(s.LineBytes(5).substr(0, 7), "outside");
  EXPECT_EQ(s.ScreenCursorX(), 4);
  EXPECT_EQ(s.ScreenCursorY(), 3);
}

TEST(Screen, ScrolledInLineTakesTheCurrentAttribute) {
  Screen s;
  s.SetWindow(1, 1, 4, 2);
  s.SetCurrentAttribute(0x1E);
  s.PutText("abc");
  s.NewLine();
  s.PutText("de");
  s.SetCurrentAttribute(0x70);
  // The cursor is on the bottom line, so this scrolls. The new line takes 0x70 in all four cells,
  // while the line moved up keeps 1E under "de" and 07 in the two cells that were not written.
  s.NewLine();
  EXPECT_EQ(Region(s, 1, 1, 4, 2), (Lines{"de  ", "    "}));
  EXPECT_EQ(AttrRegion(s, 1, 1, 4, 2), (Lines{"1E1E0707", "70707070"}));
}

// The scroll comes with the sixth character itself and does not wait for a seventh, so the cursor
// already stands at the start of an empty bottom line.
TEST(Screen, WritingTheLastCellOfTheWindowScrollsAtOnce) {
  Screen s;
  s.SetWindow(1, 1, 3, 2);
  s.PutText("abcdef");
  EXPECT_EQ(Region(s, 1, 1, 3, 2), (Lines{"def", "   "}));
  EXPECT_EQ(s.CursorColumn(), 1);
  EXPECT_EQ(s.CursorLine(), 2);
}

TEST(Screen, ControlBytesMoveTheCursorAndBelSounds) {
  struct Case {
    const char* name;
    std::string text;
    Lines region;  // the window 11,5,16,7, away from the screen's edges
    int column, line;
    unsigned bells;
  };
  // Line feed goes down without returning to column 1, so "ab\ncd" puts cd in columns 3 and 4 and
  // leaves the cursor in 5. Backspace moves without erasing, and the next character overwrites:
  // "abc\bX" gives abX. Strings with an explicit length keep a zero byte that would otherwise end
  // them.
  const std::vector<Case> cases = {
      {"CR to column 1", "abc\rX", {"Xbc   ", "      ", "      "}, 2, 1, 0},
      {"LF keeps the column", "ab\ncd", {"ab    ", "  cd  ", "      "}, 5, 2, 0},
      {"LF at the bottom scrolls", "a\n\n\nb", {"      ", "      ", " b    "}, 3, 3, 0},
      {"BS one left", "abc\bX", {"abX   ", "      ", "      "}, 4, 1, 0},
      {"BS stops at the edge", "\b\bX", {"X     ", "      ", "      "}, 2, 1, 0},
      {"BS does not go back a line", "abcdefg\b\bX", {"abcdef", "X     ", "      "}, 2, 2, 0},
      {"BEL sounds, no cell", "a\ab\a", {"ab    ", "      ", "      "}, 3, 1, 2},
      {"other control bytes are shown",
       std::string("\x01\x1b[", 3),
       {"\x01\x1b[   ", "      ", "      "},
       4,
       1,
       0},
      {"NUL is a cell too",
       std::string("a\0b", 3),
       {std::string("a\0b   ", 6), "      ", "      "},
       4,
       1,
       0},
  };
  for (const Case& c : cases) {
    Screen s;
    s.SetWindow(11, 5, 16, 7);
    s.PutText(c.text);
    EXPECT_EQ(Region(s, 11, 5, 16, 7), c.region) << c.name;
    // Nothing lands outside the window.
    size_t marks_inside = 0, marks_all = 0;
    // Each region line is six cells wide, so what is not blank is a mark. Zero bytes and other
    // shown control bytes count as marks too.
    for (const std::string& line : c.region)
      marks_inside += 6 - std::count(line.begin(), line.end(), ' ');
    const std::string dump = s.TextDump();
    // The 25 line ends of the dump are neither blanks nor marks. With four letters written, 2025
    // bytes less 1996 blanks less 25 gives 4, and a larger result would mean a cell written
    // outside the window.
    marks_all = dump.size() - std::count(dump.begin(), dump.end(), ' ') - 25;
    EXPECT_EQ(marks_all, marks_inside) << c.name;
    EXPECT_EQ(s.CursorColumn(), c.column) << c.name;
    EXPECT_EQ(s.CursorLine(), c.line) << c.name;
    EXPECT_EQ(s.Bells(), c.bells) << c.name;
  }
}

TEST(Screen, NewLineIsCrLf) {
  Screen s;
  s.SetWindow(5, 5, 20, 10);
  s.MoveCursor(7, 2);
  s.NewLine();
  EXPECT_EQ(s.CursorColumn(), 1);
  EXPECT_EQ(s.CursorLine(), 3);
}

TEST(Screen, WidthPadsWithBlanksOnTheLeft) {
  struct Case {
    std::string text;
    int width;
    std::string shown;
  };
  // The width is a minimum: "4.15" in 6 gets two blanks, while "1234567" is longer than 6 and is
  // shown whole. A width of 0 adds nothing, and an empty text with a width gives blanks alone.
  const std::vector<Case> cases = {
      {"4.15", 6, "  4.15|"}, {"123456", 6, "123456|"}, {"1234567", 6, "1234567|"},
      {"", 6, "      |"},     {"ab", 0, "ab|"},         {"", 0, "|"},
  };
  for (const Case& c : cases) {
    Screen s;
    s.SetCurrentAttribute(0x70);
    s.PutText(c.text, c.width);
    s.PutText("|");
    EXPECT_EQ(s.LineBytes(1).substr(0, c.shown.size()), c.shown) << c.text << "/" << c.width;
    // The padding is written in the current attribute like the text.
    EXPECT_EQ(s.At(static_cast<int>(c.shown.size()), 1).attr, 0x70);
    // The cell after the bar was not written and keeps the starting attribute 7.
    EXPECT_EQ(s.At(static_cast<int>(c.shown.size()) + 1, 1).attr, 7);
  }
}

TEST(Screen, SetWindowIgnoresBadRectangles) {
  struct Case {
    int left, top, right, bottom;
    bool taken;
  };
  // A rectangle may be a single cell but must lie within 80 by 25 and must not have its left
  // beyond its right or its top beyond its bottom. A bad one is ignored as a whole, not clipped.
  const std::vector<Case> cases = {
      {1, 1, 80, 25, true},  {5, 5, 5, 5, true},    {80, 25, 80, 25, true}, {0, 1, 80, 25, false},
      {1, 0, 80, 25, false}, {1, 1, 81, 25, false}, {1, 1, 80, 26, false},  {6, 1, 5, 25, false},
      {1, 6, 80, 5, false},  {-3, -3, 2, 2, false},
  };
  for (const Case& c : cases) {
    Screen s;
    s.SetWindow(10, 10, 20, 20);
    // The cursor is moved off the corner so that both outcomes show: an accepted window puts it at
    // its own top left, an ignored one leaves it at 3,3.
    s.MoveCursor(3, 3);
    s.SetWindow(c.left, c.top, c.right, c.bottom);
    if (c.taken) {
      EXPECT_EQ(s.WindowLeft(), c.left);
      EXPECT_EQ(s.WindowTop(), c.top);
      EXPECT_EQ(s.WindowRight(), c.right);
      EXPECT_EQ(s.WindowBottom(), c.bottom);
      EXPECT_EQ(s.ScreenCursorX(), c.left);
      EXPECT_EQ(s.ScreenCursorY(), c.top);
    } else {
      EXPECT_EQ(s.WindowLeft(), 10) << c.left << "," << c.top << "," << c.right << "," << c.bottom;
      EXPECT_EQ(s.WindowBottom(), 20);
      EXPECT_EQ(s.CursorColumn(), 3);  // an ignored window leaves the cursor too
      EXPECT_EQ(s.CursorLine(), 3);
    }
  }
}

TEST(Screen, MoveCursorOutsideTheWindowIsIgnored) {
  struct Case {
    int column, line;
    bool taken;
  };
  // The window from 10,10 to 20,15 has 11 columns and 6 lines, so 11,6 is its last cell and 12,6
  // and 11,7 are just outside. Such a move is dropped, not clamped to the edge.
  const std::vector<Case> cases = {{1, 1, true},  {11, 6, true}, {12, 6, false}, {11, 7, false},
                                   {0, 3, false}, {3, 0, false}, {-1, 2, false}, {80, 25, false}};
  for (const Case& c : cases) {
    Screen s;
    s.SetWindow(10, 10, 20, 15);
    s.MoveCursor(2, 2);
    s.MoveCursor(c.column, c.line);
    EXPECT_EQ(s.CursorColumn(), c.taken ? c.column : 2) << c.column << "," << c.line;
    EXPECT_EQ(s.CursorLine(), c.taken ? c.line : 2) << c.column << "," << c.line;
  }
}

TEST(Screen, ClearWindowBlanksOnlyTheWindowInTheCurrentAttribute) {
  Screen s;
  for (int i = 0; i < 3; ++i) s.PutText("xxxxxx"), s.NewLine();
  s.SetWindow(2, 2, 4, 3);
  // Starting away from the corner shows that clearing also sends the cursor home.
  s.MoveCursor(2, 2);
  s.SetCurrentAttribute(0x1F);
  s.ClearWindow();
  EXPECT_EQ(Region(s, 1, 1, 6, 4), (Lines{"xxxxxx", "x   xx", "x   xx", "      "}));
  EXPECT_EQ(AttrRegion(s, 1, 1, 6, 3), (Lines{"070707070707", "071F1F1F0707", "071F1F1F0707"}));
  EXPECT_EQ(s.CursorColumn(), 1);
  EXPECT_EQ(s.CursorLine(), 1);
}

TEST(Screen, BrightAndDimSwitchOnlyBitThree) {
  Screen s;
  s.SetCurrentAttribute(0x70);
  s.SetBright();
  EXPECT_EQ(s.CurrentAttribute(), 0x78);
  s.PutText("a");
  // A repeated call must change nothing: the bit is set, not toggled, so 0x78 stays 0x78. SetDim
  // is checked the same way below.
  s.SetBright();
  EXPECT_EQ(s.CurrentAttribute(), 0x78);
  s.SetDim();
  EXPECT_EQ(s.CurrentAttribute(), 0x70);
  s.PutText("b");
  s.SetDim();
  EXPECT_EQ(s.CurrentAttribute(), 0x70);
  s.SetCurrentAttribute(0x0F);
  s.SetDim();
  EXPECT_EQ(s.CurrentAttribute(), 0x07);
  // Cells keep the attribute in force when they were written: 78 for a, 70 for b, and 07 for the
  // third cell, which was not touched.
  EXPECT_EQ(AttrRegion(s, 1, 1, 3, 1), (Lines{"787007"}));
}

TEST(Screen, TextDumpHasTwentyFiveLinesOfEightyBytes) {
  Screen s;
  s.MoveCursor(80, 25);
  s.PutText("\xA5");  // ą in code page 852, in the last cell; the screen scrolls
  const std::string dump = s.TextDump();
  ASSERT_EQ(dump.size(), 25u * 81u);
  EXPECT_EQ(dump.substr(23 * 81 + 79, 2), "\xA5\n");
  EXPECT_EQ(s.At(80, 24).ch, 0xA5);
}

}  // namespace
}  // namespace rb

namespace rb {
namespace {

// Data such as a currency name is shown as it stands: its control bytes are glyphs that take
// one cell each, never a bell, a line end or a step back.
TEST(Screen, GlyphsShowControlBytesInPlace) {
  Screen s;
  s.MoveCursor(5, 3);
  s.PutGlyphs(std::string("A\a\b\n\rB\x1b", 7), 9);
  EXPECT_EQ(s.LineBytes(3).substr(4, 9), std::string("  A\a\b\n\rB\x1b", 9));
  EXPECT_EQ(s.Bells(), 0u);
  EXPECT_EQ(s.ScreenCursorX(), 14);
  EXPECT_EQ(s.ScreenCursorY(), 3);
  EXPECT_EQ(s.LineBytes(4), std::string(80, ' '));
}

TEST(Screen, GlyphsWrapLikeText) {
  Screen s;
  s.MoveCursor(79, 1);
  s.PutGlyphs("\n\n\n");
  EXPECT_EQ(s.At(79, 1).ch, '\n');
  EXPECT_EQ(s.At(80, 1).ch, '\n');
  EXPECT_EQ(s.At(1, 2).ch, '\n');
  EXPECT_EQ(s.ScreenCursorX(), 2);
  EXPECT_EQ(s.ScreenCursorY(), 2);
}

}  // namespace
}  // namespace rb
