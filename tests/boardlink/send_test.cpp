// Sending frames through the register algorithm, on the simulated 8250 and a virtual
// clock: register order, transmitter pacing, pauses, and the text upload from real files.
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
#include "boardlink/sim_uart.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "tests/test_dir.h"
#include "upload_sizes.h"

namespace rb {
namespace {

using namespace std::chrono_literals;
using Kind = SimulatedUart::EventKind;

constexpr auto kByteTime = kLineByteTime;

std::vector<BoardFrame> Concat(const std::vector<std::vector<BoardFrame>>& parts) {
  std::vector<BoardFrame> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<BoardFrame> FramesOf(const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(bytes.size() % 11, 0u) << "the line carried a partial frame";
  std::vector<BoardFrame> frames(bytes.size() / 11);
  for (size_t i = 0; i < bytes.size(); ++i) frames[i / 11][i % 11] = bytes[i];
  return frames;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ComPort = 0; }
  void TearDown() override {
    ComPort = 0;
    RemoveTestDir(dir_);
  }

  std::vector<BoardFrame> Sent() const { return FramesOf(uart_.SentBytes()); }

  // The data register writes, in order, with their times.
  std::vector<SimulatedUart::Event> DataWrites() const {
    std::vector<SimulatedUart::Event> out;
    for (const auto& e : uart_.Events()) {
      if (e.kind == Kind::Write && e.address == TxDataPorts[ComPort]) out.push_back(e);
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

  FakeClock clock_;
  SimulatedUart uart_;
  ClockInstaller clock_in_{clock_};
  UartInstaller uart_in_{uart_};
  // The board's pauses wait on the console, which has no keys to read meanwhile.
  ScriptedKeys keys_;
  ScreenConsole console_{keys_, nullptr};
  ConsoleInstaller console_in_{console_};
  std::string dir_;
};

TEST_F(LinkTest, InitLineAsksTheServiceForComPortWith93h) {
  ComPort = 2;
  InitLine();
  ASSERT_EQ(uart_.Events().size(), 1u);
  EXPECT_EQ(uart_.Events()[0].kind, Kind::InitPort);
  EXPECT_EQ(uart_.Events()[0].address, 2);
  EXPECT_EQ(uart_.Events()[0].value, 0x93);
  EXPECT_EQ(uart_.Divisor(2), 96);  // 1200 baud
  EXPECT_EQ(uart_.LineControl(2), 0x13);
}

// For every byte: line status reads until both empty bits show, then 03h to line control,
// the byte to the data register, 01h to modem control; nothing else is ever read.
TEST_F(LinkTest, EveryByteGoesThroughTheRegistersOfComPortInOrder) {
  ComPort = 1;
  SendCommand(7);
  SendScrollSpeed("5", "20");

  const std::vector<uint8_t> expected_bytes = {6,   0,   0, 0,  0, 0, 0, 0, 0, 0, 0,
                                               127, 130, 5, 20, 0, 0, 0, 0, 0, 0, 131};
  const auto events = uart_.Events();
  size_t i = 0;
  size_t bytes = 0;
  for (size_t frame = 0; frame < 2; ++frame) {
    ASSERT_LT(i, events.size());
    EXPECT_EQ(events[i].kind, Kind::InitPort);
    EXPECT_EQ(events[i].address, 1);
    EXPECT_EQ(events[i].value, 0x93);
    ++i;
    for (int k = 0; k < 11; ++k, ++bytes) {
      SCOPED_TRACE(bytes);
      // One or more status reads; only the last shows the transmitter empty.
      ASSERT_LT(i, events.size());
      while (i + 1 < events.size() && events[i + 1].kind == Kind::Read) {
        EXPECT_EQ(events[i].address, 0x2FD);
        EXPECT_NE(events[i].value & kLineStatusIdle, kLineStatusIdle);
        ++i;
      }
      EXPECT_EQ(events[i].kind, Kind::Read);
      EXPECT_EQ(events[i].address, 0x2FD);
      EXPECT_EQ(events[i].value & kLineStatusIdle, kLineStatusIdle);
      ++i;
      ASSERT_LE(i + 3, events.size());
      EXPECT_EQ(events[i].kind, Kind::Write);
      EXPECT_EQ(events[i].address, 0x2FB);
      EXPECT_EQ(events[i].value, 0x03);
      EXPECT_EQ(events[i + 1].kind, Kind::Write);
      EXPECT_EQ(events[i + 1].address, 0x2F8);
      EXPECT_EQ(events[i + 1].value, expected_bytes[bytes]);
      EXPECT_EQ(events[i + 2].kind, Kind::Write);
      EXPECT_EQ(events[i + 2].address, 0x2FC);
      EXPECT_EQ(events[i + 2].value, 0x01);
      i += 3;
    }
    ASSERT_LT(i, events.size());
    EXPECT_EQ(events[i].kind, Kind::EndFrame);
    ++i;
  }
  EXPECT_EQ(i, events.size());
  EXPECT_EQ(uart_.SentBytes(), expected_bytes);
  EXPECT_EQ(uart_.ModemControl(1), 0x01);
}

// The second byte of a frame waits for the first to leave the line completely: the bytes
// follow each other with no overlap, and the frame takes eleven byte times.
TEST_F(LinkTest, BytesAreHandedOverOnlyWhenTheLineIsIdle) {
  SendCommand(1);
  const auto& line = uart_.LineBytes();
  ASSERT_EQ(line.size(), 11u);
  for (size_t k = 1; k < line.size(); ++k) {
    EXPECT_GE(line[k].start, line[k - 1].end);
    EXPECT_LE(line[k].start - line[k - 1].end, 20us) << "a gap beyond the polling time";
    EXPECT_EQ(line[k].end - line[k].start, kByteTime);
  }
  const auto frame_time = line.back().end - line.front().start;
  EXPECT_GE(frame_time, 11 * kByteTime);
  EXPECT_LT(frame_time, 11 * kByteTime + 300us);
  // SendCommand returns once the eleventh byte is handed over; it is still going out.
  EXPECT_LT(clock_.Now(), line.back().end);
  EXPECT_EQ(clock_.Slept(), 0ns);
}

// Someone left the divisor latch open: the 03h before the data byte closes it, so the byte
// reaches the line and the baud rate stays.
TEST_F(LinkTest, LineControlIsResetBeforeEveryDataByte) {
  ComPort = 3;
  InitLine();
  uart_.WriteRegister(LineControlPorts[3], 0x83);
  SendByte(0x55);
  uart_.WriteRegister(LineControlPorts[3], 0x80);
  SendByte(0xAA);
  EXPECT_EQ(uart_.SentBytes(), (std::vector<uint8_t>{0x55, 0xAA}));
  EXPECT_EQ(uart_.Divisor(3), 96);
  EXPECT_EQ(uart_.LineControl(3), 0x03);
}

TEST_F(LinkTest, EncodeDigitsSendsTheFiveCodesInsideTheCurrentFrame) {
  EncodeDigits("  3.85.");
  EXPECT_EQ(uart_.SentBytes(), (std::vector<uint8_t>{15, 15, 19, 8, 21}));
  EXPECT_EQ(uart_.InitCount(), 0u);
  EXPECT_EQ(uart_.EndFrameCount(), 0u);
}

TEST_F(LinkTest, RowFrameIsAddressBuySellThenTheLineIsFreedThenThePause) {
  SendRow(1, "  4.15 ", "  4.25.");
  SendRow(24, "-1.5", "");
  EXPECT_EQ(Sent(), (std::vector<BoardFrame>{{0, 15, 15, 20, 1, 5, 15, 15, 20, 2, 21},
                                             {23, 15, 15, 14, 17, 5, 15, 15, 15, 15, 15}}));
  EXPECT_EQ(uart_.InitCount(), 2u);
  EXPECT_EQ(clock_.Slept(), 600ms);

  // The frame ends right after its eleventh byte is handed over; the next frame's line
  // set-up comes after the 300 ms pause, which runs while that byte still goes out.
  const auto& events = uart_.Events();
  const auto writes = DataWrites();
  ASSERT_EQ(writes.size(), 22u);
  std::vector<std::chrono::nanoseconds> frame_ends, inits;
  for (const auto& e : events) {
    if (e.kind == Kind::EndFrame) frame_ends.push_back(e.time);
    if (e.kind == Kind::InitPort) inits.push_back(e.time);
  }
  ASSERT_EQ(frame_ends.size(), 2u);
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_GE(frame_ends[0], writes[10].time);
  EXPECT_LE(frame_ends[0], writes[10].time + 20us);
  EXPECT_GE(inits[1], frame_ends[0] + 300ms);
  EXPECT_LT(inits[1], frame_ends[0] + 301ms);
  const auto& line = uart_.LineBytes();
  EXPECT_LT(writes[10].time, line[10].end);  // the pause starts before the byte has left
  // From one row to the next: ten byte times and the pause.
  EXPECT_GE(line[11].start - line[0].start, 10 * kByteTime + 300ms);
  EXPECT_LT(line[11].start - line[0].start, 10 * kByteTime + 301ms);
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
  EXPECT_EQ(uart_.InitCount(), 6u);
  EXPECT_EQ(uart_.EndFrameCount(), 6u);
  EXPECT_EQ(clock_.Slept(), 0ns);
}

// The order of the line's and the message display's hand-overs, each frame's data writes
// shown as "data": what a sender holds when.
std::vector<std::string> Holds(const std::vector<SimulatedUart::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    switch (e.kind) {
      case Kind::BeginMessage:
        out.push_back("message");
        break;
      case Kind::EndMessage:
        out.push_back("/message");
        break;
      case Kind::InitPort:
        out.push_back("init");
        break;
      case Kind::BeginFrame:
        out.push_back("frame");
        break;
      case Kind::EndFrame:
        out.push_back("/frame");
        break;
      case Kind::Write:
        if (e.address == TxDataPorts[0] && (out.empty() || out.back() != "data"))
          out.push_back("data");
        break;
      default:
        break;
    }
  }
  return out;
}

// Files of every interesting size: the frames of the upload, one line set-up, the message
// display held for the whole upload, the line taken and handed back for every frame (so
// other senders' frames pass between two blocks), 30 ms after each frame.
TEST_F(LinkTest, TextUploadSendsTheFileInNumberedBlocks) {
  for (const UploadSize& c : kUploadSizes) {
    SCOPED_TRACE(c.size);
    uart_.ClearRecords();
    const auto slept_before = clock_.Slept();
    const std::string content = UploadContent(c.size);
    const std::string path = WriteFile("file" + std::to_string(c.size) + ".txt", content);

    SendTextFile(path);

    const std::vector<BoardFrame> frames = Sent();
    EXPECT_EQ(frames, TextUploadFrames(content));
    EXPECT_EQ(frames.size(), c.blocks + (c.end_frame ? 1 : 0));
    EXPECT_EQ(uart_.InitCount(), 1u);
    std::vector<std::string> holds = {"message", "init", "data", "/frame"};
    for (size_t k = 1; k < frames.size(); ++k) {
      for (const char* h : {"frame", "data", "/frame"}) holds.push_back(h);
    }
    holds.push_back("/message");
    EXPECT_EQ(Holds(uart_.Events()), holds);
    EXPECT_EQ(clock_.Slept() - slept_before, frames.size() * 30ms);
    // The pause after a block runs with the line handed back.
    std::vector<std::chrono::nanoseconds> ends, begins;
    for (const auto& e : uart_.Events()) {
      if (e.kind == Kind::EndFrame) ends.push_back(e.time);
      if (e.kind == Kind::BeginFrame) begins.push_back(e.time);
    }
    for (size_t k = 0; k < begins.size(); ++k) EXPECT_GE(begins[k] - ends[k], 30ms);
    // Each frame's first byte comes at least 30 ms after the previous frame's last.
    const auto writes = DataWrites();
    for (size_t k = 11; k < writes.size(); k += 11) {
      EXPECT_GE(writes[k].time - writes[k - 1].time, 30ms);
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
  EXPECT_EQ(uart_.InitCount(), 1u);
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
    EXPECT_TRUE(uart_.Events().empty());
  }
  EXPECT_EQ(RunProgram([&] { SendTextFile(Dir() + "/missing.txt"); }), 2);
  EXPECT_TRUE(uart_.Events().empty());
}

// The line fails in the third frame: the board keeps the frames so far, nothing more is
// sent, and the line is handed back.
TEST_F(LinkTest, UploadStopsWhenTheLineFails) {
  uart_.FailAfterBytes(2 * 11 + 5, LinkFailure{0, "/dev/ttyUSB0", 5, "write"});
  SendTextFile(WriteFile("long.txt", UploadContent(100)));
  const auto frames = TextUploadFrames(UploadContent(100));
  const std::vector<uint8_t> bytes = uart_.SentBytes();
  ASSERT_EQ(bytes.size(), 2u * 11 + 5);
  EXPECT_EQ(FramesOf(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 22)),
            (std::vector<BoardFrame>{frames[0], frames[1]}));
  EXPECT_EQ(uart_.EndFrameCount(), 3u);
  EXPECT_EQ(uart_.Events().back().kind, Kind::EndMessage);
  EXPECT_EQ(clock_.Slept(), 60ms);
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->error, 5);
  EXPECT_EQ(LastFrameFailure()->device, "/dev/ttyUSB0");
}

// Another upload holds the message display past the wait: nothing of this one is sent,
// the line is not even set up, and the failure says why.
TEST_F(LinkTest, UploadThatCannotHaveTheMessageDisplaySendsNothing) {
  uart_.FailNextMessage(LinkFailure{0, "/dev/ttyS0", EWOULDBLOCK, "lock (message)"});
  SendTextFile(WriteFile("short.txt", "abc"));
  EXPECT_TRUE(uart_.SentBytes().empty());
  EXPECT_EQ(Holds(uart_.Events()), (std::vector<std::string>{"message", "/message"}));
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
  EXPECT_LT(clock_.Now(), uart_.LineIdleAt());
  DrainLine();
  EXPECT_GE(clock_.Now(), uart_.LineIdleAt());
  EXPECT_FALSE(LastFrameFailure());
}

TEST(NothingInstalled, AFrameWithoutAUartStopsTheProgram) {
  FakeClock clock;
  ClockInstaller clock_in(clock);
  EXPECT_DEATH(SendRow(1, "1", "2"), "internal error: no UART installed");
}

// Both programs tell a failure by its step and cause, read once here: a step is known by how
// the failure's `what` begins, with or without a detail after it.
TEST(LinkFailureStep, StepAndCauseAreReadFromTheFailure) {
  struct Case {
    const char* what;
    int error;
    LinkStep step;
    bool plain;
    LinkCause cause;
  } cases[] = {
      {"", EIO, LinkStep::Send, true, LinkCause::Io},
      {"write", EIO, LinkStep::Send, true, LinkCause::Io},
      {"write (the device takes no more bytes)", ETIMEDOUT, LinkStep::Send, false,
       LinkCause::Stuck},
      {"lock", EWOULDBLOCK, LinkStep::Lock, true, LinkCause::Busy},
      {"lock (the line is busy with another program)", EWOULDBLOCK, LinkStep::Lock, false,
       LinkCause::Busy},
      {"lock", EACCES, LinkStep::Lock, true, LinkCause::NoAccess},
      {"drain", ETIMEDOUT, LinkStep::Drain, true, LinkCause::Stuck},
      {"line settings", ENOTTY, LinkStep::LineSettings, true, LinkCause::NotSerial},
      {"line settings (the device did not take 1200 baud 8N1 raw)", EINVAL, LinkStep::LineSettings,
       false, LinkCause::SetUp},
      {kOwnTerminalStep, EBUSY, LinkStep::OwnTerminal, true, LinkCause::OwnTerminal},
      {"connect", ECONNREFUSED, LinkStep::Connect, true, LinkCause::NoServer},
      {"connection (the server closed it)", ECONNRESET, LinkStep::Connect, false,
       LinkCause::NoServer},
      {"open", ENOENT, LinkStep::Other, true, LinkCause::NoDevice},
      {"open", EBUSY, LinkStep::Other, true, LinkCause::Busy},
      {"modem control", EPROTO, LinkStep::Other, true, LinkCause::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LinkFailure failure{0, "/dev/ttyS0", c.error, c.what};
    EXPECT_EQ(StepOf(failure).step, c.step);
    EXPECT_EQ(StepOf(failure).plain, c.plain);
    EXPECT_EQ(CauseOf(failure), c.cause);
  }
  EXPECT_EQ(PortName(0), "COM1");
  EXPECT_EQ(PortName(3), "COM4");
}

}  // namespace
}  // namespace rb
