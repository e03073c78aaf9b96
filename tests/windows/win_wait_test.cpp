// The core's wait on Windows: a deadline on the clock, a handle that is signalled, and the
// break, which ends a wait at once (raised before it, or from another thread during it, as
// the console's control handler does).
#include "platform/win_wait.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "console/clock.h"
#include "console/process.h"

namespace rb {
namespace {

using std::chrono::milliseconds;

class WinWaitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CloseHandle(set_);
    CloseHandle(unset_);
  }
  SystemClock clock_;
  ClockInstaller clock_in_{clock_};
  WinWait wait_;
  WaitInstaller wait_in_{wait_};
  HANDLE set_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE unset_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

TEST_F(WinWaitTest, ADeadlineEndsTheWaitOnTime) {
  Watched none[1] = {{WaitSourceOf(unset_), kInput, kNoEvents}};
  const auto start = clock_.Now();
  EXPECT_EQ(WaitFor(none, start + milliseconds(60)), WaitEnd::Deadline);
  EXPECT_GE(clock_.Now() - start, milliseconds(60));
  EXPECT_EQ(none[0].seen, kNoEvents);
}

TEST_F(WinWaitTest, ASignalledSourceIsSeenAndTheOthersAreNot) {
  Watched both[3] = {{WaitSourceOf(unset_), kInput, kNoEvents},
                     {WaitSource{}, kInput, kNoEvents},
                     {WaitSourceOf(set_), kInput, kNoEvents}};
  EXPECT_EQ(WaitFor(both, std::nullopt), WaitEnd::Ready);
  EXPECT_EQ(both[0].seen, kNoEvents);
  EXPECT_EQ(both[1].seen, kNoEvents);
  EXPECT_EQ(both[2].seen, kInput);
}

TEST_F(WinWaitTest, TheBreakEndsAWaitAtOnce) {
  RaiseBreak(255);
  Watched ready[1] = {{WaitSourceOf(set_), kInput, kNoEvents}};
  EXPECT_EQ(WaitFor(ready, std::nullopt), WaitEnd::Break) << "a pending break comes first";
  ClearBreak();

  Watched none[1] = {{WaitSourceOf(unset_), kInput, kNoEvents}};
  std::thread handler([] {
    std::this_thread::sleep_for(milliseconds(50));
    RaiseBreak(255);  // as the console's control handler does, on its own thread
  });
  const auto start = clock_.Now();
  EXPECT_EQ(WaitFor(none, start + std::chrono::seconds(20)), WaitEnd::Break);
  handler.join();
  EXPECT_LT(clock_.Now() - start, std::chrono::seconds(5));
  EXPECT_EQ(PendingBreak(), 255);
}

}  // namespace
}  // namespace rb
