// Sending frames on the recording line and a virtual clock: whole frames with their kind and
// number, the per-byte rule and the pauses from it, and the text upload from real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "boardlink/recording_line.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "platform/poll_wait.h"
#include "tests/test_dir.h"
#include "upload_sizes.h"

namespace rb {
namespace {

using namespace std::chrono_literals;
using Verb = RecordingLine::Verb;

constexpr auto kByteTime = kLineByteTime;

std::vector<BoardFrame> Concat(const std::vector<std::vector<BoardFrame>>& parts) {
  std::vector<BoardFrame> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ComPort = 0; }
  void TearDown() override {
    ComPort = 0;
    RemoveTestDir(dir_);
  }

  std::vector<BoardFrame> Sent() const { return line_.Frames(); }

  // The times of one verb's events, in order.
  std::vector<std::chrono::nanoseconds> TimesOf(Verb verb) const {
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& e : line_.Events()) {
      if (e.verb == verb) out.push_back(e.time);
    }
    return out;
  }

  std::string Dir() {
    if (dir_.empty()) {
      dir_ = MakeTestDir("boardlink");
      EXPECT_FALSE(dir_.empty());
    }
    return dir_;
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = Dir() + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  PollWait wait_;  // an upload's file is read on it
  WaitInstaller wait_in_{wait_};
  FakeClock clock_;
  RecordingLine line_;
  ClockInstaller clock_in_{clock_};
  LineInstaller line_in_{line_};
  // The board's pauses wait on the console, which has no keys to read meanwhile.
  ScriptedKeys keys_;
  ScreenConsole console_{keys_, nullptr};
  ConsoleInstaller console_in_{console_};
  std::string dir_;
};

TEST_F(LinkTest, InitLineOpensTheLineForComPortAndSetsItUp) {
  ComPort = 2;
  InitLine();
  ASSERT_EQ(line_.Events().size(), 2u);
  EXPECT_EQ(line_.Events()[0].verb, Verb::Open);
  EXPECT_EQ(line_.Events()[0].port, 2);
  EXPECT_EQ(line_.Events()[1].verb, Verb::SetUp);
  EXPECT_EQ(line_.Events()[1].wait, HoldWait::Wait);
}

// Each frame goes to the line whole, once, with its kind and number beside its bytes, between
// its set-up and the line handed back.
TEST_F(LinkTest, FramesGoWholeWithTheirKindAndNumber) {
  ComPort = 1;
  SendCommand(7);
  SendScrollSpeed("5", "20");
  SendRow(3, "1", "2");
  const auto& sent = line_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].frame.kind, FrameKind::Command);
  EXPECT_EQ(sent[0].frame.number, 7);
  EXPECT_EQ(sent[0].frame.bytes, CommandFrameOf(7));
  EXPECT_EQ(sent[1].frame.kind, FrameKind::Speed);
  EXPECT_EQ(sent[1].frame.bytes, SpeedFrameOf("5", "20"));
  EXPECT_EQ(sent[2].frame.kind, FrameKind::Row);
  EXPECT_EQ(sent[2].frame.number, 3);
  EXPECT_EQ(sent[2].frame.bytes, RowFrameOf(3, "1", "2"));
  for (const auto& f : sent) EXPECT_EQ(f.port, 1);
  std::vector<Verb> verbs;
  for (const auto& e : line_.Events()) verbs.push_back(e.verb);
  const std::vector<Verb> one = {Verb::Open, Verb::SetUp, Verb::Send, Verb::Release};
  std::vector<Verb> expected;
  for (int k = 0; k < 3; ++k) expected.insert(expected.end(), one.begin(), one.end());
  expected.push_back(Verb::CheckAfterPause);  // the row's pause ended
  EXPECT_EQ(verbs, expected);
}

// The per-byte rule: a byte goes only when the one before has left, so a frame's bytes are
// handed over one byte time apart; a frame's first byte waits for the frame before to have
// left the line completely. A frame without a pause returns once handed over.
TEST_F(LinkTest, BytesAreHandedOverOnlyWhenTheLineIsIdle) {
  EXPECT_EQ(HandOverOf(1s, 0), 1s);
  EXPECT_EQ(HandOverOf(1s, 10), 1s + 10 * kByteTime);
  EXPECT_EQ(LineFreeAfter(1s), 1s + 11 * kByteTime);
  SendCommand(1);
  EXPECT_EQ(clock_.Slept(), 0ns);
  EXPECT_LT(clock_.Now(), line_.LineIdleAt()) << "the frame is still going out";
  SendCommand(2);
  const auto& sent = line_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].first, sent[0].free_at);
  EXPECT_EQ(sent[1].first - sent[0].first, 11 * kByteTime);
}

