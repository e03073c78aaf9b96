// boardcmd's table of board commands against the simulator's own reading of the frames:
// every number the tool accepts makes a frame the board knows as that command, and every
// address the board knows as a command is a number the tool accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "boardcmd/boardcmd.h"
#include "boardlink/boardlink.h"
#include "boardsim/frame_decoder.h"

namespace rb {
namespace {

using sim::FrameKind;

// What the board makes of each command: one row per run of numbers.
struct BoardReading {
  int first, last;
  FrameKind kind;
};
const BoardReading kReadings[] = {
    {1, 32, FrameKind::Row},        {33, 33, FrameKind::TestOn},
    {34, 34, FrameKind::TestOff},   {35, 35, FrameKind::TestOn},
    {36, 36, FrameKind::TestOff},   {37, 37, FrameKind::TestOn},
    {38, 38, FrameKind::TestOff},   {40, 40, FrameKind::Maker},
    {41, 41, FrameKind::Clock},     {48, 88, FrameKind::CursorRow},
    {90, 90, FrameKind::CursorOff}, {91, 91, FrameKind::CursorRow},
    {92, 92, FrameKind::DotToggle}, {93, 93, FrameKind::BrakToggle},
    {127, 127, FrameKind::Speed},   {128, 128, FrameKind::TextBlock},
};

// The first frame the tool's action sends for command N (the board link's frame values).
BoardFrame FirstFrameOf(CommandAction action, int n) {
  const auto command = static_cast<uint8_t>(n);
  switch (action) {
    case CommandAction::Row:
      return RowFrameOf(command, "4.15", "4.25");
    case CommandAction::Command:
      return CommandFrameOf(command);
    case CommandAction::Clock:
      return ClockFrameOf(2026, 12, 24, 13, 5, 0);
    case CommandAction::Speed:
      return SpeedFrameOf("5", "20");
    case CommandAction::TextFile:
      return TextUploadFrames("KURSY").front();
    case CommandAction::Rejected:
      break;
  }
  ADD_FAILURE() << "no frame for command " << n;
  return {};
}

sim::DecodedFrame Decoded(const BoardFrame& f) {
  sim::Frame frame;
  std::copy(f.begin(), f.end(), frame.begin());
  return sim::DecodeFrame(frame);
}

std::vector<int> Numbers(const std::string& list) {
  std::istringstream in(list);
  std::vector<int> numbers;
  for (int n = 0; in >> n;) numbers.push_back(n);
  return numbers;
}

TEST(CommandTableTest, EveryAcceptedCommandIsReadByTheBoardAsThatCommand) {
  std::vector<int> read;
  for (const BoardReading& r : kReadings) {
    for (int n = r.first; n <= r.last; ++n) {
      read.push_back(n);
      const CommandAction action = ActionOf(n);
      ASSERT_NE(action, CommandAction::Rejected) << "the board reads command " << n;
      const sim::DecodedFrame d = Decoded(FirstFrameOf(action, n));
      EXPECT_EQ(d.kind, r.kind) << "command " << n << " is read as " << FrameKindName(d.kind);
      if (r.kind == FrameKind::TextBlock) {
        EXPECT_EQ(d.block, 128) << "command " << n;
      } else if (r.kind != FrameKind::Speed) {
        EXPECT_EQ(d.command, n) << "command " << n;
      }
    }
  }
  // The tool accepts these and no others; --commands lists them.
  EXPECT_EQ(Numbers(CommandList()), read);
  for (int n = -1; n <= 300; ++n) {
    const bool listed = std::find(read.begin(), read.end(), n) != read.end();
    EXPECT_EQ(ActionOf(n) != CommandAction::Rejected, listed) << "command " << n;
  }
}

TEST(CommandTableTest, EveryCommandAddressTheBoardKnowsIsACommandTheToolAccepts) {
  // Addresses 0..125 stand for commands 1..126; 127 and the text blocks are their own.
  for (int command = 1; command <= 126; ++command) {
    const sim::DecodedFrame d = Decoded(CommandFrameOf(static_cast<uint8_t>(command)));
    EXPECT_EQ(d.kind != FrameKind::Unknown, ActionOf(command) != CommandAction::Rejected)
        << "address " << command - 1 << " is read as " << FrameKindName(d.kind);
  }
}

TEST(CommandTableTest, UsageNamesEveryRunOfNumbersOnceWithin80Columns) {
  const std::string usage = CommandUsage();
  EXPECT_EQ(usage.rfind("  COMMAND  1-32: the rates PARAM3 (buy) and PARAM4 (sell) of a row\n", 0),
            0u)
      << usage;
  EXPECT_NE(usage.find("           33, 35, 37: start of a board test\n"), std::string::npos);
  EXPECT_NE(usage.find("           78-88, 91: row frames as 48-77"), std::string::npos);
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

}  // namespace
}  // namespace rb
