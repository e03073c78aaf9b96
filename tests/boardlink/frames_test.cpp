// The board's frames as values: digit groups, every frame kind, the upload's block frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "upload_sizes.h"

namespace rb {
namespace {

// Compares the values returned by the frame builders with bytes worked out by hand, so no serial
// line or clock is needed. Digit groups come first because a row frame is an address followed by
// two of them, and a mistake in DigitGroupOf would show again in RowFrameOf. The other frames are
// checked byte by byte over all 11 positions, including the zero filling. The upload test then
// ties block numbering, padding and the end frame together by rebuilding the file from the frames.
// The tests share no state and can run in any order.
struct DigitCase {
  const char* text;
  // Five positions from left to right. A digit is its own value, 14 is a minus and 15 a blank; a
  // lit point adds 16, so 4 with a point is 20 and a minus with a point is 30.
  DigitGroup codes;
};

TEST(DigitGroupOf, GivesTheBoardsCodesForEveryKindOfText) {
  // The expected codes follow from taking the text from its right end. In "  3.8 ." the last point
  // is cancelled by the space beside it, that space leaves 15, then come 8 and 3 with its point (3
  // + 16 = 19), and the two leading spaces leave 15 each: 15, 15, 19, 8, 15.
  const DigitCase cases[] = {
      // Rates as the clerk types them.
      {"4.1234 ", {20, 1, 2, 3, 4}},
      {"  3.85 ", {15, 15, 19, 8, 5}},
      {"  3.85.", {15, 15, 19, 8, 21}},
      {"  3.8 .", {15, 15, 19, 8, 15}},
      {"3.85  .", {19, 8, 5, 15, 15}},
      {"-1.5", {15, 15, 14, 17, 5}},
      {"1,25", {15, 15, 17, 2, 5}},
      {"1.2.3", {15, 15, 17, 18, 3}},
      {"12 34", {1, 2, 15, 3, 4}},
      {"4x.5", {15, 15, 15, 20, 5}},
      {".5", {15, 15, 15, 15, 5}},
      {"12.3456", {1, 3, 4, 5, 6}},
      {"99.9999", {9, 9, 9, 9, 9}},
      {"", {15, 15, 15, 15, 15}},
      // Blanks and zero.
      {" ", {15, 15, 15, 15, 15}},
      {"       ", {15, 15, 15, 15, 15}},
      {"0", {15, 15, 15, 15, 0}},
      {"     0 ", {15, 15, 15, 15, 0}},
      // A last space takes no position; every other space leaves one blank.
      {"12 ", {15, 15, 15, 1, 2}},
      {"12  ", {15, 15, 1, 2, 15}},
      {" 12", {15, 15, 15, 1, 2}},
      {"1 2", {15, 15, 1, 15, 2}},
      // Six or more symbols: position 1 keeps the leftmost; overwritten points are lost.
      {"123456", {1, 3, 4, 5, 6}},
      {"1234567", {1, 4, 5, 6, 7}},
      {"1.23456", {17, 3, 4, 5, 6}},
      {"-23456", {14, 3, 4, 5, 6}},
      {"123   ", {1, 2, 3, 15, 15}},
      {"1  2  3", {1, 2, 15, 15, 3}},
      // Points: "." and "," light the digit or minus on their left; a space cancels them,
      // other characters do not; a point with nothing on its left is lost.
      {"5.", {15, 15, 15, 15, 21}},
      {"5,", {15, 15, 15, 15, 21}},
      {"0.", {15, 15, 15, 15, 16}},
      {"9.", {15, 15, 15, 15, 25}},
      {"-.5", {15, 15, 15, 30, 5}},
      {"-", {15, 15, 15, 15, 14}},
      {"5 .", {15, 15, 15, 5, 15}},
      {"5x.", {15, 15, 15, 15, 21}},
      {".", {15, 15, 15, 15, 15}},
      {"..5", {15, 15, 15, 15, 5}},
      {"5..", {15, 15, 15, 15, 21}},
      // Characters outside the rules take no position.
      {"\t5", {15, 15, 15, 15, 5}},
      {"5\t", {15, 15, 15, 15, 5}},
      {"\xB5"
       "7",
       {15, 15, 15, 15, 7}},
      {"+7", {15, 15, 15, 15, 7}},
      // Rate texts of the editor: six value characters and the mark.
      {"  4.15 ", {15, 15, 20, 1, 5}},
      {"  4.15.", {15, 15, 20, 1, 21}},
      {"     - ", {15, 15, 15, 15, 14}},
      {"     -.", {15, 15, 15, 15, 30}},
      {"       ", {15, 15, 15, 15, 15}},
      {"      .", {15, 15, 15, 15, 15}},
  };
  for (const DigitCase& c : cases) {
    EXPECT_EQ(DigitGroupOf(c.text), c.codes) << "text \"" << c.text << "\"";
  }
}

TEST(DigitGroupOf, LongTextsKeepTheirLeftmostSymbolOnPositionOne) {
  // With the 3 put in front the text is 255 characters long. The last four eights keep positions 2
  // to 5, and the other 250 give way on position 1 to the 3.
  std::string text(254, '8');
  text.insert(text.begin(), '3');
  EXPECT_EQ(DigitGroupOf(text), (DigitGroup{3, 8, 8, 8, 8}));
  EXPECT_EQ(DigitGroupOf(std::string(255, ' ')), (DigitGroup{15, 15, 15, 15, 15}));
}

// The property is checked on 1 + 7 + 49 + 343 = 400 texts, which reach combinations the table
// above does not list.
TEST(DigitGroupOf, NeverProducesACodeOutsideTheBoardsSet) {
  // Every text of up to three characters over an alphabet with all the rule characters.
  const std::string alphabet = "0 9.,-x";
  std::vector<std::string> texts{""};
  for (int len = 1; len <= 3; ++len) {
    std::vector<std::string> longer;
    for (const std::string& t : texts) {
      // The list holds all shorter texts too, so extending just those of length len - 1 makes each
      // text once.
      if (static_cast<int>(t.size()) != len - 1) continue;
      for (char c : alphabet) longer.push_back(t + c);
    }
    // Appended after the inner loop, because growing the vector while it is being iterated would
    // invalidate the iterators.
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const std::string& t : texts) {
    for (DigitCode code : DigitGroupOf(t)) {
      // 31 is left out on purpose: it would be a blank with a lit point (15 + 16), and a point
      // with nothing on its left has to be dropped.
      const bool valid =
          code <= 9 || code == 14 || code == 15 || (code >= 16 && code <= 25) || code == 30;
      EXPECT_TRUE(valid) << "text \"" << t << "\" gave " << int{code};
    }
  }
}

TEST(RowFrameOf, AddressIsRowMinusOneThenBuyThenSell) {
  EXPECT_EQ(RowFrameOf(1, "  4.15 ", "  4.25."),
            (BoardFrame{0, 15, 15, 20, 1, 5, 15, 15, 20, 2, 21}));
  EXPECT_EQ(RowFrameOf(14, "  4.15 ", "").front(), 13);
  EXPECT_EQ(RowFrameOf(24, "", "").front(), 23);
  // The address is a single byte, so row 0 wraps round to 255 and is not rejected here; a caller
  // has to check the range first.
  EXPECT_EQ(RowFrameOf(0, "1", "2"), (BoardFrame{255, 15, 15, 15, 15, 1, 15, 15, 15, 15, 2}));
  EXPECT_EQ(RowFrameOf(255, "", "").front(), 254);
}

TEST(CommandFrameOf, IsCommandMinusOneAndTenZeros) {
  EXPECT_EQ(CommandFrameOf(1), (BoardFrame{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(CommandFrameOf(40), (BoardFrame{39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(CommandFrameOf(0), (BoardFrame{255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Numbers are cut to one byte: 300 - 256 = 44, -1 gives 255 and $1ff (511) gives 255. Leading
// spaces are accepted, but a trailing one makes the text no number, so "7 " sends 0.
TEST(SpeedFrameOf, SendsTheLowEightBitsOfEachNumberAndZeroForNonNumbers) {
  struct Case {
    const char* first;
    const char* second;
    uint8_t b3, b4;
  };
  const Case cases[] = {
      {"5", "20", 5, 20},     {"", "", 0, 0},     {"x", "1a", 0, 0},     {"-1", "300", 255, 44},
      {"$FF", "  7", 255, 7}, {"7 ", "+3", 0, 3}, {"256", "-256", 0, 0}, {"$1ff", "-2", 255, 254},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpeedFrameOf(c.first, c.second),
              (BoardFrame{127, 130, c.b3, c.b4, 0, 0, 0, 0, 0, 0, 131}))
        << "\"" << c.first << "\", \"" << c.second << "\"";
  }
}

// The result is v / 10 * 16 + v % 10 cut to eight bits, which is true BCD up to 99. Above that the
// tens spill into the high digit: 125 gives 12 * 16 + 5 = 197, or C5h.
TEST(ToBcd, PacksTensAndUnitsOnSixteenBits) {
  const std::pair<uint16_t, uint8_t> cases[] = {
      {0, 0x00},   {7, 0x07},   {10, 0x10},    {59, 0x59}, {99, 0x99},
      {100, 0xA0}, {125, 0xC5}, {65535, 0x95},  // (6553 * 16 + 5) mod 65536 = 39317, low byte 95h
  };
  for (auto [v, bcd] : cases) EXPECT_EQ(ToBcd(v), bcd) << v;
}

TEST(ClockFrameOf, CarriesSecondMinuteHourDayMonthYearInBcd) {
  EXPECT_EQ(ClockFrameOf(2024, 12, 31, 23, 59, 7),
            (BoardFrame{0x28, 0x07, 0x59, 0x23, 0x31, 0x12, 0x24, 0, 0, 0, 0}));
  EXPECT_EQ(ClockFrameOf(2000, 1, 1, 0, 0, 0),
            (BoardFrame{0x28, 0, 0, 0, 0x01, 0x01, 0x00, 0, 0, 0, 0}));
  // The year goes out as its distance from 2000, not as its last two digits: 2100 gives 100, which
  // ToBcd turns into A0h, while 2099 still fits as 99h.
  EXPECT_EQ(ClockFrameOf(2100, 3, 4, 5, 6, 7)[6], 0xA0);
  EXPECT_EQ(ClockFrameOf(2099, 3, 4, 5, 6, 7)[6], 0x99);
}

TEST(TextFrames, BlockAndEndFramesWrapEightBytesInDataStartAndEnd) {
  // Line feed, carriage return, zero, FFh and the XON/XOFF codes 11h and 13h must pass through
  // unchanged, with no escaping.
  const uint8_t data[8] = {'A', 0x0A, 0x0D, 0x00, 0xFF, 0x11, 0x13, 'z'};
  EXPECT_EQ(TextBlockFrameOf(128, data, 8),
            (BoardFrame{128, 130, 'A', 0x0A, 0x0D, 0x00, 0xFF, 0x11, 0x13, 'z', 131}));
  // A count of 3 takes three bytes of the array and fills the other five with zeros, so the
  // closing 131 stays at index 10.
  EXPECT_EQ(TextBlockFrameOf(200, data, 3),
            (BoardFrame{200, 130, 'A', 0x0A, 0x0D, 0, 0, 0, 0, 0, 131}));
  EXPECT_EQ(TextEndFrameOf(130), (BoardFrame{130, 130, 0, 0, 0, 0, 0, 0, 0, 0, 131}));
}

TEST(TextUploadFrames, NineBytesGiveTwoBlocksAndTheEndFrame) {
  const std::vector<BoardFrame> expected{
      {128, 130, '1', '2', '3', '4', '5', '6', '7', '8', 131},
      {129, 130, '9', 0, 0, 0, 0, 0, 0, 0, 131},
      {130, 130, 0, 0, 0, 0, 0, 0, 0, 0, 131},
  };
  EXPECT_EQ(TextUploadFrames("123456789"), expected);
  // An empty file has no data block, so the end frame itself takes the first number, 128.
  EXPECT_EQ(TextUploadFrames(""),
            (std::vector<BoardFrame>{{128, 130, 0, 0, 0, 0, 0, 0, 0, 0, 131}}));
}

// The file's first 1016 bytes in order, in numbered blocks; the end frame only while its
// number stays below 255.
TEST(TextUploadFrames, NumbersBlocksFrom128AndStopsBefore255) {
  for (const UploadSize& c : kUploadSizes) {
    SCOPED_TRACE(c.size);
    const std::string file = UploadContent(c.size);
    const std::vector<BoardFrame> frames = TextUploadFrames(file);
    // Has to be an ASSERT: with a wrong count the loop and frames.back() below would work on
    // frames that do not match the expected layout.
    ASSERT_EQ(frames.size(), c.blocks + (c.end_frame ? 1 : 0));

    std::string carried;
    for (size_t k = 0; k < frames.size(); ++k) {
      EXPECT_EQ(frames[k][0], 128 + k);
      EXPECT_EQ(frames[k][1], 130);
      EXPECT_EQ(frames[k][10], 131);
      // The end frame's eight zeros are kept out, since they are not file content and would make
      // the comparison below fail.
      if (k < c.blocks) carried.append(frames[k].begin() + 2, frames[k].begin() + 10);
    }
    if (c.end_frame) {
      EXPECT_EQ(frames.back(), TextEndFrameOf(static_cast<uint8_t>(128 + c.blocks)));
    }
    // 1016 bytes are 127 blocks of 8, numbered 128 to 254, and anything beyond is not sent. The
    // resize adds the zeros of a part-filled last block: 9 bytes in 2 blocks become 16, the last 7
    // of them zero.
    std::string expected = file.substr(0, 1016);
    expected.resize(c.blocks * 8, '\0');
    EXPECT_EQ(carried, expected);
  }
}

}  // namespace
}  // namespace rb
