// The simulator's receiving side against the board link's encoder: digit groups and row
// frames, every address byte, the clock, the speed, and the reassembly of frames from bytes
// with their arrival times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "boardsim/frame_decoder.h"
#include "sent_frames.h"

namespace rb::sim {
namespace {

struct GroupCase {
  const char* text;     // the rate text the sender encodes
  Codes codes;          // what goes on the line
  const char* display;  // what the board shows: positions 1..5, "." after a lit point
  bool no_sale;         // the point after position 5 is lit
};

// Rates as the clerk types them through the row frame's digit table, and the edge cases
// around them.
const GroupCase kGroupCases[] = {
    {"4.1234 ", {20, 1, 2, 3, 4}, "4.1234", false},
    {"  3.85 ", {15, 15, 19, 8, 5}, "  3.85", false},
    {"  3.85.", {15, 15, 19, 8, 21}, "  3.85.", true},
    {"  3.8 .", {15, 15, 19, 8, 15}, "  3.8 ", false},
    {"3.85  .", {19, 8, 5, 15, 15}, "3.85  ", false},
    {"-1.5", {15, 15, 14, 17, 5}, "  -1.5", false},
    {"1,25", {15, 15, 17, 2, 5}, "  1.25", false},
    {"1.2.3", {15, 15, 17, 18, 3}, "  1.2.3", false},
    {"12 34", {1, 2, 15, 3, 4}, "12 34", false},
    {"4x.5", {15, 15, 15, 20, 5}, "   4.5", false},
    {".5", {15, 15, 15, 15, 5}, "    5", false},
    {"12.3456", {1, 3, 4, 5, 6}, "13456", false},
    {"99.9999", {9, 9, 9, 9, 9}, "99999", false},
    {"", {15, 15, 15, 15, 15}, "     ", false},
    {"       ", {15, 15, 15, 15, 15}, "     ", false},
    {"0", {15, 15, 15, 15, 0}, "    0", false},
    {"-.5", {15, 15, 15, 30, 5}, "   -.5", false},
    {"  4.15 ", {15, 15, 20, 1, 5}, "  4.15", false},
    {" 4.255.", {15, 20, 2, 5, 21}, " 4.255.", true},
};

TEST(DecodeGroup, ShowsWhatEveryEncodedRateTextDescribes) {
  for (const GroupCase& c : kGroupCases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    const DigitGroup sent = DigitGroupOf(c.text);
    ASSERT_EQ(Codes(sent), c.codes);
    const DigitCells cells = DecodeGroup(c.codes);
    EXPECT_EQ(GroupText(cells), c.display);
    EXPECT_EQ(NoSale(cells), c.no_sale);
  }
}

TEST(DecodeFrame, RowFramesOfEveryRowCarryBuyThenSell) {
  for (int row = 1; row <= 32; ++row) {
    const DecodedFrame d = Decode(RowFrameOf(static_cast<uint8_t>(row), "4.1234 ", "  3.85."));
    ASSERT_EQ(d.kind, FrameKind::Row) << row;
    EXPECT_EQ(d.row, row);
    EXPECT_EQ(d.address, row - 1);
    EXPECT_EQ(GroupText(d.buy), "4.1234");
    EXPECT_EQ(GroupText(d.sell), "  3.85.");
    EXPECT_TRUE(NoSale(d.sell));
    EXPECT_FALSE(NoSale(d.buy));
  }
}

TEST(DecodeDigit, KnowsTheCodeTableAndFlagsEveryOtherCode) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const DigitCell c = DecodeDigit(static_cast<uint8_t>(code));
    EXPECT_EQ(c.code, code);
    if (code <= 9 || (code >= 16 && code <= 25)) {
      EXPECT_EQ(c.glyph, DigitCell::Glyph::Digit);
      EXPECT_EQ(c.digit, code % 16);
      EXPECT_EQ(c.point, code >= 16);
    } else if (code == 14 || code == 30) {
      EXPECT_EQ(c.glyph, DigitCell::Glyph::Minus);
      EXPECT_EQ(c.point, code == 30);
    } else if (code == 15) {
      EXPECT_EQ(c.glyph, DigitCell::Glyph::Blank);
      EXPECT_FALSE(c.point);
    } else {
      // 10..13, 26..29, 31 and everything from 32 up: never sent by the link.
      EXPECT_EQ(c.glyph, DigitCell::Glyph::Unknown);
    }
  }
  EXPECT_EQ(GroupText(DecodeGroup({10, 31, 200, 15, 1})), "??.? 1");
}

