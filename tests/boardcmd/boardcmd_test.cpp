// The board command tool in-process: the main sequence on a simulated 8250 and a virtual
// clock, the help text byte by byte, and the report of a frame that could not be sent.
#include "boardcmd/boardcmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "boardlink/recording_line.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "console/text.h"
#include "platform/poll_wait.h"
#include "platform/stream_console.h"
#include "tests/test_dir.h"

namespace rb {
namespace {

using std::chrono::milliseconds;

// Records what the tool writes, byte for byte, and how often it waits for a line.
class RecordingConsole : public Console {
 public:
  void SetWindow(int, int, int, int) override {}
  void ClearWindow() override {}
  void MoveCursor(int, int) override {}
  void SetBright() override {}
  void SetDim() override {}
  uint8_t CurrentAttribute() const override { return 7; }
  void SetCurrentAttribute(uint8_t) override {}
  void PutText(std::string_view text, int width) override {
    for (int i = static_cast<int>(text.size()); i < width; ++i) written += ' ';
    written += text;
  }
  void NewLine() override { written += "\r\n"; }
  uint8_t WaitKey() override { return 13; }
  std::string ReadConsoleLine() override {
    ++lines_read;
    return "ignored";
  }

  std::string written;
  int lines_read = 0;
};

// The whole tool on a simulated line: the command tail in, the exit status, the bytes on
// the line and the console's output out.
class BoardCmdTest : public ::testing::Test {
 protected:
  void SetUp() override { ComPort = 0; }
  void TearDown() override { ComPort = 0; }

  int Run(std::string_view tail) {
    SetCommandTail(tail);
    return RunProgram(RunBoardCmd);
  }

  std::vector<uint8_t> Sent() const { return line_.SentBytes(); }

  static std::vector<uint8_t> Bytes(const BoardFrame& frame) {
    return std::vector<uint8_t>(frame.begin(), frame.end());
  }

  std::string HelpBytes() const {
    std::string all;
    for (int i = 0; i < kHelpLineCount; ++i) {
      all += HelpText[static_cast<size_t>(i)];
      if (i + 1 < kHelpLineCount) all += "\r\n";
    }
    return all;
  }