TEST_F(LinkTest, EncodeDigitsPutsTheFiveCodesIntoTheFrameInHand) {
  InitLine();
  SendByte(0);
  EncodeDigits("  3.85.");
  EXPECT_TRUE(line_.Sent().empty()) << "no part of a frame reaches the line";
  EncodeDigits("1");
  ASSERT_EQ(line_.Sent().size(), 1u);
  EXPECT_EQ(line_.Frames()[0], (BoardFrame{0, 15, 15, 19, 8, 21, 15, 15, 15, 15, 1}));
}

TEST_F(LinkTest, RowFrameIsAddressBuySellThenTheLineIsFreedThenThePause) {
  SendRow(1, "  4.15 ", "  4.25.");
  SendRow(24, "-1.5", "");
  EXPECT_EQ(Sent(), (std::vector<BoardFrame>{{0, 15, 15, 20, 1, 5, 15, 15, 20, 2, 21},
                                             {23, 15, 15, 14, 17, 5, 15, 15, 15, 15, 15}}));
  EXPECT_EQ(line_.CountOf(Verb::SetUp), 2u);
  // The pause runs from the hand-over of the eleventh byte, ten byte times after the first.
  EXPECT_EQ(clock_.Slept(), 2 * (10 * kByteTime + 300ms));

  // The frame ends (the line handed back) right after it is handed over; the next frame's
  // set-up comes 300 ms after the last byte's hand-over, while that byte still goes out.
  const auto releases = TimesOf(Verb::Release);
  const auto setups = TimesOf(Verb::SetUp);
  const auto& sent = line_.Sent();
  ASSERT_EQ(releases.size(), 2u);
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(releases[0], sent[0].first);
  EXPECT_EQ(setups[1], HandOverOf(sent[0].first, 10) + 300ms);
  // From one row to the next: ten byte times and the pause.
  EXPECT_EQ(sent[1].first - sent[0].first, 10 * kByteTime + 300ms);
}

TEST_F(LinkTest, CommandsSpeedAndClockAreOneFrameEachWithoutPause) {
  DateTime date;
  date.year = 2024;
  date.month = 12;
  date.day = 31;
  date.day_of_week = 2;
  date.hour = 23;
  date.minute = 59;
  date.second = 7;
  date.hundredths = 99;
  clock_.SetDate(date);
  SendCommand(1);
  SendCommand(40);
  SendScrollSpeed("-1", "300");
  SendScrollSpeed("", "abc");
  SendClock();
  date.year = 2100;
  clock_.SetDate(date);
  SendClock();
  EXPECT_EQ(Sent(), (std::vector<BoardFrame>{
                        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                        {39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                        {127, 130, 255, 44, 0, 0, 0, 0, 0, 0, 131},
                        {127, 130, 0, 0, 0, 0, 0, 0, 0, 0, 131},
                        {0x28, 0x07, 0x59, 0x23, 0x31, 0x12, 0x24, 0, 0, 0, 0},
                        {0x28, 0x07, 0x59, 0x23, 0x31, 0x12, 0xA0, 0, 0, 0, 0},
                    }));
  EXPECT_EQ(line_.CountOf(Verb::SetUp), 6u);
  EXPECT_EQ(line_.CountOf(Verb::Release), 6u);
  // No pause: each frame's first byte only waits for the frame before to leave the line.
  EXPECT_EQ(clock_.Slept(), 5 * 11 * kByteTime);
}

// The order of the line's and the message display's hand-overs, each frame shown as
// "data": what a sender holds when.
std::vector<std::string> Holds(const std::vector<RecordingLine::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    switch (e.verb) {
      case Verb::BeginMessage:
        out.push_back("message");
        break;
      case Verb::EndMessage:
        out.push_back("/message");
        break;
      case Verb::SetUp:
        out.push_back("frame");
        break;
      case Verb::Release:
        out.push_back("/frame");
        break;
      case Verb::Send:
        out.push_back("data");
        break;
      default:
        break;
    }
  }
  return out;
}

