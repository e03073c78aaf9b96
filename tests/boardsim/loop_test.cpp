// The simulator's loop in process: a pseudo-terminal pair for its line (opened as a serial
// device) or its TCP port on loopback, a test clock, and the log into memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "boardlink/boardlink.h"
#include "boardsim/sim_line.h"
#include "boardsim/sim_loop.h"
#include "boardsim/sim_net.h"
#include "console/clock.h"
#include "console/process.h"
#include "platform/poll_wait.h"

namespace rb::sim {
namespace {

// Time that moves on by a step whenever it is read: every deadline of the loop comes after
// a few of its turns, so no test waits on the real clock.
class SteppingClock : public FakeClock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  // Gives the time from before the step, so the first reading is the start and the next ones lie
  // one step apart: with 50 ms they read 0, 50, 100 from there.
  std::chrono::nanoseconds Now() override {
    const auto now = FakeClock::Now();
    Advance(step_);
    return now;
  }

 private:
  std::chrono::milliseconds step_;
};

// Each test plays the sender from the same thread as the loop: it writes into the master end, the
// kernel holds the bytes, and Run() then reads them from the slave end through line_.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The break state outlives a test, so it is cleared here and again in TearDown; a break left
    // raised would end the next test's loop at once.
    ClearBreak();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    // The slave can be opened only after grantpt and unlockpt on the master.
    ASSERT_TRUE(line_.OpenDevice(ptsname(master_)));
    // The stream allocates and moves the buffer itself; the pointer and the size are valid only
    // after a flush or a close.
    log_ = open_memstream(&log_text_, &log_size_);
    ASSERT_NE(log_, nullptr);
  }
  void TearDown() override {
    line_.Close();
    if (master_ >= 0) close(master_);
    // Closing may still write to the buffer, so it comes before the free.
    if (log_ != nullptr) std::fclose(log_);
    std::free(log_text_);
    ClearBreak();
  }

  // An n below 11 leaves the frame unfinished on the line.
  void Send(const BoardFrame& f, size_t n = 11) {
    ASSERT_EQ(write(master_, f.data(), n), static_cast<ssize_t>(n));
  }
  std::string Log() {
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }

  int master_ = -1;
  Line line_;
  std::FILE* log_ = nullptr;
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
};

