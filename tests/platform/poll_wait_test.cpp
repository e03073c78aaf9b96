// The core's wait and break on Linux: poll over descriptors with the wake pipe, and the
// signal handlers that only raise the break.
#include "platform/poll_wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"

namespace rb {
namespace {

using namespace std::chrono_literals;

class PollWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(p_), 0); }
  void TearDown() override {
    for (int fd : p_) {
      if (fd >= 0) close(fd);
    }
  }
  int p_[2] = {-1, -1};
  SystemClock clock_;
  ClockInstaller clock_in_{clock_};
  PollWait wait_;
  WaitInstaller wait_in_{wait_};
};

// Input, room to write, a source gone, the deadline and the break each end the wait, and
// say which.
TEST_F(PollWaitTest, EndsAtInputGoneDeadlineOrBreak) {
  Watched in[1] = {{SourceOfFd(p_[0]), kInput, kNoEvents}};
  const auto start = clock_.Now();
  EXPECT_EQ(WaitFor(in, start + 30ms), WaitEnd::Deadline);
  EXPECT_GE(clock_.Now() - start, 30ms);
  EXPECT_EQ(in[0].seen, kNoEvents);

  ASSERT_EQ(write(p_[1], "x", 1), 1);
  EXPECT_EQ(WaitFor(in, std::nullopt), WaitEnd::Ready);
  EXPECT_EQ(in[0].seen, kInput);
  char c;
  ASSERT_EQ(read(p_[0], &c, 1), 1);

  // Room to write is shown only when asked for: a pipe with room, watched for input alone,
  // reaches the deadline.
  Watched out[1] = {{SourceOfFd(p_[1]), kInput, kNoEvents}};
  EXPECT_EQ(WaitFor(out, clock_.Now() + 10ms), WaitEnd::Deadline);
  out[0].want = kInput | kOutput;
  EXPECT_EQ(WaitFor(out, clock_.Now() + 1s), WaitEnd::Ready);
  EXPECT_EQ(out[0].seen, kOutput);

  // Watched for its going only: the other end closing shows kGone.
  Watched gone[2] = {{WaitSource(), kInput, kNoEvents}, {SourceOfFd(p_[0]), kGone, kNoEvents}};
  close(p_[1]);
  p_[1] = -1;
  EXPECT_EQ(WaitFor(gone, clock_.Now() + 1s), WaitEnd::Ready);
  EXPECT_EQ(gone[1].seen, kGone);

  Watched none[1] = {};
  std::thread raiser([] {
    std::this_thread::sleep_for(30ms);
    RaiseBreak(128 + SIGTERM);
  });
  EXPECT_EQ(WaitFor(none, std::nullopt), WaitEnd::Break);
  raiser.join();
  EXPECT_EQ(WaitFor(none, std::nullopt), WaitEnd::Break) << "a pending break ends every wait";
  ClearBreak();
  EXPECT_EQ(WaitFor(none, clock_.Now() + 10ms), WaitEnd::Deadline) << "no stale wake-up";
}

TEST_F(PollWaitTest, SignalsOnlySetTheFlagAndWakeTheWait) {
  InstallSignalFlags();
  struct Case {
    int signo, status;
  };
  Watched none[1] = {};
  for (const Case& c :
       std::vector<Case>{{SIGINT, 255}, {SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}}) {
    ClearBreak();
    EXPECT_EQ(WaitFor(none, clock_.Now()), WaitEnd::Deadline);
    raise(c.signo);  // the process lives on: the handler only notes it
    EXPECT_EQ(PendingBreak(), c.status) << c.signo;
    EXPECT_EQ(WaitFor(none, std::nullopt), WaitEnd::Break);
    raise(SIGTERM);  // the first one noticed stands
    EXPECT_EQ(PendingBreak(), c.status);
  }
  ClearBreak();
  raise(SIGPIPE);  // ignored
  EXPECT_EQ(PendingBreak(), 0);
  EXPECT_EQ(WaitFor(none, clock_.Now() + 5ms), WaitEnd::Deadline);
}

// Waiting for input (a FIFO nobody writes to, a terminal nobody types at) is a safe point: a
// signal that comes during the wait ends the program at once; input that comes ends the wait.
TEST_F(PollWaitTest, WaitForInputEndsAtInputOrAtASignal) {
  ScriptedKeys keys;
  ScreenConsole console(keys, nullptr);
  ConsoleInstaller console_in(console);

  ASSERT_EQ(write(p_[1], "x", 1), 1);
  WaitForInput(SourceOfFd(p_[0]));  // returns: input is there

  char c;
  ASSERT_EQ(read(p_[0], &c, 1), 1);
  std::thread signaller([] {
    std::this_thread::sleep_for(50ms);
    RaiseBreak(128 + 15);
  });
  try {
    WaitForInput(SourceOfFd(p_[0]));
    ADD_FAILURE() << "the wait did not end at the signal";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.status, 128 + 15);
  }
  signaller.join();
  EXPECT_EQ(console.screen().LineBytes(1).substr(0, 2), "^C");

  ClearBreak();
  close(p_[1]);
  p_[1] = -1;
  WaitForInput(SourceOfFd(p_[0]));  // the end of input ends the wait too
}

TEST(NothingInstalled, AWaitWithoutOneInstalledStopsTheProgram) {
  Watched none[1] = {};
  EXPECT_DEATH(WaitFor(none, std::nullopt), "internal error: no wait installed");
}

}  // namespace
}  // namespace rb