// Files of every interesting size: the frames of the upload with their block numbers, the
// message display held for the whole upload, the line taken and handed back for every frame
// (so other senders' frames pass between two blocks), 30 ms after each frame.
TEST_F(LinkTest, TextUploadSendsTheFileInNumberedBlocks) {
  for (const UploadSize& c : kUploadSizes) {
    SCOPED_TRACE(c.size);
    line_.ClearRecords();
    const auto slept_before = clock_.Slept();
    const std::string content = UploadContent(c.size);
    const std::string path = WriteFile("file" + std::to_string(c.size) + ".txt", content);

    SendTextFile(path);

    const std::vector<BoardFrame> frames = Sent();
    EXPECT_EQ(frames, TextUploadFrames(content));
    EXPECT_EQ(frames.size(), c.blocks + (c.end_frame ? 1 : 0));
    const auto& sent = line_.Sent();
    for (size_t k = 0; k < sent.size(); ++k) {
      EXPECT_EQ(sent[k].frame.number, FirstTextBlock + k);
      const bool end = c.end_frame && k + 1 == sent.size();
      EXPECT_EQ(sent[k].frame.kind, end ? FrameKind::TextEnd : FrameKind::TextBlock);
    }
    std::vector<std::string> holds = {"message"};
    for (size_t k = 0; k < frames.size(); ++k) {
      for (const char* h : {"frame", "data", "/frame"}) holds.push_back(h);
    }
    holds.push_back("/message");
    EXPECT_EQ(Holds(line_.Events()), holds);
    EXPECT_EQ(clock_.Slept() - slept_before, frames.size() * (10 * kByteTime + 30ms));
    // The pause after a block runs with the line handed back, from the hand-over of the
    // block's last byte.
    const auto releases = TimesOf(Verb::Release);
    const auto setups = TimesOf(Verb::SetUp);
    for (size_t k = 1; k < setups.size(); ++k) {
      EXPECT_GE(setups[k] - releases[k - 1], 30ms);
      EXPECT_EQ(setups[k], HandOverOf(sent[k - 1].first, 10) + 30ms);
    }
  }
}

TEST_F(LinkTest, TextUploadReadsAReadOnlyFileAndAPathOfAnyLength) {
  const std::string ro = WriteFile("readonly.txt", "abc");
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  SendTextFile(ro);

  // A path far longer than 79 characters; its first 79 characters name another file.
  std::string deep = "d";
  while (deep.size() < 120) deep += "/subdirectory";
  const std::string longer = WriteFile(deep + "/long.txt", "xyz");
  ASSERT_GT(longer.size(), 79u);
  SendTextFile(longer);

  EXPECT_EQ(Sent(), Concat({TextUploadFrames("abc"), TextUploadFrames("xyz")}));
}

// A chmod does not stop root from opening for writing; a read-only kernel attribute does.
TEST_F(LinkTest, TextUploadReadsAFileThatNobodyMayOpenForWriting) {
  const char* attribute = "/sys/kernel/uevent_seqnum";
  const int rw = open(attribute, O_RDWR | O_CLOEXEC);
  if (rw >= 0) close(rw);
  std::ifstream in(attribute);
  if (rw >= 0 || !in) GTEST_SKIP() << attribute << " is no read-only file here";
  const std::string content(std::istreambuf_iterator<char>(in), {});
  SendTextFile(attribute);
  EXPECT_EQ(Sent(), TextUploadFrames(content));
}

TEST_F(LinkTest, EmptyPathUploadsTheStandardInputUntilItsEnd) {
  const std::string content = UploadContent(100) + std::string("\n\r\x1a\x00", 4);
  const std::string path = WriteFile("stdin.txt", content);
  const int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
  close(fd);

  SendTextFile("");
  // The standard input stays open.
  const bool still_open = fcntl(STDIN_FILENO, F_GETFD) != -1;

  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_TRUE(still_open);
  EXPECT_EQ(Sent(), TextUploadFrames(content));
}

// An upload that cannot open its file stops the program before the line is touched.
TEST_F(LinkTest, UnopenableFileStopsWithTheRuntimeErrorBeforeAnyByte) {
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {Dir() + "/missing.txt", 2},
      {Dir() + "/no/such/dir/file", 2},
      {Dir(), 21},  // a directory is no file to send
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      SendTextFile(c.path);
      ADD_FAILURE() << "the upload went on";
    } catch (const ProgramExit& stop) {
      EXPECT_EQ(stop.status, c.status);
      char expected[32];
      snprintf(expected, sizeof expected, "Runtime error %03d at ", c.status);
      EXPECT_EQ(stop.stdout_text.rfind(expected, 0), 0u) << stop.stdout_text;
      EXPECT_NE(stop.stderr_text.find("cannot open"), std::string::npos) << stop.stderr_text;
    }
    EXPECT_TRUE(line_.Events().empty());
  }
  EXPECT_EQ(RunProgram([&] { SendTextFile(Dir() + "/missing.txt"); }), 2);
  EXPECT_TRUE(line_.Events().empty());
}

