// The full-screen console: keys, line reading, the break, and the procedures on the
// active console.
#include "console/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "console/clock.h"
#include "console/process.h"

namespace rb {
namespace {

class CountingPresenter : public Presenter {
 public:
  void Present(const Screen& s) override {
    ++shown;
    last = s.LineBytes(1);
  }
  int shown = 0;
  std::string last;
};

class ConsoleTest : public ::testing::Test {};

// An extended key takes two reads, first 0 and then its scan code, while a plain byte such as 0xA5
// takes one. The seven scripted keys therefore give eleven values: three single bytes and four
// pairs.
TEST_F(ConsoleTest, WaitKeySplitsExtendedKeysIntoZeroAndScanCode) {
  ScriptedKeys keys{'a', kKeyUp, kKeyEnter, kKeyF10, Extended(kScanHome), 0xA5, kKeyDel};
  ScreenConsole console(keys, nullptr);
  const std::vector<int> expected = {'a', 0, 72, 13, 0, 68, 0, 71, 0xA5, 0, 83};
  std::vector<int> got;
  // The count of reads comes from the expected list because one read more would find the script
  // empty and throw.
  for (size_t i = 0; i < expected.size(); ++i) got.push_back(console.WaitKey());
  EXPECT_EQ(got, expected);
}

TEST_F(ConsoleTest, ScreenIsPresentedBeforeEveryBlockingKeyRead) {
  ScriptedKeys keys{kKeyLeft, 'x'};
  CountingPresenter shown;
  ScreenConsole console(keys, &shown);
  console.PutText("abc", 0);
  EXPECT_EQ(shown.shown, 0);  // writing alone sends nothing
  // This read returns the 0 of the left arrow and keeps its scan code for the next call, so just
  // the first half of the pair has to wait for a key.
  console.WaitKey();
  EXPECT_EQ(shown.shown, 1);
  EXPECT_EQ(shown.last.substr(0, 3), "abc");
  console.WaitKey();  // the scan code is already there: no wait, no present
  EXPECT_EQ(shown.shown, 1);
  console.WaitKey();
  EXPECT_EQ(shown.shown, 2);
}

// Backspace takes the b out of both the result and the screen, so the next letter lands in its
// cell and the line reads "ac\xA5". Enter ends the line without becoming part of the result, and
// the cursor moves to the next screen line.
TEST_F(ConsoleTest, ReadConsoleLineEchoesAndBackspaceErases) {
  ScriptedKeys keys;
  keys.Type("ab");
  keys.Push(kKeyBackspace);
  keys.Push(kKeyLeft);  // extended keys are no part of a line
  keys.Type("c\xA5");
  keys.Push(kKeyEnter);
  keys.Push(kKeyBackspace);  // at the line's start nothing goes
  keys.Type("z");
  keys.Push(kKeyEnter);
  ScreenConsole console(keys, nullptr);
  console.PutText(">", 0);
  EXPECT_EQ(console.ReadConsoleLine(), "ac\xA5");
  EXPECT_EQ(console.ReadConsoleLine(), "z");
  // The blank in the fifth cell shows that the left arrow echoed nothing. The prompt is on the
  // screen but was not part of the returned text.
  EXPECT_EQ(console.screen().LineBytes(1).substr(0, 5), ">ac\xA5 ");
  EXPECT_EQ(console.screen().LineBytes(2).substr(0, 2), "z ");
  EXPECT_EQ(console.screen().CursorLine(), 3);
}

TEST_F(ConsoleTest, BreakKeyEndsWithCaretCAndStatus255) {
  ScriptedKeys keys{'a', kKeyBreak, 'b', 'c'};
  ScreenConsole console(keys, nullptr);
  console.PutText("Dane", 0);
  EXPECT_EQ(console.WaitKey(), 'a');
  try {
    console.WaitKey();
    FAIL() << "the break did not end the program";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.status, 255);
  }
  EXPECT_EQ(keys.Remaining(), 0u);  // keys typed ahead are gone
  EXPECT_EQ(console.screen().LineBytes(1).substr(0, 7), "Dane^C ");
  EXPECT_EQ(console.screen().CursorLine(), 2);
  EXPECT_EQ(console.screen().CursorColumn(), 1);
}

TEST_F(ConsoleTest, PendingSignalIsActedOnAtTheNextWriteOrKeyRead) {
  struct Case {
    const char* name;
    int status;
    void (*act)(ScreenConsole&);
  };
  const std::vector<Case> cases = {
      {"PutText", 255, [](ScreenConsole& c) { c.PutText("x", 0); }},
      {"NewLine", 128 + 15, [](ScreenConsole& c) { c.NewLine(); }},
      {"ClearWindow", 128 + 1, [](ScreenConsole& c) { c.ClearWindow(); }},
      {"WaitKey", 128 + 15, [](ScreenConsole& c) { c.WaitKey(); }},
  };
  for (const Case& c : cases) {
    // The pending break outlives the console of the case before, so each case starts by clearing
    // it.
    ClearBreak();
    ScriptedKeys keys{'q', 'r'};
    ScreenConsole console(keys, nullptr);
    console.MoveCursor(1, 1);  // moving the cursor is no safe point
    // The status given here must come back unchanged in ProgramExit: 255, 143 or 129, depending on
    // the case.
    RaiseBreak(c.status);
    try {
      c.act(console);
      // A failure is recorded without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << " did not end the program";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.status, c.status) << c.name;
    }
    EXPECT_EQ(keys.Remaining(), 0u) << c.name;
    EXPECT_EQ(console.screen().LineBytes(1).substr(0, 3), "^C ") << c.name;
  }
}

// An empty script ends the program instead of blocking, so a test that asks for too many keys
// stops rather than hangs.
TEST_F(ConsoleTest, ScriptedKeysRunningDryEndLikeABreak) {
  ScriptedKeys keys;
  ScreenConsole console(keys, nullptr);
  EXPECT_THROW(console.WaitKey(), ProgramExit);
}

TEST_F(ConsoleTest, ProceduresGoToTheActiveConsole) {
  ScriptedKeys keys{kKeyRight};
  ScreenConsole console(keys, nullptr);
  // Declared after the console so that it is destroyed first and no installed pointer outlasts the
  // object.
  ConsoleInstaller console_in(console);
  SetCurrentAttribute(7);
  SetWindow(11, 5, 30, 10);
  ClearWindow();
  MoveCursor(2, 3);
  SetBright();
  PutText("12", 6);
  PutChar('!');
  NewLine();
  SetDim();
  EXPECT_EQ(CurrentAttribute(), 7);
  EXPECT_EQ(WaitKey(), 0);
  EXPECT_EQ(WaitKey(), kScanRight);
  const Screen& s = console.screen();
  // The slice covers screen columns 11 to 19: one untouched cell, four blanks of padding, "12",
  // the exclamation mark and one more untouched cell.
  EXPECT_EQ(s.LineBytes(7).substr(10, 9), "     12! ");
  // Column 12 holds padding and column 18 the exclamation mark. Both carry 7 with the bright bit 8
  // added, so padding takes the current attribute too.
  EXPECT_EQ(s.At(12, 7).attr, 0x0F);
  EXPECT_EQ(s.At(18, 7).attr, 0x0F);
  EXPECT_EQ(s.CursorColumn(), 1);
  EXPECT_EQ(s.CursorLine(), 4);
}

// Each delay presents the screen once and reads keys ahead once, whatever its length. The lengths
// run up to 65535, the largest 16-bit value, and must add up to 65865 milliseconds without
// wrapping.
TEST_F(ConsoleTest, DelayShowsTheScreenReadsKeysAheadAndSleepsOnTheActiveClock) {
  FakeClock clock;
  // The fourth value is the day of the week counted from Sunday as 0, so 2 is the Tuesday on which
  // this date falls.
  clock.SetDate(DateTime{2026, 12, 22, 2, 13, 5, 9, 42});
  ClockInstaller clock_in(clock);
  struct ReadAheadKeys : ScriptedKeys {
    void ReadAhead() override { ++read_ahead; }
    int read_ahead = 0;
  } keys;
  CountingPresenter shown;
  ScreenConsole console(keys, &shown);
  ConsoleInstaller console_in(console);
  DelayMs(300);
  DelayMs(30);
  DelayMs(65535);
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(300 + 30 + 65535));
  EXPECT_EQ(shown.shown, 3);
  EXPECT_EQ(keys.read_ahead, 3);
  uint16_t year;
  uint8_t month, day, dow, hour, minute, second, hundredths;
  GetSystemDate(year, month, day, dow);
  GetSystemTime(hour, minute, second, hundredths);
  EXPECT_EQ(year, 2026);
  EXPECT_EQ(month, 12);
  EXPECT_EQ(day, 22);
  EXPECT_EQ(dow, 2);
  EXPECT_EQ(hour, 13);
  EXPECT_EQ(minute, 5);
  EXPECT_EQ(second, 9);
  EXPECT_EQ(hundredths, 42);
}

