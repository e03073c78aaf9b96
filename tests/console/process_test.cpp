// The program's end: exit statuses, the runtime stop, exit hooks, the result code of
// reporting opens, and the break flags.
#include "console/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

namespace rb {
namespace {

// Checks how a program ends, by catching ProgramExit directly or by letting RunProgram turn an
// ending into a status. RuntimeError, ExitProgram and BreakExit end a body from within; RunProgram
// then runs the registered hooks, writes the texts of a runtime stop and returns the status. The
// fixture holds a Program for the length of each test, and that object supplies the name in
// messages and owns the hooks, so hooks do not leak from one test into the next.
class ProcessTest : public ::testing::Test {
 protected:
  Program program_{"rateedit1"};
};

// The code is padded to three digits and the location is split into its upper and lower 16 bits,
// both in upper-case hex: 0x0001ABCD becomes 0001:ABCD.
TEST_F(ProcessTest, RuntimeErrorText) {
  struct Case {
    int code;
    unsigned location;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2, 0, "Runtime error 002 at 0000:0000."},
      {13, 0x0001ABCDu, "Runtime error 013 at 0001:ABCD."},
      {101, 0xFFFFFFFFu, "Runtime error 101 at FFFF:FFFF."},
      {28, 0x00C0FFEEu, "Runtime error 028 at 00C0:FFEE."},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimeErrorText(c.code, c.location), c.text);
}

TEST_F(ProcessTest, RuntimeErrorStopsWithTheCodeAndNamesTheCause) {
  struct Case {
    int code;
    const char* what;
    const char* stderr_line;
  };
  // Codes 2, 13 and 28 are followed by the system's error text for that number, while 101 has a
  // text of its own.
  const std::vector<Case> cases = {
      {2, "cannot open kursy.txt", "rateedit1: cannot open kursy.txt: No such file or directory\n"},
      {13, "cannot create kursy.dat", "rateedit1: cannot create kursy.dat: Permission denied\n"},
      {28, "cannot write kursy.dat",
       "rateedit1: cannot write kursy.dat: No space left on device\n"},
      {101, "cannot write kursy.dat",
       "rateedit1: cannot write kursy.dat: short write (disk full?)\n"},
  };
  // The location is not predictable, so the pattern fixes just its form. The match must cover the
  // whole text, including the carriage return and line feed at its end.
  const std::regex stop_line("Runtime error [0-9]{3} at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n");
  for (const Case& c : cases) {
    try {
      RuntimeError(c.code, c.what);
      FAIL() << "RuntimeError returned";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.status, c.code);
      EXPECT_TRUE(std::regex_match(e.stdout_text, stop_line)) << e.stdout_text;
      // Room for three digits and the terminating zero.
      char code[4];
      snprintf(code, sizeof code, "%03d", c.code);
      // "Runtime error " is 14 characters long, so the code starts at offset 14.
      EXPECT_EQ(e.stdout_text.substr(14, 3), code);
      EXPECT_EQ(e.stderr_text, c.stderr_line);
    }
  }
}

TEST_F(ProcessTest, RuntimeErrorLineCarriesNoControlCharacters) {
  try {
    // The literal is split after \x9B because a hex escape takes in all hex digits that follow,
    // and the 2 would become part of it.
    RuntimeError(2,
                 "cannot open \x1b]0;x\x07pl\xC5\xBC\xC2\x9B"
                 "2J\x7f.txt");
    FAIL() << "RuntimeError returned";
  } catch (const ProgramExit& e) {
    // Escape, BEL, DEL and the UTF-8 CSI escaped, the UTF-8 letter kept as typed.
    EXPECT_EQ(
        e.stderr_text,
        "rateedit1: cannot open \\x1B]0;x\\x07pl\xC5\xBC\\xC2\\x9B2J\\x7F.txt: No such file or "
        "directory\n");
  }
}

TEST_F(ProcessTest, RunProgramGivesTheStatusAfterTheHooksAndWritesTheStop) {
  std::vector<std::string> order;
  // Hooks run in reverse order of registration, so the one added last is the first to run.
  AtProgramExit([&] { order.push_back("first"); });
  AtProgramExit([&] { order.push_back("second"); });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = RunProgram([] { RuntimeError(2, "cannot open kursy.txt"); });
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  // The first 21 characters end just before the location, which the test cannot know.
  EXPECT_EQ(out.substr(0, 21), "Runtime error 002 at ");
  EXPECT_EQ(err, "rateedit1: cannot open kursy.txt: No such file or directory\n");
  // Hooks run once: a second program run does not run them again.
  order.clear();
  EXPECT_EQ(RunProgram([] {}), 0);
  EXPECT_TRUE(order.empty());
}

// Just the low byte survives, so 256 becomes 0 and -1 becomes 255. A body that returns normally
// gives 0.
TEST_F(ProcessTest, ExitStatusIsTheLowEightBits) {
  struct Case {
    int status, expected;
  };
  for (const Case& c :
       std::vector<Case>{{0, 0}, {1, 1}, {255, 255}, {256, 0}, {257, 1}, {-1, 255}}) {
    EXPECT_EQ(RunProgram([&] { ExitProgram(c.status); }), c.expected) << c.status;
  }
  EXPECT_EQ(RunProgram([] {}), 0);
  EXPECT_EQ(RunProgram([] { BreakExit(255); }), 255);
}

TEST_F(ProcessTest, HooksRunEvenWhenOneFailsOrTheBodyThrows) {
  int ran = 0;
  AtProgramExit([&] { ++ran; });
  // Registered last, so it runs first, and the counting hook must still get its turn after this
  // one throws. The exception from the body becomes status 1 with its text on standard error.
  AtProgramExit([] { throw std::runtime_error("hook failed"); });
  testing::internal::CaptureStderr();
  const int status = RunProgram([] { throw std::runtime_error("boom"); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ran, 1);
  EXPECT_NE(err.find("boom"), std::string::npos);
}

TEST_F(ProcessTest, HooksAndTheNameBelongToTheProgramInForce) {
  int outer_ran = 0, inner_ran = 0;
  AtProgramExit([&] { ++outer_ran; });
  {
    Program inner("boardcmd");
    EXPECT_EQ(ProgramName(), "boardcmd");
    AtProgramExit([&] { ++inner_ran; });
    // Runs the inner program's hook and leaves the outer one waiting. Once the inner Program ends,
    // the outer name and hooks are in force again.
    EXPECT_EQ(RunProgram([] {}), 0);
  }
  EXPECT_EQ(inner_ran, 1);
  EXPECT_EQ(outer_ran, 0);
  EXPECT_EQ(ProgramName(), "rateedit1");
  EXPECT_EQ(RunProgram([] {}), 0);
  EXPECT_EQ(outer_ran, 1);
}

TEST_F(ProcessTest, IoResultIsClearedByReading) {
  EXPECT_EQ(IoResultCode(), 0);
  SetIoResult(2);
  EXPECT_EQ(IoResultCode(), 2);
  EXPECT_EQ(IoResultCode(), 0);
}

}  // namespace
}  // namespace rb