// The line fails in the third frame: the board keeps the frames so far, nothing more is
// sent, the line is handed back, and the failed frame owes no pause.
TEST_F(LinkTest, UploadStopsWhenTheLineFails) {
  line_.FailAfterFrames(2, LinkFailure{0, "/dev/ttyUSB0", 5, LinkStep::Send, {}});
  SendTextFile(WriteFile("long.txt", UploadContent(100)));
  const auto frames = TextUploadFrames(UploadContent(100));
  EXPECT_EQ(Sent(), (std::vector<BoardFrame>{frames[0], frames[1]}));
  EXPECT_EQ(line_.CountOf(Verb::Release), 3u);
  EXPECT_EQ(line_.Events().back().verb, Verb::EndMessage);
  EXPECT_EQ(clock_.Slept(), 2 * (10 * kByteTime + 30ms));
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->error, 5);
  EXPECT_EQ(LastFrameFailure()->device, "/dev/ttyUSB0");
}

// Another upload holds the message display past the wait: nothing of this one is sent,
// the line is not even set up, and the failure says why.
TEST_F(LinkTest, UploadThatCannotHaveTheMessageDisplaySendsNothing) {
  line_.FailNextMessage(LinkFailure{0, "/dev/ttyS0", EWOULDBLOCK, LinkStep::MessageLock, {}});
  SendTextFile(WriteFile("short.txt", "abc"));
  EXPECT_TRUE(line_.SentBytes().empty());
  EXPECT_EQ(Holds(line_.Events()), (std::vector<std::string>{"message", "/message"}));
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->error, EWOULDBLOCK);
}

// The clock frame takes the date and the time from one reading, also when the clock
// passes midnight between two readings (31.12.2024 23:59:59.99, then 1.1.2025 00:00:00).
TEST_F(LinkTest, ClockFrameAcrossMidnightCarriesOneConsistentDateAndTime) {
  class MidnightClock : public FakeClock {
   public:
    DateTime LocalNow() override {
      DateTime d;
      if (readings++ == 0) {
        d.year = 2024, d.month = 12, d.day = 31, d.day_of_week = 2;
        d.hour = 23, d.minute = 59, d.second = 59, d.hundredths = 99;
      } else {
        d.year = 2025, d.month = 1, d.day = 1, d.day_of_week = 3;
      }
      return d;
    }
    int readings = 0;
  } midnight;
  {
    ClockInstaller midnight_in(midnight);
    SendClock();
  }
  EXPECT_EQ(midnight.readings, 1);
  EXPECT_EQ(Sent(),
            (std::vector<BoardFrame>{{0x28, 0x59, 0x59, 0x23, 0x31, 0x12, 0x24, 0, 0, 0, 0}}));
}

TEST_F(LinkTest, DrainLineReturnsWhenTheLastByteHasLeft) {
  SendCommand(3);
  EXPECT_LT(clock_.Now(), line_.LineIdleAt());
  DrainLine();
  EXPECT_GE(clock_.Now(), line_.LineIdleAt());
  EXPECT_FALSE(LastFrameFailure());
}

// A program that ends inside the pause of the row it started last (F10 or a break just after
// a commit) waits the pause out before it lets go of the line: another program's frame
// could otherwise land in it and the row be lost on the board. A pause already ended, or a
// frame that never reached the line, costs the end nothing.
TEST_F(LinkTest, DrainLineWaitsOutThePauseOfTheRowStartedLast) {
  const FrameStart start = StartFrame(RowLineFrame(2, "1", "2"), RowPause);
  ASSERT_EQ(start.ready, LineReady::Ready);
  DrainLine();
  EXPECT_GE(clock_.Now(), start.pause_ends) << "the line let go inside the row's pause";
  EXPECT_EQ(line_.CountOf(Verb::CheckAfterPause), 1u);
  const auto ended = clock_.Now();
  DrainLine();
  EXPECT_EQ(clock_.Now(), ended);
  EXPECT_EQ(line_.CountOf(Verb::CheckAfterPause), 1u) << "that pause was ended already";

  const FrameStart next = StartFrame(RowLineFrame(3, "1", "2"), RowPause);
  ASSERT_EQ(next.ready, LineReady::Ready);
  EndPause();
  line_.SetHeld(true);
  EXPECT_EQ(StartFrame(RowLineFrame(4, "1", "2"), RowPause).ready, LineReady::Busy);
  const auto before = clock_.Now();
  DrainLine();
  EXPECT_LT(clock_.Now(), next.pause_ends) << "waited for a pause that was ended";
  EXPECT_LE(clock_.Now() - before, 11 * kByteTime);
  EXPECT_EQ(line_.CountOf(Verb::CheckAfterPause), 2u);
}

