// The simulator's full-screen picture: seven-segment digits, and a layout that fits every
// terminal size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "boardsim/board_render.h"
#include "sent_frames.h"

namespace rb::sim {
namespace {

std::vector<std::string> Lines(const std::array<std::string, 3>& a) {
  return {a[0], a[1], a[2]};
}

TEST(BigDigit, DrawsSegmentsPointsMinusAndBlank) {
  struct Case {
    uint8_t code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {8, {"┏━┓ ", "┣━┫ ", "┗━┛ "}},
      {0, {"┏━┓ ", "┃ ┃ ", "┗━┛ "}},
      {1, {"  ╻ ", "  ┃ ", "  ╹ "}},
      {4, {"╻ ╻ ", "┗━┫ ", "  ╹ "}},
      {7, {"╺━┓ ", "  ┃ ", "  ╹ "}},
      {16 + 2, {"╺━┓ ", "┏━┛ ", "┗━╸•"}},
      {14, {"    ", "╺━╸ ", "    "}},
      {30, {"    ", "╺━╸ ", "   •"}},
      {15, {"    ", "    ", "    "}},
      {11, {"┏━╸ ", "┣━╸ ", "┗━╸ "}},  // a code the link never sends: "E"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lines(BigDigit(DecodeDigit(c.code))), c.lines) << int(c.code);
  }
  const auto group = BigGroup(DecodeGroup({15, 15, 19, 8, 21}));
  EXPECT_EQ(group[2], "        ╺━┛•┗━┛ ╺━┛•");
}

Board SampleBoard(int named_rows) {
  Board board;
  for (int r = 1; r <= named_rows; ++r)
    board.Apply(
        Decode(RowFrameOf(static_cast<uint8_t>(r), "  4.05 ", r == 2 ? "  4.19." : "  4.19 ")), 0);
  board.Apply(Decode(ClockFrameOf(2024, 12, 31, 23, 59, 7)), 0);
  for (const BoardFrame& f : TextUploadFrames("Witamy w kantorze")) board.Apply(Decode(f), 0);
  return board;
}

std::vector<std::string> Plain(const std::vector<ViewLine>& view) {
  std::vector<std::string> out;
  for (const ViewLine& l : view) out.push_back(PlainLine(l));
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(RenderView, FitsEveryTerminalSize) {
  const Board board = SampleBoard(24);
  for (int w : {1, 5, 20, 40, 60, 80, 100, 140, 200}) {
    for (int h : {1, 2, 3, 5, 10, 25, 40, 80}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      const auto view = RenderView(board, w, h, 0);
      EXPECT_LE(view.size(), static_cast<size_t>(h));
      for (const ViewLine& l : view) {
        int last_end = 0;
        for (const ViewLine::Span& s : l.spans) {
          EXPECT_GE(s.column, last_end) << "spans overlap";
          last_end = s.column + static_cast<int>(Columns(s.text));
          EXPECT_LE(last_end, w);
          for (unsigned char c : s.text) EXPECT_GE(c, 32);
        }
      }
    }
  }
}

TEST(RenderView, LargeDigitsWhenTheyFitOneLineARowOtherwise) {
  // Twelve named rows on 100x40: large digits, with the no-sale mark.
  const auto big = Plain(RenderView(SampleBoard(12), 100, 40, 0));
  EXPECT_TRUE(Contains(big, "┗━┫")) << "no large digits";
  EXPECT_TRUE(Contains(big, "BRAK SPRZEDAŻY"));
  EXPECT_TRUE(Contains(big, "31.12.2024 23:59:07"));
  EXPECT_TRUE(Contains(big, "12 "));
  // Twenty-four rows on 80x30: one line a row, all 24 of them.
  const auto compact = Plain(RenderView(SampleBoard(24), 80, 30, 0));
  EXPECT_FALSE(Contains(compact, "┗━┫"));
  EXPECT_TRUE(Contains(compact, "24      4.05        4.19"));
  EXPECT_TRUE(Contains(compact, " 2      4.05        4.19. BRAK SPRZEDAŻY"));
  // Too low for 24 lines but wide: two columns of rows, 13 beside 1.
  const auto two = Plain(RenderView(SampleBoard(24), 130, 20, 0));
  EXPECT_TRUE(Contains(two, " 1      4.05        4.19                  13      4.05        4.19"));
  EXPECT_FALSE(Contains(two, "┗━┫"));
  // The status line is the last line.
  EXPECT_NE(compact.back().find("test"), std::string::npos) << compact.back();
}

}  // namespace
}  // namespace rb::sim
