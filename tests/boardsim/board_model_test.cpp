// The simulated board's state and log lines, from the board link's own frames: rows, the
// clock running on, text uploads of every length, the test pattern, the cursor, the
// scrolling message and the picture.
#include "boardsim/board_model.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "sent_frames.h"

namespace rb::sim {
namespace {

TEST(Board, NotesUnknownAndMalformedFramesAsProblems) {
  Board board;
  BoardFrame f{};
  f[0] = 100;
  const std::string line = board.Apply(Decode(f), 0);
  EXPECT_NE(line.find("unknown"), std::string::npos) << line;
  EXPECT_NE(line.find("64 00 00"), std::string::npos) << line;
  EXPECT_EQ(board.UnknownCount(), 1);
  ASSERT_EQ(board.Problems().size(), 1u);
  EXPECT_EQ(board.Problems().back(), line);

  BoardFrame speed = SpeedFrameOf("5", "20");
  speed[10] = 0;
  board.Apply(Decode(speed), 0);
  EXPECT_EQ(board.MalformedCount(), 1);
  EXPECT_EQ(board.Speed1(), 5);  // the default speed stays
}

TEST(Board, ClockRunsOnFromTheClockFrame) {
  Board board;
  EXPECT_EQ(board.ClockText(0), "");
  board.Apply(Decode(ClockFrameOf(2024, 12, 31, 23, 59, 7)), 1000);
  EXPECT_EQ(board.ClockText(1000), "31.12.2024 23:59:07");
  EXPECT_EQ(board.ClockText(1999), "31.12.2024 23:59:07");
  EXPECT_EQ(board.ClockText(2000), "31.12.2024 23:59:08");
  EXPECT_EQ(board.ClockText(1000 + 53'000), "01.01.2025 00:00:00");
  EXPECT_EQ(board.ClockText(1000 + 53'000 + 59LL * 86'400'000), "01.03.2025 00:00:00");
  board.Apply(Decode(ClockFrameOf(2028, 2, 28, 23, 59, 59)), 5000);
  EXPECT_EQ(board.ClockText(6000), "29.02.2028 00:00:00");
  board.Apply(Decode(ClockFrameOf(2100, 1, 1, 0, 0, 0)), 7000);
  EXPECT_EQ(board.ClockText(7000), "??.??.???? ??:??:??");
}

// A text upload as the board gets it: every frame of TextUploadFrames, in order.
std::string Reassemble(const std::string& file, Board& board, int64_t at = 0) {
  for (const BoardFrame& f : TextUploadFrames(file)) {
    const DecodedFrame d = Decode(f);
    EXPECT_EQ(d.kind, FrameKind::TextBlock);
    board.Apply(d, at);
  }
  EXPECT_FALSE(board.Uploading());
  return board.Message();
}

TEST(Board, ReassemblesTextUploadsOfEveryLength) {
  std::mt19937 random(852);
  std::uniform_int_distribution<int> nonzero(1, 255);
  std::string all;
  for (int i = 0; i < 2000; ++i) all += static_cast<char>(nonzero(random));
  Board board;
  for (size_t n = 0; n <= 1016; ++n) {
    const std::string file = all.substr(0, n);
    ASSERT_EQ(Reassemble(file, board), file) << n << " bytes";
  }
  // Of a longer file the board gets the first 1016 bytes, and no end frame.
  EXPECT_EQ(Reassemble(all, board), all.substr(0, 1016));
}

TEST(Board, ZerosAtTheEndOfAnUploadAreFill) {
  Board board;
  // Zero bytes at the end of the file look exactly like the fill of the last block.
  EXPECT_EQ(Reassemble(std::string("abc\0\0", 5), board), "abc");
  // Inside a block they stay.
  EXPECT_EQ(Reassemble(std::string("a\0b", 3), board), std::string("a\0b", 3));
  // Eight zeros filling a whole block look like the end frame: the upload ends there and
  // the blocks after it are reported, not taken.
  const std::string file = std::string("12345678") + std::string(8, '\0') + "tail";
  EXPECT_EQ(Reassemble(file, board), "12345678");
  EXPECT_FALSE(board.Problems().empty());
}

TEST(Board, AFreshUploadReplacesAnUnfinishedOne) {
  Board board;
  const std::vector<BoardFrame> first = TextUploadFrames("first text, never ended");
  board.Apply(Decode(first[0]), 0);
  board.Apply(Decode(first[1]), 0);
  EXPECT_TRUE(board.Uploading());
  EXPECT_EQ(Reassemble("second", board), "second");
  // A lost block is noted and the rest still taken.
  std::vector<BoardFrame> frames = TextUploadFrames("0123456789abcdefXYZ");
  frames.erase(frames.begin() + 1);
  for (const BoardFrame& f : frames) board.Apply(Decode(f), 0);
  EXPECT_EQ(board.Message(), "01234567XYZ");
  EXPECT_NE(board.Problems().back().find("expected block 129"), std::string::npos);
}

TEST(Board, ShowsTheTestPatternAndCursorStates) {
  Board board;
  board.Apply(Decode(RowFrameOf(3, "  1.23", "  4.56")), 0);
  board.Apply(Decode(CommandFrameOf(35)), 0);
  EXPECT_TRUE(board.TestOn());
  EXPECT_EQ(GroupText(board.ShownBuy(3)), "8.8.8.8.8.");
  EXPECT_EQ(GroupText(board.ShownSell(20)), "8.8.8.8.8.");
  board.Apply(Decode(CommandFrameOf(36)), 0);
  EXPECT_EQ(GroupText(board.ShownBuy(3)), "  1.23");
  EXPECT_EQ(GroupText(board.ShownBuy(20)), "     ");

  board.Apply(Decode(RowFrameOf(65, "12", "")), 0);
  EXPECT_TRUE(board.Cursor().shown);
  EXPECT_EQ(board.Cursor().command, 65);
  board.Apply(Decode(CommandFrameOf(92)), 0);
  board.Apply(Decode(CommandFrameOf(93)), 0);
  board.Apply(Decode(CommandFrameOf(93)), 0);
  EXPECT_EQ(board.Cursor().dot_toggles, 1);
  EXPECT_EQ(board.Cursor().brak_toggles, 2);
  EXPECT_NE(board.StatusText(0).find("kursor 65"), std::string::npos) << board.StatusText(0);
  board.Apply(Decode(CommandFrameOf(90)), 0);
  EXPECT_FALSE(board.Cursor().shown);

  board.Apply(Decode(CommandFrameOf(40)), 1000);
  EXPECT_NE(board.MessageWindow(60, 1000).find("symulator"), std::string::npos);
  EXPECT_EQ(board.MessageWindow(60, 1000 + kMakerShowMs), std::string(60, ' '));
}

TEST(Board, ScrollsTheMessageAtTheSpeedLastSet) {
  Board board;
  board.Apply(Decode(SpeedFrameOf("0", "0")), 0);
  EXPECT_EQ(board.ScrollStepMs(), 20);
  Reassemble("ABC", board, 1000);
  // The text enters from the right and runs to the left; with a gap of 0 it leaves the
  // window completely before it comes again.
  EXPECT_EQ(board.MessageWindow(5, 1000), "     ");
  EXPECT_EQ(board.MessageWindow(5, 1020), "    A");
  EXPECT_EQ(board.MessageWindow(5, 1100), "ABC  ");
  EXPECT_EQ(board.MessageWindow(5, 1120), "BC   ");
  EXPECT_EQ(board.MessageWindow(5, 1100 + 8 * 20), "ABC  ");
  // A slower speed from now on: the text goes on from where it stands, with the new gap.
  board.Apply(Decode(SpeedFrameOf("9", "1")), 1100);
  EXPECT_EQ(board.ScrollStepMs(), 200);
  EXPECT_EQ(board.MessageWindow(5, 1299), "ABC A");
  EXPECT_EQ(board.MessageWindow(5, 1300), "BC AB");
}

TEST(Board, PictureShowsRowsMessageAndStates) {
  Board board;
  board.Apply(Decode(RowFrameOf(1, "4.1234 ", "4.2001 ")), 0);
  board.Apply(Decode(RowFrameOf(14, "  4.15 ", "  4.25.")), 0);
  board.Apply(Decode(RowFrameOf(30, "1", "2")), 0);
  Reassemble("Kurs \xA5 \x0D\x0A\x1B[2J", board);
  const std::string picture = board.PictureText(0);
  EXPECT_NE(picture.find("     1     4.1234      4.2001\n"), std::string::npos) << picture;
  EXPECT_NE(picture.find("    14       4.15        4.25.  BRAK SPRZEDAŻY\n"), std::string::npos)
      << picture;
  EXPECT_NE(picture.find("    30          1           2\n"), std::string::npos) << picture;
  EXPECT_NE(picture.find("\n    24\n"), std::string::npos) << picture;  // a row not sent
  // Code page 852 as UTF-8; the control bytes from the line as escapes.
  EXPECT_NE(picture.find("napis: \"Kurs ą \\x0D\\x0A\\x1B[2J\""), std::string::npos) << picture;
  for (unsigned char c : picture) EXPECT_TRUE(c >= 32 || c == '\n') << int(c);
}

}  // namespace
}  // namespace rb::sim