TEST(NothingInstalled, AFrameWithoutALineStopsTheProgram) {
  FakeClock clock;
  ClockInstaller clock_in(clock);
  EXPECT_DEATH(SendRow(1, "1", "2"), "internal error: no line installed");
}

// A failure of a frame that never reached the line costs no pause: the sender is free at once
// (the editor's retry comes about 2 s later, not 2.3 s).
TEST_F(LinkTest, AFrameThatNeverReachedTheLineOwesNoPause) {
  line_.SetFailure(LinkFailure{0, "/dev/ttyUSB0", ENOENT, LinkStep::Open, {}});
  SendRow(1, "1", "2");
  EXPECT_EQ(clock_.Slept(), 0ns);
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->step, LinkStep::Open);
  EXPECT_TRUE(line_.Sent().empty());
}

// The sender that runs its own wait: one try at the line, never its pause.
TEST_F(LinkTest, StartFrameNeverWaitsForTheLineOrThePause) {
  const LineFrame row = RowLineFrame(2, "1", "2");
  line_.SetHeld(true);
  FrameStart start = StartFrame(row, RowPause);
  EXPECT_EQ(start.ready, LineReady::Busy);
  ASSERT_TRUE(LastFrameFailure()) << "who holds the line, should the sender give up";
  EXPECT_EQ(LastFrameFailure()->step, LinkStep::Lock);
  EXPECT_TRUE(line_.Sent().empty());
  EXPECT_EQ(line_.Events()[1].wait, HoldWait::NoWait);
  line_.SetHeld(false);
  start = StartFrame(row, RowPause);
  EXPECT_EQ(start.ready, LineReady::Ready);
  ASSERT_EQ(line_.Sent().size(), 1u);
  EXPECT_EQ(start.pause_ends, HandOverOf(line_.Sent()[0].first, 10) + 300ms);
  EXPECT_EQ(clock_.Slept(), 0ns);
  EXPECT_EQ(line_.CountOf(Verb::CheckAfterPause), 0u);
  line_.FailAtNextCheck(LinkFailure{0, "/dev/ttyUSB0", EIO, LinkStep::Send, "the line went away"});
  EndPause();
  ASSERT_TRUE(LastFrameFailure()) << "the line went away in the pause: that frame failed";
  line_.SetFailure(LinkFailure{0, "/dev/ttyUSB0", ENOENT, LinkStep::Open, {}});
  start = StartFrame(row, RowPause);
  EXPECT_EQ(start.ready, LineReady::Failed);
}

// Both programs tell a failure's cause from its step and OS error, in one place.
TEST(LinkFailureCause, CauseIsReadFromTheStepAndTheError) {
  struct Case {
    LinkStep step;
    int error;
    LinkCause cause;
  } cases[] = {
      {LinkStep::Send, EIO, LinkCause::Io},
      {LinkStep::Send, ETIMEDOUT, LinkCause::Stuck},
      {LinkStep::Lock, EWOULDBLOCK, LinkCause::Busy},
      {LinkStep::MessageLock, EWOULDBLOCK, LinkCause::Busy},
      {LinkStep::Lock, EACCES, LinkCause::NoAccess},
      {LinkStep::Drain, ETIMEDOUT, LinkCause::Stuck},
      {LinkStep::LineSettings, ENOTTY, LinkCause::NotSerial},
      {LinkStep::LineSettings, EINVAL, LinkCause::SetUp},
      {LinkStep::OwnTerminal, EBUSY, LinkCause::OwnTerminal},
      {LinkStep::Connect, ECONNREFUSED, LinkCause::NoServer},
      {LinkStep::Connection, ECONNRESET, LinkCause::NoServer},
      {LinkStep::Open, ENOENT, LinkCause::NoDevice},
      {LinkStep::Open, EBUSY, LinkCause::Busy},
      {LinkStep::ModemControl, EPROTO, LinkCause::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    EXPECT_EQ(CauseOf(LinkFailure{0, "/dev/ttyS0", c.error, c.step, {}}), c.cause);
  }
  EXPECT_EQ(PortName(0), "COM1");
  EXPECT_EQ(PortName(3), "COM4");
}

}  // namespace
}  // namespace rb