TEST_F(ConsoleTest, RealClockGivesAPlausibleLocalDate) {
  SystemClock clock;
  ClockInstaller clock_in(clock);
  uint16_t year;
  uint8_t month, day, dow, hour, minute, second, hundredths;
  GetSystemDate(year, month, day, dow);
  GetSystemTime(hour, minute, second, hundredths);
  // The real time is unknown, so just ranges are checked. Month and day need a lower bound as
  // well, since 0 would fit their unsigned types but is no valid value.
  EXPECT_GE(year, 2020);
  EXPECT_TRUE(month >= 1 && month <= 12);
  EXPECT_TRUE(day >= 1 && day <= 31);
  EXPECT_LE(dow, 6);
  EXPECT_LE(hour, 23);
  EXPECT_LE(minute, 59);
  EXPECT_LE(second, 59);
  EXPECT_LE(hundredths, 99);
  const auto before = ActiveClock().Now();
  EXPECT_GE(ActiveClock().Now(), before);  // monotonic
}

// A seam used with nothing installed stops the program with a message, rather than
// writing nowhere or waiting on a clock nobody chose.
TEST(NothingInstalled, TheProceduresStopTheProgramWithAMessage) {
  // A death test runs its statement in a child process, so the stop does not end the test run
  // itself. It relies on no installer being alive at this point.
  EXPECT_DEATH(PutText("x"), "internal error: no console installed");
  EXPECT_DEATH(WaitKey(), "internal error: no console installed");
  EXPECT_DEATH(ActiveClock().Now(), "internal error: no clock installed");
}