struct AddressCase {
  BoardFrame frame;
  FrameKind kind;
  int command;
};

TEST(DecodeFrame, TellsEveryFrameTheSendersMake) {
  const AddressCase cases[] = {
      {CommandFrameOf(33), FrameKind::TestOn, 33},
      {CommandFrameOf(34), FrameKind::TestOff, 34},
      {CommandFrameOf(35), FrameKind::TestOn, 35},
      {CommandFrameOf(36), FrameKind::TestOff, 36},
      {CommandFrameOf(37), FrameKind::TestOn, 37},
      {CommandFrameOf(38), FrameKind::TestOff, 38},
      {CommandFrameOf(40), FrameKind::Maker, 40},
      {CommandFrameOf(90), FrameKind::CursorOff, 90},
      {CommandFrameOf(92), FrameKind::DotToggle, 92},
      {CommandFrameOf(93), FrameKind::BrakToggle, 93},
      {RowFrameOf(48, "1", "2"), FrameKind::CursorRow, 48},
      {RowFrameOf(65, "12", ""), FrameKind::CursorRow, 65},
      {RowFrameOf(77, "1", "2"), FrameKind::CursorRow, 77},
      {RowFrameOf(88, "1", "2"), FrameKind::CursorRow, 88},
      {RowFrameOf(91, "7", ""), FrameKind::CursorRow, 91},
      {ClockFrameOf(2024, 12, 31, 23, 59, 7), FrameKind::Clock, 41},
      {SpeedFrameOf("5", "20"), FrameKind::Speed, 128},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.command);
    const DecodedFrame d = Decode(c.frame);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.command, c.command);
    EXPECT_FALSE(d.nonzero_fill);
  }
  const DecodedFrame cursor = Decode(RowFrameOf(65, "12", "3."));
  EXPECT_EQ(GroupText(cursor.buy), "   12");
  EXPECT_EQ(GroupText(cursor.sell), "    3.");
}

TEST(DecodeFrame, ListsAddressesTheBoardDoesNotKnow) {
  std::vector<int> unknown;
  for (int a = 0; a < 256; ++a) {
    BoardFrame f{};
    f[0] = static_cast<uint8_t>(a);
    f[1] = 130;  // framed, so that the framed kinds decode as such
    f[10] = 131;
    if (Decode(f).kind == FrameKind::Unknown) unknown.push_back(a);
  }
  std::vector<int> expected{38, 41, 42, 43, 44, 45, 46, 88};
  for (int a = 93; a <= 126; ++a) expected.push_back(a);
  expected.push_back(255);
  EXPECT_EQ(unknown, expected);
}

TEST(DecodeFrame, ReportsFramedKindsWithoutTheirMarkers) {
  BoardFrame speed = SpeedFrameOf("5", "20");
  speed[10] = 0;
  BoardFrame block = TextEndFrameOf(129);
  block[1] = 0;
  for (const BoardFrame& f : {speed, block}) {
    const DecodedFrame d = Decode(f);
    EXPECT_EQ(d.kind, FrameKind::Malformed);
    EXPECT_NE(d.problem.find("130/131"), std::string::npos) << d.problem;
  }
  BoardFrame noisy = CommandFrameOf(33);
  noisy[5] = 7;
  EXPECT_TRUE(Decode(noisy).nonzero_fill);
  EXPECT_EQ(Decode(noisy).kind, FrameKind::TestOn);
}