  RecordingConsole console_;
  PollWait wait_;  // an upload's file is read on it
  WaitInstaller wait_in_{wait_};
  RecordingLine line_;
  FakeClock clock_;
  ConsoleInstaller console_in_{console_};
  LineInstaller line_in_{line_};
  ClockInstaller clock_in_{clock_};
};

// A fresh temporary directory per test, removed with its files.
class TempDir {
 public:
  TempDir() : path_(MakeTestDir("boardcmd-test")) {}
  ~TempDir() { RemoveTestDir(path_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  std::string path_;
};

// --- The help text --------------------------------------------------------------------

TEST(HelpTextTest, LinesStartWithTheBellAndEndWithThePromptWithNoOtherControlByte) {
  for (int i = 0; i < kHelpLineCount; ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const std::string_view line = HelpText[static_cast<size_t>(i)];
    const size_t text_start = (i == 0 || i == kHelpLineCount - 1) ? 1 : 0;
    for (size_t k = text_start; k < line.size(); ++k) {
      EXPECT_GE(static_cast<uint8_t>(line[k]), 32) << "control byte at " << k;
    }
  }
  EXPECT_EQ(HelpText[0].front(), '\a');
  EXPECT_EQ(HelpText[0].back(), ' ');
  EXPECT_EQ(HelpText[24].front(), '\n');
  EXPECT_EQ(HelpText[24].substr(1), "Nacisnij cos");
  EXPECT_EQ(HelpText[1].substr(0, 28), " - Pierwszy parametr numer p");
  EXPECT_EQ(HelpText[20], "   127      : ustwaienie predkosci przesuwu wyswietlacza napisow");
}

// The one line with Polish letters is stored in code page 852 and reaches a UTF-8 terminal
// as the right letters (the code page's table itself is checked against the C library's).
TEST(HelpTextTest, PolishLettersAreCodePage852AndShowAsUtf8) {
  const std::string utf8_line =
      "   39       : sterowanie wyswietlacza nale\xC5\xBCno\xC5\x9B"
      "ci";
  const std::string_view cp852 = HelpText[10];
  EXPECT_EQ(cp852,
            "   39       : sterowanie wyswietlacza nale\xBEno\x98"
            "ci");

  EXPECT_EQ(StreamConsole::Encode(cp852), utf8_line);
  // BEL and LF pass through to the terminal as they are.
  EXPECT_EQ(StreamConsole::Encode(HelpText[0]).front(), '\a');
  EXPECT_EQ(StreamConsole::Encode(HelpText[24]), "\nNacisnij cos");
}

// --- The main sequence ----------------------------------------------------------------

TEST_F(BoardCmdTest, BadCommandLineShowsTheHelpWaitsOnceAndEndsWithStatus2) {
  const char* const bad_lines[] = {
      "",     "0",    "4 1",  "-1 1", "x 1",    "1x 1",        "256 1",         "$100 1", "0 0",
      "0 39", "0 42", "0 47", "0 89", "0 94",   "0 126",       "0 129",         "0 257",  "0 -1",
      "0 1x", "0 x",  "0 $",  "0 -",  "0 $101", "3 $FFFFFFFF", "0 99999999999", "1 4.15",
  };
  for (const char* line : bad_lines) {
    SCOPED_TRACE(std::string("command line: \"") + line + "\"");
    console_.written.clear();
    console_.lines_read = 0;
    line_.ClearRecords();
    EXPECT_EQ(Run(line), kHelpExitStatus);
    EXPECT_EQ(console_.written, HelpBytes());
    EXPECT_EQ(console_.lines_read, 1);
    EXPECT_TRUE(line_.Events().empty()) << "the board link was touched";
  }
}

// Every value from 0 to 300 either is sent as its command's frame, or gives the help with
// nothing sent.
TEST_F(BoardCmdTest, CommandNumbersAreAcceptedAndDispatchedByTheTable) {
  TempDir dir;
  const std::string file = dir.Write("message.txt", "KURS EURO 4.15");
  DateTime date;
  date.year = 2024;
  date.month = 12;
  date.day = 31;
  date.hour = 23;
  date.minute = 59;
  date.second = 7;
  clock_.SetDate(date);

  // The numbers of the table (command_table_test checks them against the board's reading).
  std::set<int> accepted;
  for (const BoardCommand& row : kBoardCommands) {
    for (int n = row.first; n <= row.last; ++n) accepted.insert(n);
  }

  // What the board gets for the commands at the ends of each range, and for each single one.
  std::vector<uint8_t> upload;
  for (const BoardFrame& f : TextUploadFrames("KURS EURO 4.15")) {
    upload.insert(upload.end(), f.begin(), f.end());
  }
  const std::map<int, std::vector<uint8_t>> frames = {
      {1, Bytes(RowFrameOf(1, "4.15", "20"))},
      {32, Bytes(RowFrameOf(32, "4.15", "20"))},
      {33, {32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {38, {37, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {40, {39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {41, {0x28, 0x07, 0x59, 0x23, 0x31, 0x12, 0x24, 0, 0, 0, 0}},
      {48, Bytes(RowFrameOf(48, "4.15", "20"))},
      {88, Bytes(RowFrameOf(88, "4.15", "20"))},
      {90, {89, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {91, Bytes(RowFrameOf(91, "4.15", "20"))},
      {92, {91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {93, {92, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {127, {127, 130, 0, 20, 0, 0, 0, 0, 0, 0, 131}},  // "4.15" is no number: 0
      {128, upload},
  };

  for (int n = 0; n <= 300; ++n) {
    SCOPED_TRACE("command " + std::to_string(n));
    console_.written.clear();
    line_.ClearRecords();
    const std::string arg3 = n == 128 ? file : "4.15";
    const int status = Run("0 " + std::to_string(n) + " " + arg3 + " 20");
    if (!accepted.count(n)) {
      EXPECT_EQ(status, kHelpExitStatus);
      EXPECT_TRUE(Sent().empty());
      continue;
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(console_.written, "") << "a successful run writes nothing";
    EXPECT_GE(Sent().size(), 11u);
    if (const auto it = frames.find(n); it != frames.end()) {
      EXPECT_EQ(Sent(), it->second);
    }
    for (const auto& f : line_.Sent()) EXPECT_EQ(f.port, 0);
    // The tool ends only after the last byte has left the line.
    EXPECT_GE(clock_.Now(), line_.LineIdleAt());
  }
}

// After a row frame the tool waits its own 200 ms on top of the frame's 300 ms pause, so it
// ends no sooner than 500 ms after handing over the frame's last byte.
TEST_F(BoardCmdTest, RowCommandsEndHalfASecondAfterTheLastByte) {
  for (const char* line : {"0 1", "0 32 1.5 2", "0 48 4 5", "0 77", "0 78 3", "0 88", "0 91 7"}) {
    SCOPED_TRACE(line);
    line_.ClearRecords();
    ASSERT_EQ(Run(line), 0);
    ASSERT_EQ(line_.Sent().size(), 1u);
    EXPECT_GE(clock_.Now() - HandOverOf(line_.Sent()[0].first, 10), milliseconds(500));
    EXPECT_EQ(line_.CountOf(RecordingLine::Verb::SetUp), 1u);
  }
}

TEST_F(BoardCmdTest, PortArgumentSelectsTheComPort) {
  struct Case {
    const char* port;
    uint8_t index;
  } cases[] = {{"0", 0},  {"1", 1},  {"2", 2},  {"3", 3},
               {"+2", 2}, {"$3", 3}, {"-0", 0}, {"$00000001", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    line_.ClearRecords();
    ASSERT_EQ(Run(std::string(c.port) + " 33 x"), 0);
    EXPECT_EQ(ComPort, c.index);
    ASSERT_EQ(line_.Sent().size(), 1u);
    EXPECT_EQ(line_.Sent()[0].port, c.index);
    EXPECT_EQ(Sent(), Bytes(CommandFrameOf(33)));
  }
}

TEST_F(BoardCmdTest, HexCommandNumberAndArgumentsAfterTheFourthAreIgnored) {
  ASSERT_EQ(Run("0 $20 1.25 2,5"), 0);
  const std::vector<uint8_t> plain = Sent();
  EXPECT_EQ(plain, Bytes(RowFrameOf(32, "1.25", "2,5")));
  EXPECT_EQ(plain[0], 31);

  line_.ClearRecords();
  ASSERT_EQ(Run("0 32 1.25 2,5 9.99 $FF and more"), 0);
  EXPECT_EQ(Sent(), plain);

  line_.ClearRecords();
  ASSERT_EQ(Run("2 41 5 6 7"), 0);  // the clock takes no parameters
  ASSERT_EQ(line_.Sent().size(), 1u);
  EXPECT_EQ(line_.Sent()[0].port, 2);
  EXPECT_EQ(Sent()[0], ClockAddress);
}

// --- A frame that could not be sent ---------------------------------------------------

// The one table of what the tool says for each step of a failed frame, with and without
// the line's detail.
TEST(LinkFailureTextTest, NamesPortDeviceStepAndCause) {
  struct Case {
    LinkFailure failure;
    const char* text;
  } cases[] = {
      {{1, "/dev/ttyS1", ENOENT, LinkStep::Open, {}},
       "COM2 (/dev/ttyS1): cannot open: No such file or directory"},
      {{2, "/dev/ttyUSB1", EIO, LinkStep::Send, {}},
       "COM3 (/dev/ttyUSB1): cannot send: Input/output error"},
      {{0, "/dev/ttyS0", 0, LinkStep::Send, {}},
       "COM1 (/dev/ttyS0): cannot send: Input/output error"},
      {{0, "/dev/ttyUSB0", EIO, LinkStep::Send, "the line went away"},
       "COM1 (/dev/ttyUSB0): cannot send (the line went away): Input/output error"},
      {{0, "/dev/ttyS0", EWOULDBLOCK, LinkStep::Lock, {}},
       "COM1 (/dev/ttyS0): in use by another program: Resource temporarily unavailable"},
      {{0, "/dev/ttyS0", EWOULDBLOCK, LinkStep::Lock, "the line is busy with another program"},
       "COM1 (/dev/ttyS0): in use by another program: Resource temporarily unavailable"},
      {{0, "/dev/ttyS0", EWOULDBLOCK, LinkStep::MessageLock, "the message display is busy"},
       "COM1 (/dev/ttyS0): in use by another program (the message display is busy): Resource "
       "temporarily unavailable"},
      {{0, "/dev/ttyS0", ETIMEDOUT, LinkStep::Drain, {}},
       "COM1 (/dev/ttyS0): cannot finish sending: Connection timed out"},
      {{0, "/dev/ttyS0", ETIMEDOUT, LinkStep::Drain, "the transmitter does not empty"},
       "COM1 (/dev/ttyS0): cannot finish sending (the transmitter does not empty): Connection "
       "timed out"},
      {{0, "/tmp/plain", ENOTTY, LinkStep::LineSettings, {}},
       "COM1 (/tmp/plain): cannot set up the line: Inappropriate ioctl for device"},
      {{0, "rfc2217://box:4001", EINVAL, LinkStep::LineSettings,
        "the server refused 1200 8N1: it set 9600 baud"},
       "COM1 (rfc2217://box:4001): cannot set up the line (the server refused 1200 8N1: it set "
       "9600 baud): Invalid argument"},
      {{0, "/dev/ttyS0", EIO, LinkStep::ModemControl, {}},
       "COM1 (/dev/ttyS0): cannot set the modem lines: Input/output error"},
      {{0, "socket://box:4001", ETIMEDOUT, LinkStep::Connect, "no answer within 3000 ms"},
       "COM1 (socket://box:4001): cannot connect (no answer within 3000 ms): Connection timed "
       "out"},
      {{0, "socket://box:4001", ECONNRESET, LinkStep::Connection, "the server closed it"},
       "COM1 (socket://box:4001): lost the connection (the server closed it): Connection reset "
       "by peer"},
      {{0, "telnet://box", EINVAL, LinkStep::Name, "unknown kind of address"},
       "COM1 (telnet://box): cannot use the port name: unknown kind of address: Invalid "
       "argument"},
      {{3, "", EINVAL, LinkStep::Port, {}}, "COM4 (): no such port: Invalid argument"},
      {{0, "/dev/pts/3", EBUSY, LinkStep::OwnTerminal, {}},
       "COM1 (/dev/pts/3): refused: this is the terminal the program runs in, not the board's "
       "line: Device or resource busy"},
      // A serial server's lock files: the file and the cause named; a busy upload as promised.
      {{1, "socket://127.0.0.1:2001", ELOOP, LinkStep::LockFile,
        "/run/lock/rateboard/loopback-2001.lock"},
       "COM2 (socket://127.0.0.1:2001): cannot use the lock file "
       "/run/lock/rateboard/loopback-2001.lock (a symbolic link is in its place): Too "
       "many levels of symbolic links"},
      {{1, "socket://127.0.0.1:2001", ENOENT, LinkStep::LockFile, "/run/lock/rateboard/x.lock"},
       "COM2 (socket://127.0.0.1:2001): cannot use the lock file /run/lock/rateboard/x.lock (no "
       "lock folder: create /run/lock/rateboard, group dialout, mode 2770 (the package does it "
       "through tmpfiles.d), or set RATEBOARD_LOCK_DIR to a folder only the board's users may "
       "write): No such file or directory"},
      // The lock folder's own cause, never the hint for a device the server's URL is not.
      {{1, "socket://127.0.0.1:2001", EPERM, LinkStep::LockFile, "/tmp/loopback-2001.lock"},
       "COM2 (socket://127.0.0.1:2001): cannot use the lock file /tmp/loopback-2001.lock (other "
       "users may open it, or own or write its folder: the lock folder must be only the board "
       "users', owned by root or this user, as /run/lock/rateboard, group dialout, mode 2770): "
       "Operation not permitted"},
      {{1, "socket://127.0.0.1:2001", EACCES, LinkStep::LockFile, "/run/lock/rateboard/x.lock"},
       "COM2 (socket://127.0.0.1:2001): cannot use the lock file /run/lock/rateboard/x.lock (this "
       "user may not use it: join the lock folder's group, dialout, and log in again): "
       "Permission denied"},
      {{1, "socket://127.0.0.1:2001", EWOULDBLOCK, LinkStep::Lock,
        "the lock file /run/lock/rateboard/loopback-2001.lock is held"},
       "COM2 (socket://127.0.0.1:2001): in use by another program (the lock file "
       "/run/lock/rateboard/loopback-2001.lock is held): Resource temporarily unavailable"},
      {{1, "socket://127.0.0.1:2001", EWOULDBLOCK, LinkStep::MessageLock,
        "the message display is busy with another upload"},
       "COM2 (socket://127.0.0.1:2001): in use by another program (the message display is busy "
       "with another upload): Resource temporarily unavailable"},
      {{1, "socket://127.0.0.1:2001", EBUSY, LinkStep::Connect,
        "the server turns the connection away: it is busy with another client"},
       "COM2 (socket://127.0.0.1:2001): cannot connect (the server turns the connection away: it "
       "is busy with another client): Device or resource busy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkFailureText(c.failure), c.text);
  }
}

TEST(LinkFailureTextTest, PermissionHintFollowsTheDevicesGroupAndMode) {
  struct Case {
    DeviceAccess access;
    int error;
    const char* hint;
  } cases[] = {
      {{true, "root", "dialout", 0660, false},
       EACCES,
       " (the device is root:dialout 0660: add the user to the dialout group and log in again)"},
      {{true, "root", "uucp", 0660, false},
       EPERM,
       " (the device is root:uucp 0660: add the user to the uucp group and log in again)"},
      {{true, "root", "root", 0600, false},
       EACCES,
       " (the device is root:root 0600, which no group may use: give it a group with the udev "
       "rule in CONNECTING.md)"},
      {{true, "root", "dialout", 0640, false},
       EACCES,
       " (the device is root:dialout 0640, which no group may use: give it a group with the "
       "udev rule in CONNECTING.md)"},
      {{true, "root", "root", 0660, false},
       EACCES,  // never advise joining root
       " (the device is root:root 0660, which no group may use: give it a group with the udev "
       "rule in CONNECTING.md)"},
      {{true, "root", "dialout", 0660, true},
       EACCES,
       " (the device is root:dialout 0660, whose group this program has: see the permission "
       "checks in CONNECTING.md)"},
      {{false, "", "", 0, false},
       EACCES,
       " (its folder bars this user: see the permission checks in CONNECTING.md)"},
      {{true, "root", "dialout", 0660, false}, ENOENT, ""},  // no hint for other causes
  };
  for (const Case& c : cases) {
    const std::string text =
        LinkFailureText({0, "/dev/ttyUSB0", c.error, LinkStep::Open, {}}, c.access);
    const std::string head =
        std::string("COM1 (/dev/ttyUSB0): cannot open: ") + std::strerror(c.error);
    EXPECT_EQ(text, head + c.hint);
  }
}

// The device as the system has it: a file of ours in a group we are in.
TEST(LinkFailureTextTest, DeviceAccessReadsOwnerGroupAndMode) {
  const std::string dir = MakeTestDir("rb-access");
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/dev";
  { std::ofstream(file).put('x'); }
  ASSERT_EQ(chmod(file.c_str(), 0660), 0);
  const DeviceAccess access = DeviceAccessOf(file);
  EXPECT_TRUE(access.known);
  EXPECT_EQ(access.mode, 0660u);
  EXPECT_TRUE(access.in_group);  // a new file takes the creator's group
  EXPECT_FALSE(access.owner.empty());
  EXPECT_FALSE(access.group.empty());
  EXPECT_FALSE(DeviceAccessOf(file + "-none").known);
  RemoveTestDir(dir);
}

TEST(LinkFailureTextTest, ControlBytesInTheDeviceNameNeverReachTheTerminal) {
  const std::string text = LinkFailureText({0, "/tmp/a\x1b[2J\nb\x07", ENOENT, LinkStep::Open, {}});
  for (char c : text) EXPECT_GE(static_cast<uint8_t>(c), 32) << text;
  EXPECT_NE(text.find("COM1 (/tmp/a"), std::string::npos);
}

// The runtime-error report: the OS error number as status, "Runtime error NNN at ..." on
// standard output, the plain line on standard error; for every kind of frame, and when the
// device fails in the middle of one.
TEST_F(BoardCmdTest, FrameThatCouldNotBeSentStopsWithTheErrorNumber) {
  Program program("boardcmd");
  const LinkFailure denied{0, "/dev/ttyS0", EACCES, LinkStep::Open, {}};
  const LinkFailure pulled{0, "/dev/ttyUSB0", EIO, LinkStep::Send, {}};
  struct Case {
    uint8_t command;
    bool fail_at_once;
  } cases[] = {{1, true},  {50, true},  {33, true},  {41, true},  {127, true},
               {1, false}, {90, false}, {41, false}, {127, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command) + (c.fail_at_once ? " open" : " write"));
    RecordingLine line;
    LineInstaller line_in(line);
    const LinkFailure& failure = c.fail_at_once ? denied : pulled;
    if (c.fail_at_once) {
      line.SetFailure(failure);
    } else {
      line.FailAfterFrames(0, failure);  // the device goes in the middle of the frame
    }
    const auto before = clock_.Now();
    try {
      DispatchCommand(c.command, "1", "2");
      ADD_FAILURE() << "the failure was not reported";
    } catch (const ProgramExit& stop) {
      EXPECT_EQ(stop.status, failure.error);
      char head[32];
      std::snprintf(head, sizeof head, "Runtime error %03d at ", failure.error);
      EXPECT_EQ(stop.stdout_text.rfind(head, 0), 0u) << stop.stdout_text;
      EXPECT_EQ(stop.stderr_text, "boardcmd: " + LinkFailureText(failure) + "\n");
    }
    EXPECT_TRUE(line.SentBytes().empty());
    if (c.command == 1 || c.command == 50) {
      // No extra wait for a row that did not go out.
      EXPECT_LT(clock_.Now() - before, milliseconds(300 + kRowCommandWait));
    }
  }
}

TEST_F(BoardCmdTest, UploadThatFailsPartWayIsReported) {
  TempDir dir;
  const std::string file = dir.Write("long.txt", std::string(100, 'A'));
  line_.FailAfterFrames(2, LinkFailure{1, "/dev/ttyUSB0", EIO, LinkStep::Send, {}});
  const std::string tail = "1 128 " + file;
  SetCommandTail(tail);
  try {
    RunBoardCmd();
    ADD_FAILURE() << "the failure was not reported";
  } catch (const ProgramExit& stop) {
    EXPECT_EQ(stop.status, EIO);
    EXPECT_NE(stop.stderr_text.find("COM2 (/dev/ttyUSB0): cannot send"), std::string::npos);
  }
  EXPECT_EQ(Sent().size(), 22u);
}

TEST_F(BoardCmdTest, MissingUploadFileStopsWithRuntimeError2AndSendsNothing) {
  const std::string tail = "0 128 /nonexistent-dir-boardcmd/none.txt";
  SetCommandTail(tail);
  try {
    RunBoardCmd();
    ADD_FAILURE() << "no runtime stop";
  } catch (const ProgramExit& stop) {
    EXPECT_EQ(stop.status, 2);
    EXPECT_EQ(stop.stdout_text.rfind("Runtime error 002 at ", 0), 0u);
  }
  EXPECT_TRUE(line_.Events().empty());
}

// A board that is connected but silent cannot be told from a working one.
TEST_F(BoardCmdTest, CommandToALineWithNoBoardEndsWithStatus0) {
  EXPECT_EQ(Run("3 40"), 0);
  EXPECT_EQ(Sent(), Bytes(CommandFrameOf(40)));
  EXPECT_EQ(Sent()[0], 39);
}

}  // namespace
}  // namespace rb