TEST_F(LoopTest, FramesOnTheLineReachTheBoardAndTheLogWithTheClocksTimes) {
  Options o;
  o.log = true;
  o.frames = 2;
  FakeClock clock;
  clock.Advance(std::chrono::seconds(5));
  // Both frames wait in the terminal before the loop starts, and the second one ends it.
  Send(RowFrameOf(3, "  3.85 ", "  3.95."));
  Send(CommandFrameOf(35));
  Output out(log_, false);
  Simulator sim(o, clock, line_, LoopEnds{}, nullptr, out);
  EXPECT_EQ(sim.Run(), 0);  // --frames 2
  EXPECT_EQ(sim.board().FrameCount(), 2);
  EXPECT_TRUE(sim.board().Row(3).received);
  EXPECT_TRUE(sim.board().TestOn());
  const std::string log = Log();
  // The clock stood at 5 s from the start and does not move by itself, so 0.000 shows that log
  // times count from the simulator's start.
  EXPECT_NE(log.find("    0.000 row         addr=2   row=3  "
                     "buy=\"  3.85\" sell=\"  3.95.\" no-sale\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("    0.000 test-on     addr=34  command=35 board test on\n"),
            std::string::npos)
      << log;
}

TEST_F(LoopTest, ASilenceCutsAPartialFrameAndTheIdleLimitEndsTheLoop) {
  Options o;
  o.log = true;
  o.exit_after_idle = 200;
  // One 50 ms step already exceeds the 20 ms silence limit, so the cut comes well before the 200
  // ms idle limit.
  SteppingClock clock(std::chrono::milliseconds(50));
  // The five bytes are address 0 for row 1, then blank, blank, "1." as 17 (11h) and 0, which the
  // log shows as 00 0F 0F 11 00.
  Send(RowFrameOf(1, "  1.00 ", "  2.00 "), 5);
  Output out(log_, false);
  Simulator sim(o, clock, line_, LoopEnds{}, nullptr, out);
  EXPECT_EQ(sim.Run(), 0);
  EXPECT_EQ(sim.board().CutCount(), 1);
  EXPECT_EQ(sim.board().FrameCount(), 0);
  EXPECT_NE(Log().find("cut         addr=0   5 of 11 bytes, then silence: dropped: 00 0F 0F 11 00"),
            std::string::npos)
      << Log();
}

TEST_F(LoopTest, ALineThatHangsUpEndsTheLoopWithStatusOne) {
  Options o;
  o.log = true;
  FakeClock clock;
  close(master_);
  // Keeps TearDown from closing the number again, which another descriptor may have by then.
  master_ = -1;
  Output out(log_, false);
  Simulator sim(o, clock, line_, LoopEnds{}, nullptr, out);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sim.Run(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boardsim: the line " + line_.Name() + " is gone: "), std::string::npos)
      << err;
}

TEST_F(LoopTest, ALogReaderThatWentAwayEndsTheLoopWithStatusOne) {
  // With the signal ignored, a write to the broken pipe fails with an error instead of killing the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);  // nobody reads the log any more
  std::FILE* to = fdopen(fds[1], "w");
  ASSERT_NE(to, nullptr);
  Options o;
  o.log = true;
  FakeClock clock;
  Output out(to, false);
  LoopEnds ends;
  ends.out_fd = fds[1];
  Simulator sim(o, clock, line_, ends, nullptr, out);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sim.Run(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot write to standard output: nobody reads it any more"),
            std::string::npos)
      << err;
  EXPECT_TRUE(out.Lost());
  // Closes fds[1] too, since fdopen handed the descriptor to the stream.
  std::fclose(to);
}

TEST_F(LoopTest, APendingStopSignalEndsTheLoopThroughTheBreakPipe) {
  Options o;
  o.log = true;
  FakeClock clock;
  Output out(log_, false);
  LoopEnds ends;
  ends.wake_fd = BreakWakeFd();
  Simulator sim(o, clock, line_, ends, nullptr, out);
  // Raised before Run(), so the loop finds it pending; the result is still 0, not 143.
  RaiseBreak(128 + SIGTERM);
  EXPECT_EQ(sim.Run(), 0);
  EXPECT_EQ(sim.board().FrameCount(), 0);
}

// The same loop on the simulator's TCP port (--listen --rfc2217): a client on loopback asks
// for 1200 baud and sends a row frame.
TEST_F(LoopTest, ANetworkClientsSettingsAndFramesReachTheLog) {
  NetLine net;
  // Port 0 lets the kernel pick a free one, which getsockname then tells.
  ASSERT_TRUE(net.Listen("127.0.0.1:0", true));
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(net.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // The kernel completes the connection from the listen queue, so no thread has to accept it
  // before Run().
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
  // IAC SB COM-PORT-OPTION SET-BAUDRATE 1200 IAC SE, then the frame.
  std::vector<uint8_t> bytes = {255, 250, 44, 1, 0, 0, 0x04, 0xB0, 255, 240};
  const BoardFrame frame = RowFrameOf(3, "  3.85 ", "  3.95.");
  // No byte of this frame is 255, so none needs the doubling that telnet asks for in data.
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  ASSERT_EQ(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));

  Options o;
  o.log = true;
  // The settings request does not count as a frame; the row frame alone ends the loop.
  o.frames = 1;
  FakeClock clock;
  Output out(log_, false);
  Simulator sim(o, clock, net, LoopEnds{}, nullptr, out);
  EXPECT_EQ(sim.Run(), 0);
  close(client);
  EXPECT_TRUE(sim.board().Row(3).received);
  ASSERT_TRUE(net.LastAsked());
  // The request carries the speed high byte first: 04h B0h is 4 * 256 + 176 = 1200.
  EXPECT_EQ(net.LastAsked()->baud, 1200u);
  const std::string log = Log();
  const size_t settings = log.find("    0.000 line        1200 baud");
  EXPECT_NE(settings, std::string::npos) << log;
  EXPECT_LT(settings, log.find("row=3")) << log;
}

}  // namespace
}  // namespace rb::sim
