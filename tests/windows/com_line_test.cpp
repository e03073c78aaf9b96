// The COM line's names and errors: which port names are COM ports, which Windows errors
// mean what to the programs, and a name that is no COM port refused before anything opens.
#include "platform/com_line.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "console/clock.h"
#include "console/os.h"
#include "console/process.h"

namespace rb {
namespace {

TEST(ComLineTest, OnlyComPortNamesAreDevices) {
  EXPECT_EQ(ComDeviceName("COM1"), L"\\\\.\\COM1");
  EXPECT_EQ(ComDeviceName("com7"), L"\\\\.\\COM7");
  EXPECT_EQ(ComDeviceName("COM12"), L"\\\\.\\COM12");
  EXPECT_EQ(ComDeviceName("\\\\.\\COM12"), L"\\\\.\\COM12");
  EXPECT_EQ(ComDeviceName("COM256"), L"\\\\.\\COM256");
  for (const char* bad : {"", "COM", "COM0", "COM07", "COM257", "COM1:", "COM1 ", "LPT1", "NUL",
                          "C:\\kursy.dat", "\\\\.\\PhysicalDrive0", "\\\\server\\COM1",
                          "socket://127.0.0.1:2000", "/dev/ttyS0", "COMx"}) {
    EXPECT_EQ(ComDeviceName(bad), L"") << bad;
  }
}

TEST(ComLineTest, PortNamesComeFromTheEnvironmentOrTheirNumber) {
  _putenv_s("RATEBOARD_COM2", "COM7");
  EXPECT_EQ(ComPortName(0), "COM1");
  EXPECT_EQ(ComPortName(1), "COM7");
  EXPECT_EQ(EmptyComVariable(1), "");
  _putenv_s("RATEBOARD_COM2", "");  // the C runtime unsets it
  EXPECT_EQ(ComPortName(1), "COM2");
}

// The exit statuses and runtime-error numbers are Linux's: the C runtime's own numbers of the
// network's errors (ETIMEDOUT 138, EWOULDBLOCK 140, ECONNREFUSED 107) would give statuses
// the manual does not list, and EHOSTUNREACH the status of a transmitter that never empties.
TEST(ComLineTest, StatusNumbersAreLinuxs) {
  const struct {
    int code;
    int status;
  } cases[] = {{ETIMEDOUT, 110},   {EWOULDBLOCK, 11},   {EAGAIN, 11}, {ECONNREFUSED, 111},
               {ECONNRESET, 104},  {EHOSTUNREACH, 113}, {EPROTO, 71}, {ELOOP, 40},
               {EINPROGRESS, 115}, {ENOENT, 2},         {EBUSY, 16},  {EINVAL, 22},
               {101, 101}};
  for (const auto& c : cases) EXPECT_EQ(OsStatusNumber(c.code), c.status) << c.code;
  try {
    RuntimeError(ETIMEDOUT, "serial line");
    ADD_FAILURE() << "no stop";
  } catch (const ProgramExit& stop) {
    EXPECT_EQ(stop.status, 110);
    EXPECT_EQ(stop.stdout_text.rfind("Runtime error 110 at ", 0), 0u) << stop.stdout_text;
    EXPECT_NE(stop.stderr_text.find("Connection timed out"), std::string::npos);
  }
}

TEST(ComLineTest, WindowsErrorsMeanWhatTheyMeanOnLinux) {
  EXPECT_EQ(ErrnoOfComError(ERROR_FILE_NOT_FOUND, LinkStep::Open), ENOENT);
  EXPECT_EQ(ErrnoOfComError(ERROR_ACCESS_DENIED, LinkStep::Lock), EBUSY);
  EXPECT_EQ(ErrnoOfComError(ERROR_SHARING_VIOLATION, LinkStep::MessageLock), EBUSY);
  EXPECT_EQ(ErrnoOfComError(ERROR_INVALID_FUNCTION, LinkStep::LineSettings), ENOTTY);
  EXPECT_EQ(ErrnoOfComError(ERROR_DEVICE_NOT_CONNECTED, LinkStep::Send), ENODEV);
  EXPECT_EQ(ErrnoOfComError(ERROR_SEM_TIMEOUT, LinkStep::Send), ETIMEDOUT);
  EXPECT_EQ(ErrnoOfComError(ERROR_GEN_FAILURE, LinkStep::Send), EIO);
  EXPECT_EQ(
      CauseOf(
          {0, "COM1", ErrnoOfComError(ERROR_ACCESS_DENIED, LinkStep::Lock), LinkStep::Lock, {}}),
      LinkCause::Busy);
}

TEST(ComLineTest, ANameThatIsNoComPortFailsAtItsName) {
  _putenv_s("RATEBOARD_COM1", "C:\\kursy.dat");
  SystemClock clock;
  ClockInstaller clock_in(clock);
  ComLine line;
  line.Open(0);
  EXPECT_EQ(line.SetUp(HoldWait::NoWait), LineReady::Failed);
  ASSERT_TRUE(line.Failure());
  EXPECT_EQ(line.Failure()->step, LinkStep::Name);
  EXPECT_EQ(line.Failure()->device, "C:\\kursy.dat");
  _putenv_s("RATEBOARD_COM1", "");
}

}  // namespace
}  // namespace rb