TEST(DecodeFrame, ReadsTheClockFramesBcd) {
  const DecodedFrame d = Decode(ClockFrameOf(2024, 12, 31, 23, 59, 7));
  ASSERT_TRUE(d.clock.valid);
  EXPECT_EQ(d.clock.year, 2024);
  EXPECT_EQ(d.clock.month, 12);
  EXPECT_EQ(d.clock.day, 31);
  EXPECT_EQ(d.clock.hour, 23);
  EXPECT_EQ(d.clock.minute, 59);
  EXPECT_EQ(d.clock.second, 7);
  // The year 2100 goes out as A0h, which is no BCD value.
  EXPECT_FALSE(Decode(ClockFrameOf(2100, 1, 1, 0, 0, 0)).clock.valid);
  EXPECT_FALSE(Decode(ClockFrameOf(2024, 13, 1, 0, 0, 0)).clock.valid);
}

// The table itself is checked against the C library's in tests/console; here what the line
// adds: control bytes as blanks.
TEST(Cp852Text, IsTheCodePageWithControlBytesAsBlanks) {
  EXPECT_EQ(Cp852Text("Kurs \xA5"), "Kurs ą");
  EXPECT_EQ(Cp852Text(std::string("\x07\x1B\x7F", 3)), "   ");
}

TEST(FrameAssembler, CountsFramesFromTheFirstByte) {
  FrameAssembler a;
  const BoardFrame f1 = RowFrameOf(1, "1", "2"), f2 = CommandFrameOf(33);
  std::vector<FrameAssembler::Event> events;
  int64_t t = 0;
  // Two frames back to back, one byte every 8 ms, then a 292 ms pause and the next.
  const BoardFrame sent[] = {f1, f2, f1};
  for (size_t k = 0; k < 3; ++k) {
    for (uint8_t b : sent[k]) {
      for (auto& e : a.Feed(b, t)) events.push_back(e);
      t += 8;
    }
    if (k == 1) t += 292;
  }
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.kind, FrameAssembler::Event::Kind::Complete);
  EXPECT_EQ(events[0].bytes, std::vector<uint8_t>(f1.begin(), f1.end()));
  EXPECT_EQ(events[1].bytes, std::vector<uint8_t>(f2.begin(), f2.end()));
  EXPECT_FALSE(a.NextDeadline());
}

TEST(FrameAssembler, ResynchronisesAfterACutFrame) {
  FrameAssembler a;
  const BoardFrame full = RowFrameOf(14, "  4.15 ", "  4.25 ");
  // Five bytes of a frame whose sender died, 30 ms of silence, then a whole frame.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(a.Feed(full[static_cast<size_t>(i)], i * 8).empty());
  ASSERT_EQ(a.NextDeadline(), 32 + kResyncSilenceMs);
  std::vector<FrameAssembler::Event> events;
  int64_t t = 32 + 30;
  for (uint8_t b : full) {
    for (auto& e : a.Feed(b, t)) events.push_back(e);
    t += 8;
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FrameAssembler::Event::Kind::Cut);
  EXPECT_EQ(events[0].bytes, std::vector<uint8_t>(full.begin(), full.begin() + 5));
  ASSERT_EQ(events[1].kind, FrameAssembler::Event::Kind::Complete);
  Frame f;
  std::copy(events[1].bytes.begin(), events[1].bytes.end(), f.begin());
  const DecodedFrame d = DecodeFrame(f);
  EXPECT_EQ(d.row, 14);
  EXPECT_EQ(GroupText(d.buy), "  4.15");
}

TEST(FrameAssembler, TheSilenceLimitIsTwentyMilliseconds) {
  // Gaps just under the limit keep the frame together; the limit itself cuts it.
  FrameAssembler a;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(a.Feed(1, i * 19).empty());
  EXPECT_EQ(a.Feed(1, 9 * 19 + 19).size(), 1u);
  FrameAssembler b;
  b.Feed(1, 0);
  EXPECT_FALSE(b.Idle(19));
  const auto cut = b.Idle(20);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->kind, FrameAssembler::Event::Kind::Cut);
  EXPECT_EQ(cut->bytes.size(), 1u);
  EXPECT_EQ(b.PendingBytes(), 0u);
  EXPECT_FALSE(b.Idle(1000));
}

}  // namespace
}  // namespace rb::sim