// A key wait with no watch installed watches nothing.
TEST(NothingInstalled, KeyWaitWithoutAWatchWatchesNothing) {
  EXPECT_FALSE(KeyWaitWatchSource().Valid());
  KeyWaitWatchGone();  // nothing to let go of
  int gone = 0;
  // Just the source and the gone callback are given here, and the three service callbacks stay
  // empty. The count of 1 afterwards shows that neither the earlier call nor the end of the
  // installer invokes the gone callback.
  KeyWaitWatch watch{[] { return WaitSource::FromNative(7); }, [&gone] { ++gone; }};
  {
    KeyWaitWatchInstaller watch_in(watch);
    EXPECT_EQ(KeyWaitWatchSource(), WaitSource::FromNative(7));
    KeyWaitWatchGone();
  }
  EXPECT_EQ(gone, 1);
  EXPECT_FALSE(KeyWaitWatchSource().Valid());
}

// A watch whose owner asks for service: the key wait sleeps to the earlier of its own
// deadline and the service moment, and afterwards serves the owner for input, room to
// write or a moment passed, lets go for a source gone, and does nothing for a key alone.
TEST(KeyWaitWatchService, TheWaitSleepsToTheServiceMomentAndServesOnInputOrTime) {
  using std::chrono::milliseconds;
  FakeClock clock;
  ClockInstaller clock_in(clock);
  int gone = 0;
  int served = 0;
  // The watch captures this by reference, so the test can set a service moment while the watch is
  // already installed. An empty value means that no service is asked for.
  std::optional<std::chrono::nanoseconds> service_at;
  KeyWaitWatch watch{[] { return WaitSource::FromNative(7); }, [&gone] { ++gone; },
                     [] { return kInput; }, [&service_at] { return service_at; },
                     [&served] { ++served; }};
  KeyWaitWatchInstaller watch_in(watch);
  // The owner asks for input alone, and the wait adds kGone so that a lost source is noticed
  // anyway.
  EXPECT_EQ(KeyWaitWatchWants(), kInput | kGone);

  const auto now = clock.Now();
  EXPECT_EQ(KeyWaitWatchDeadline(now + milliseconds(50)), now + milliseconds(50));
  EXPECT_EQ(KeyWaitWatchDeadline(std::nullopt), std::nullopt);
  service_at = now + milliseconds(20);
  // With service due at 20 ms, a key deadline of 50 ms is cut to 20, one of 10 ms stays, and a
  // wait without a deadline gets 20.
  EXPECT_EQ(KeyWaitWatchDeadline(now + milliseconds(50)), *service_at);
  EXPECT_EQ(KeyWaitWatchDeadline(now + milliseconds(10)), now + milliseconds(10));
  EXPECT_EQ(KeyWaitWatchDeadline(std::nullopt), *service_at);

  struct Case {
    const char* what;
    SourceEvents seen;
    milliseconds advance;
    int gone, served;
  };
  // The order of the cases matters because the clock is not reset between them. A source that is
  // gone takes precedence over input: its owner is let go and not served.
  const Case cases[] = {
      {"a key before the moment", kNoEvents, milliseconds(5), 0, 0},
      {"input on the source", kInput, milliseconds(0), 0, 1},
      {"room to write on the source", kOutput, milliseconds(0), 0, 1},
      {"the source gone, input too", kInput | kGone, milliseconds(0), 1, 0},
      {"the moment passed", kNoEvents, milliseconds(20), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gone = served = 0;
    // The time adds up over the cases: it stands at 5 ms through the first four, short of the
    // service moment at 20, and reaches 25 in the last.
    clock.Advance(c.advance);
    KeyWaitWatchAfter(c.seen);
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(served, c.served);
  }
}

// Ending the inner installer makes the outer console active again, and ending the outer one leaves
// none. Both consoles outlive their installers, so their screens can still be read afterwards.
TEST(NothingInstalled, InstallersNestAndPutBackTheOneBefore) {
  ScriptedKeys keys;
  ScreenConsole outer(keys, nullptr);
  ScreenConsole inner(keys, nullptr);
  {
    ConsoleInstaller outer_in(outer);
    {
      ConsoleInstaller inner_in(inner);
      PutText("in");
    }
    PutText("out");
  }
  EXPECT_EQ(ConsoleInstaller::Current(), nullptr);
  EXPECT_EQ(inner.screen().LineBytes(1).substr(0, 2), "in");
  EXPECT_EQ(outer.screen().LineBytes(1).substr(0, 3), "out");
}

TEST(NothingInstalled, InstallersThatEndOutOfOrderStopTheProgram) {
  // The unique_ptr lets the first installer end while the second is still in force, which plain
  // scoping would not allow. The whole block runs in the child process that is expected to die.
  EXPECT_DEATH(
      {
        ScriptedKeys keys;
        ScreenConsole first(keys, nullptr);
        ScreenConsole second(keys, nullptr);
        auto first_in = std::make_unique<ConsoleInstaller>(first);
        ConsoleInstaller second_in(second);
        first_in.reset();
      },
      "internal error: installers ended out of order");
}

}  // namespace
}  // namespace rb
