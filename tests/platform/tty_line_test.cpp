// The board link on a real tty: a pty pair stands in for the serial line, the master side
// is the board. Bytes, line settings, the frame lock between programs, failures.
#include "platform/tty_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "pty_line.h"

namespace rb {
namespace {

using namespace std::chrono_literals;

class PtyTest : public PtyLineTest {
 protected:
  PtyTest() : PtyLineTest(1) {}
};

// Line ends, XON/XOFF, NUL and FFh reach the board unchanged, even after the board side
// sent an XOFF: no output processing and no software flow control.
TEST_F(PtyTest, ExactBytesArriveOnARawLine) {
  const uint8_t xoff = 0x13;
  ASSERT_EQ(write(master_, &xoff, 1), 1);

  TtyLine uart;
  LineInstaller uart_in(uart);
  const std::vector<uint8_t> bytes = {0x00, 0x0A, 0x0D, 0x11, 0x13, 0xFF,
                                      0x03, 0x04, 0x1A, 0x7F, 0x80};
  InitLine();
  for (uint8_t b : bytes) SendByte(b);
  ActiveLine().Release();
  EXPECT_FALSE(LastFrameFailure());
  EXPECT_EQ(ReadBytes(master_, bytes.size()), bytes);

  const std::string text = Dir() + "/message.txt";
  std::ofstream(text, std::ios::binary) << "Kurs\r\n\x11\x13";
  SendRow(14, "  4.15 ", "  4.25.");
  SendTextFile(text);
  DrainLine();
  std::vector<uint8_t> expected = Bytes(RowFrameOf(14, "  4.15 ", "  4.25."));
  for (const BoardFrame& f : TextUploadFrames("Kurs\r\n\x11\x13")) {
    expected.insert(expected.end(), f.begin(), f.end());
  }
  EXPECT_EQ(ReadBytes(master_, expected.size()), expected);
  EXPECT_FALSE(LastFrameFailure());
}

// A virtual clock that hangs the line up (closes the board's end of the pty) at the first
// pause of at least `at_least`.
class HangUpInPause : public FakeClock {
 public:
  HangUpInPause(int& master, std::chrono::milliseconds at_least)
      : master_(master), at_least_(at_least) {}
  void SleepFor(std::chrono::nanoseconds d) override {
    if (master_ >= 0 && d >= at_least_) {
      close(master_);
      master_ = -1;
    }
    FakeClock::SleepFor(d);
  }

 private:
  int& master_;
  std::chrono::milliseconds at_least_;
};

// The line goes away in the pause after a row, while on a real line the frame may still be
// leaving: that row failed (so it is sent again), not only the next frame.
TEST_F(PtyTest, ALineGoneBeforeTheRowsPauseEndsFailsThatRow) {
  TtyLine uart;
  LineInstaller uart_in(uart);
  SendRow(1, "  1.00 ", "  2.00.");
  EXPECT_FALSE(LastFrameFailure()) << "the line there: the row went out";
  HangUpInPause clock(master_, 200ms);
  ClockInstaller clock_in(clock);
  SendRow(3, "  4.15 ", "  4.25.");
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->error, EIO);
  EXPECT_EQ(LastFrameFailure()->step, LinkStep::Send);
  EXPECT_EQ(LastFrameFailure()->detail, "the line went away");
}

// The tool's last frame has no pause after it: the line gone before its drain fails it.
TEST_F(PtyTest, ALineGoneBeforeTheLastFrameHasLeftFailsIt) {
  TtyLine uart;
  LineInstaller uart_in(uart);
  SendCommand(33);
  EXPECT_FALSE(LastFrameFailure());
  close(master_);
  master_ = -1;
  DrainLine();
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->error, EIO);
}

TEST_F(PtyTest, LineIsSetTo1200Baud8N1RawWithoutFlowControl) {
  // Start from a cooked line with everything the board must not get switched on.
  const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  t.c_oflag |= OPOST | ONLCR;
  t.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
  t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  t.c_cflag |= PARENB | CSTOPB | HUPCL;
  cfsetspeed(&t, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);

  TtyLine uart;
  LineInstaller uart_in(uart);
  SendCommand(3);
  EXPECT_FALSE(LastFrameFailure());

  termios back{};
  ASSERT_EQ(tcgetattr(fd, &back), 0);
  close(fd);
  EXPECT_EQ(cfgetospeed(&back), B1200);
  EXPECT_EQ(cfgetispeed(&back), B1200);
  EXPECT_EQ(back.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(back.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
  EXPECT_EQ(back.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(back.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(back.c_oflag & OPOST, 0u);
  EXPECT_EQ(back.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(ReadBytes(master_, 11), Bytes(CommandFrameOf(3)));
}

// Two programs on one line at the same time: whole frames, never mixed inside one.
TEST_F(PtyTest, TwoProcessesSendingAtOnceNeverInterleaveInsideAFrame) {
  constexpr int kFrames = 5;
  const BoardFrame a = SpeedFrameOf("1", "2");
  const BoardFrame b = CommandFrameOf(201);
  // Held open here, so the board side never sees a hang-up when the senders end before all
  // their bytes were read (they pace themselves on the virtual clock, at once).
  const int keep = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(keep, 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // Each child opens the device itself, as a separate program would.
      TtyLine uart;
      LineInstaller uart_in(uart);
      bool ok = true;
      for (int k = 0; k < kFrames; ++k) {
        if (c == 0) {
          SendScrollSpeed("1", "2");
        } else {
          SendCommand(201);
        }
        ok = ok && !LastFrameFailure();
      }
      DrainLine();
      _exit(ok ? 0 : 1);
    }
  }
  const std::vector<uint8_t> got = ReadBytes(master_, 2 * kFrames * 11, 10000);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a sender saw a failure";
  }
  ASSERT_EQ(got.size(), 2u * kFrames * 11);
  int count_a = 0, count_b = 0;
  for (size_t i = 0; i < got.size(); i += 11) {
    BoardFrame f;
    std::copy(got.begin() + static_cast<std::ptrdiff_t>(i),
              got.begin() + static_cast<std::ptrdiff_t>(i) + 11, f.begin());
    if (f == a) {
      ++count_a;
    } else if (f == b) {
      ++count_b;
    } else {
      ADD_FAILURE() << "mixed frame at byte " << i;
    }
  }
  EXPECT_EQ(count_a, kFrames);
  EXPECT_EQ(count_b, kFrames);
  close(keep);
}

// The editor keeps its device open between frames; the command tool can still send then.
TEST_F(PtyTest, AnotherSenderCanUseTheLineBetweenFrames) {
  TtyLine editor, tool;
  {
    LineInstaller editor_in(editor);
    SendCommand(5);
  }
  {
    LineInstaller tool_in(tool);
    SendCommand(6);
    EXPECT_FALSE(LastFrameFailure());
  }
  {
    LineInstaller editor_in(editor);
    SendCommand(7);
    EXPECT_FALSE(LastFrameFailure());
  }
  std::vector<uint8_t> expected;
  for (uint8_t c : {5, 6, 7}) {
    const auto f = Bytes(CommandFrameOf(c));
    expected.insert(expected.end(), f.begin(), f.end());
  }
  EXPECT_EQ(ReadBytes(master_, expected.size()), expected);
}

// A row keeps the line through its pause: another program's frame waits for the pause's
// end, while the row's own sender goes on with its next frame at once. A command, which
// has no pause, lets go at its last byte.
TEST_F(PtyTest, ARowKeepsTheLineUntilItsPauseHasEnded) {
  TtyLine editor, tool;
  auto start = [](TtyLine& line, const LineFrame& frame, uint16_t pause) {
    LineInstaller in(line);
    return StartFrame(frame, pause).ready;
  };
  auto end_pause = [](TtyLine& line) {
    LineInstaller in(line);
    EndPause();
  };
  const LineFrame row1 = RowLineFrame(1, "1", "2");
  const LineFrame row2 = RowLineFrame(2, "3", "4");
  const LineFrame command{FrameKind::Command, 5, CommandFrameOf(5)};

  EXPECT_EQ(start(editor, row1, RowPause), LineReady::Ready);
  EXPECT_EQ(start(tool, command, 0), LineReady::Busy) << "another frame inside the row's pause";
  EXPECT_EQ(start(editor, row2, RowPause), LineReady::Ready) << "the sender's own next row";
  end_pause(editor);
  EXPECT_EQ(start(tool, command, 0), LineReady::Ready) << "the pause is over";
  EXPECT_EQ(start(editor, row1, RowPause), LineReady::Ready) << "a command keeps nothing";
  end_pause(editor);

  std::vector<uint8_t> expected;
  for (const LineFrame* f : {&row1, &row2, &command, &row1}) {
    expected.insert(expected.end(), f->bytes.begin(), f->bytes.end());
  }
  EXPECT_EQ(ReadBytes(master_, expected.size()), expected);
}

// Ctrl-Z (SIGTSTP) in a row's pause: the stopped program lets go of the line, which it kept
// for that pause only, so that other programs are not kept off it for as long as it stays
// stopped; continued, its next frame takes the line again as any other frame does.
TEST_F(PtyTest, AProgramStoppedInARowsPauseLetsGoOfTheLine) {
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(to_child[1]);
    close(from_child[0]);
    // A group of its own under this one: a group with no parent outside it (the test's,
    // under ctest) is orphaned, and the kernel never stops it for SIGTSTP.
    setpgid(0, 0);
    signal(SIGTSTP, SIG_DFL);
    TtyLine line;
    LineInstaller in(line);
    auto say = [&](char c) { return write(from_child[1], &c, 1) == 1; };
    char go = 0;
    if (StartFrame(RowLineFrame(1, "1", "2"), RowPause).ready != LineReady::Ready) _exit(2);
    if (!say('s') || read(to_child[0], &go, 1) != 1) _exit(3);  // stopped and continued meanwhile
    const LineReady next = StartFrame(RowLineFrame(2, "3", "4"), RowPause).ready;
    say(next == LineReady::Busy ? 'b' : next == LineReady::Ready ? 'r' : 'f');
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  auto hear = [&] {
    char c = 0;
    return read(from_child[0], &c, 1) == 1 ? c : '?';
  };
  // However the child ends up, the test neither hangs nor leaves it behind.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  int status = 0;
  auto stopped = [&] {
    for (int i = 0; i < 500; ++i) {
      if (waitpid(child, &status, WUNTRACED | WNOHANG) == child) return WIFSTOPPED(status);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_EQ(hear(), 's') << "the row did not go";
  ASSERT_EQ(kill(child, SIGTSTP), 0);
  ASSERT_TRUE(stopped()) << "the child did not stop";

  TtyLine tool;
  LineInstaller in(tool);
  const LineFrame row = RowLineFrame(30, "5", "6");
  EXPECT_EQ(StartFrame(row, RowPause).ready, LineReady::Ready)
      << "the stopped program keeps the line";
  ASSERT_EQ(kill(child, SIGCONT), 0);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  EXPECT_EQ(hear(), 'b') << "continued, the program went on without taking the line again";
  ASSERT_EQ(waitpid(child, &status, 0), child);
  reaper.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EndPause();
  close(to_child[1]);
  close(from_child[0]);
  const std::vector<uint8_t> expected = [&] {
    std::vector<uint8_t> bytes = Bytes(RowFrameOf(1, "1", "2"));
    const std::vector<uint8_t> second = Bytes(row.bytes);
    bytes.insert(bytes.end(), second.begin(), second.end());
    return bytes;
  }();
  EXPECT_EQ(ReadBytes(master_, expected.size()), expected);
}

// Time that passes as on the line but sleeps only a little of each pause, for senders on
// two threads: Now() is the real clock plus every pause's unslept part. The first sleep of
// the thread named `held` (it holds the line then) waits for `go` first, so the other
// thread meets the line held however the machine schedules them.
class ShortPauses : public Clock {
 public:
  std::chrono::nanoseconds Now() override {
    return std::chrono::steady_clock::now().time_since_epoch() + std::chrono::nanoseconds(skipped_);
  }
  void SleepFor(std::chrono::nanoseconds d) override {
    if (std::this_thread::get_id() == held && !holding) {
      holding = true;
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (!go && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    }
    const auto real = std::min<std::chrono::nanoseconds>(d, 2ms);
    skipped_ += (d - real).count();
    std::this_thread::sleep_for(real);
  }
  DateTime LocalNow() override { return {}; }

  std::thread::id held;
  std::atomic<bool> holding{false};
  std::atomic<bool> go{false};

 private:
  std::atomic<int64_t> skipped_{0};
};

// The editor's way (it only tries, every 20 ms, while an upload keeps the line through each
// block's pause) still gets its row out between two blocks: a sender that finds the line
// taken marks itself, and the upload lets it go first at the end of a pause.
TEST_F(PtyTest, ATryingSenderGetsItsTurnBetweenTheBlocksOfAnUpload) {
  ShortPauses clock;
  clock.held = std::this_thread::get_id();
  ClockInstaller clock_in(clock);
  const std::string text = Dir() + "/message.txt";
  std::ofstream(text, std::ios::binary) << std::string(128, 'a');  // 16 blocks
  const LineFrame row = RowLineFrame(3, "1.5", "2");
  std::chrono::nanoseconds took{};
  int tries = 0;
  std::thread editor([&] {
    while (!clock.holding) std::this_thread::sleep_for(1ms);  // the upload has the line
    TtyLine line;
    line.Open(1);
    const auto start = clock.Now();
    LineReady ready;
    while ((ready = line.SetUp(HoldWait::NoWait)) == LineReady::Busy && tries < 1000) {
      ++tries;
      clock.go = true;
      clock.SleepFor(20ms);
    }
    clock.go = true;
    if (ready == LineReady::Ready && line.Send(row)) {
      took = clock.Now() - start;
      line.Release();
      clock.SleepFor(300ms);
      line.CheckAfterPause();
    }
  });
  {
    TtyLine upload;
    LineInstaller upload_in(upload);
    SendTextFile(text);
    EXPECT_FALSE(LastFrameFailure());
  }
  editor.join();
  EXPECT_GT(tries, 0) << "the row did not meet the upload";
  EXPECT_LT(took, 500ms) << "the row waited " << tries << " tries";

  const std::vector<BoardFrame> blocks = TextUploadFrames(std::string(128, 'a'));
  const std::vector<uint8_t> got = ReadBytes(master_, (blocks.size() + 1) * 11);
  ASSERT_EQ(got.size(), (blocks.size() + 1) * 11);
  size_t at = 0, rows = 0;
  for (size_t f = 0; f < blocks.size() + 1; ++f) {
    const std::vector<uint8_t> frame(got.begin() + static_cast<long>(f * 11),
                                     got.begin() + static_cast<long>(f * 11 + 11));
    if (frame == Bytes(row.bytes)) {
      ++rows;
      continue;
    }
    ASSERT_LT(at, blocks.size());
    EXPECT_EQ(frame, Bytes(blocks[at])) << "frame " << f;
    ++at;
  }
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(at, blocks.size());
}

// A frame that does not get the line in time is abandoned and reported; nothing goes out.
TEST_F(PtyTest, LineHeldByAnotherProgramTooLongFailsTheFrame) {
  const int holder = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  TtyLine uart;
  uart.SetLimits(200ms, 2000ms);
  LineInstaller uart_in(uart);
  SendCommand(9);
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->error, EWOULDBLOCK);
  EXPECT_EQ(LastFrameFailure()->step, LinkStep::Lock);
  EXPECT_EQ(LastFrameFailure()->device, slave_);
  EXPECT_EQ(LastFrameFailure()->port, 1);
  EXPECT_TRUE(ReadBytes(master_, 1, 200).empty());

  // Once the other program is done, the next frame goes through and the failure clears.
  flock(holder, LOCK_UN);
  SendCommand(9);
  EXPECT_FALSE(LastFrameFailure());
  EXPECT_EQ(ReadBytes(master_, 11), Bytes(CommandFrameOf(9)));
  close(holder);
}

// The wait for a busy line blocks in the lock: the frame goes out the moment the other
// program lets go, long before the deadline, with no polling gap.
TEST_F(PtyTest, FrameGetsTheLineAsSoonAsTheOtherProgramLetsGo) {
  const int holder = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  std::chrono::steady_clock::time_point released;
  std::thread other([&] {
    std::this_thread::sleep_for(300ms);
    released = std::chrono::steady_clock::now();
    flock(holder, LOCK_UN);
  });
  TtyLine uart;
  LineInstaller uart_in(uart);
  const auto start = std::chrono::steady_clock::now();
  InitLine();
  const auto got_line = std::chrono::steady_clock::now();
  for (uint8_t b : CommandFrameOf(4)) SendByte(b);
  uart.Release();
  other.join();
  close(holder);
  EXPECT_FALSE(LastFrameFailure());
  EXPECT_GE(got_line - start, 250ms);
  EXPECT_LT(got_line - released, 50ms) << "the lock was not had at once when let go";
  EXPECT_EQ(ReadBytes(master_, 11), Bytes(CommandFrameOf(4)));
}

// A wait for the line (the tool's) gives way to a pending break at once, and fails as a busy
// line; the editor's try (NoWait) never waits: the line is Busy, and nothing failed.
TEST_F(PtyTest, WaitForTheLineGivesWayToABreakAndATryNeverWaits) {
  const int holder = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  TtyLine uart;
  uart.SetLimits(5000ms, 2000ms);
  LineInstaller uart_in(uart);

  auto start = std::chrono::steady_clock::now();
  const FrameStart tried = StartFrame(RowLineFrame(1, "1", "2"), RowPause);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(tried.ready, LineReady::Busy);
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->step, LinkStep::Lock);
  EXPECT_LT(took, 50ms);

  RaiseBreak(255);
  start = std::chrono::steady_clock::now();
  SendCommand(9);
  took = std::chrono::steady_clock::now() - start;
  ClearBreak();
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->step, LinkStep::Lock);
  EXPECT_EQ(LastFrameFailure()->error, EWOULDBLOCK);
  EXPECT_LT(took, 300ms);
  EXPECT_TRUE(ReadBytes(master_, 1, 200).empty());

  flock(holder, LOCK_UN);
  EXPECT_EQ(StartFrame(RowLineFrame(1, "1", "2"), RowPause).ready, LineReady::Ready);
  EXPECT_EQ(ReadBytes(master_, 11), Bytes(RowFrameOf(1, "1", "2")));
  close(holder);
}

// An upload holds the message display: a second upload waits for it and, past its wait,
// fails without a byte; a row still goes out meanwhile. Once the first upload ends, the
// second gets the display at once.
TEST_F(PtyTest, SecondUploadWaitsForTheMessageDisplayWhileRowsPass) {
  TtyLine first, second, rows;
  second.SetMessageWait(300ms);
  first.Open(1);
  ASSERT_TRUE(first.BeginMessage(HoldWait::Wait));
  const std::string text = Dir() + "/message.txt";
  std::ofstream(text, std::ios::binary) << "abc";

  {
    LineInstaller second_in(second);
    const auto start = std::chrono::steady_clock::now();
    SendTextFile(text);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(LastFrameFailure());
    EXPECT_EQ(LastFrameFailure()->error, EWOULDBLOCK);
    EXPECT_EQ(LastFrameFailure()->step, LinkStep::MessageLock);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 700ms);
  }
  {
    LineInstaller rows_in(rows);
    SendRow(5, "7.77", "8.88");
    EXPECT_FALSE(LastFrameFailure());
    EXPECT_EQ(ReadBytes(master_, 11), Bytes(RowFrameOf(5, "7.77", "8.88")));
  }
  first.EndMessage();
  LineInstaller second_in(second);
  SendTextFile(text);
  DrainLine();
  EXPECT_FALSE(LastFrameFailure());
  std::vector<uint8_t> expected;
  for (const BoardFrame& f : TextUploadFrames("abc"))
    expected.insert(expected.end(), f.begin(), f.end());
  EXPECT_EQ(ReadBytes(master_, expected.size()), expected);
}

// Devices that cannot carry the board's line are reported with the OS error, the frame
// returns at once, and the next frame tries again.
TEST_F(PtyTest, UnusableDevicesAreReportedAsFailures) {
  const std::string file = Dir() + "/plain-file";
  std::ofstream(file) << "not a tty";
  struct Case {
    std::string device;
    int error;
    LinkStep step;
  };
  const Case cases[] = {
      {Dir() + "/no-such-device", ENOENT, LinkStep::Open},
      {Dir(), EISDIR, LinkStep::Open},
      {file, ENOTTY, LinkStep::LineSettings},
      {"/dev/null", ENOTTY, LinkStep::LineSettings},
  };
  TtyLine uart;
  LineInstaller uart_in(uart);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    NameDevice(c.device);
    SendRow(1, "1.5", "2.5");
    const auto failure = LastFrameFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->port, 1);
    EXPECT_EQ(failure->device, c.device);
    EXPECT_EQ(failure->error, c.error);
    EXPECT_EQ(failure->step, c.step);
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a tty");

  NameDevice(slave_);
  SendCommand(2);
  EXPECT_FALSE(LastFrameFailure());
  EXPECT_EQ(ReadBytes(master_, 11), Bytes(CommandFrameOf(2)));
}

// The program's own terminal named as the line (RATEBOARD_COM2=$(tty)): refused before
// any setting changes, whether it is the controlling terminal or only standard error. Each
// case runs in a child, which takes the pty as its terminal.
TEST_F(PtyTest, OwnTerminalIsRefusedUntouched) {
  for (const bool controlling : {true, false}) {
    SCOPED_TRACE(controlling ? "controlling terminal" : "standard error only");
    termios before{};
    {
      const int probe = open(slave_.c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(probe, 0);
      ASSERT_EQ(tcgetattr(probe, &before), 0);
      close(probe);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = -1;
      if (controlling) {
        setsid();
        fd = open(slave_.c_str(), O_RDWR);  // the first terminal a session leader opens
        if (fd < 0 || tcgetsid(fd) != getsid(0)) _exit(10);
      } else {
        fd = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(10);
      }
      TtyLine uart;
      LineInstaller uart_in(uart);
      SendCommand(2);
      const auto failure = LastFrameFailure();
      if (!failure) _exit(11);
      if (failure->step != LinkStep::OwnTerminal || failure->error != EBUSY) _exit(12);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: set-up, 11: not refused, 12: other failure";
    termios after{};
    const int probe = open(slave_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(tcgetattr(probe, &after), 0);
    close(probe);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's modes were changed";
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_TRUE(ReadBytes(master_, 1, 200).empty()) << "a byte reached the terminal";
  }
  // The same pty, not the program's terminal, is a line like any other.
  TtyLine uart;
  LineInstaller uart_in(uart);
  SendCommand(2);
  EXPECT_FALSE(LastFrameFailure());
  EXPECT_EQ(ReadBytes(master_, 11), Bytes(CommandFrameOf(2)));
}

// The board side goes away (a pulled adapter): a failure, not a hang and not a crash.
TEST_F(PtyTest, ClosedMasterIsAFailureNotAHang) {
  const std::string link = NameByLink();
  TtyLine uart;
  LineInstaller uart_in(uart);
  SendCommand(4);
  EXPECT_EQ(ReadBytes(master_, 11), Bytes(CommandFrameOf(4)));
  PullAdapter(link);

  SendCommand(5);
  auto failure = LastFrameFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error, EIO);
  EXPECT_EQ(failure->device, link);

  // The next frames try the device again and fail again; the upload stops early.
  const std::string text = Dir() + "/long.txt";
  std::ofstream(text) << std::string(500, 'x');
  SendTextFile(text);
  EXPECT_TRUE(LastFrameFailure());
  DrainLine();
}

TEST(TtyLineNames, PortsMapToEnvironmentOrTtyS) {
  unsetenv("RATEBOARD_COM3");
  EXPECT_EQ(TtyLine::DevicePath(2), "/dev/ttyS2");
  setenv("RATEBOARD_COM3", "/dev/serial/by-id/usb-adapter", 1);
  EXPECT_EQ(TtyLine::DevicePath(2), "/dev/serial/by-id/usb-adapter");
  unsetenv("RATEBOARD_COM3");
}

// The editor's start-up refresh on the real clock: 24 rows at about 0.38 s each. The line
// is waited for by sleeping, so the CPU time stays small (a generous bound, not a timing).
TEST_F(PtyTest, TwentyFourRowRefreshSleepsInsteadOfSpinning) {
  SystemClock real_time;
  ClockInstaller real_time_in(real_time);
  TtyLine uart;
  LineInstaller uart_in(uart);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (uint8_t row = 1; row <= 24; ++row) SendRow(row, "  4.15 ", " 12.34.");
  DrainLine();
  getrusage(RUSAGE_SELF, &after);
  auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpu_us(after) - cpu_us(before), 500000L);
  EXPECT_FALSE(LastFrameFailure());

  const std::vector<uint8_t> got = ReadBytes(master_, 24 * 11);
  ASSERT_EQ(got.size(), 24u * 11);
  for (uint8_t row = 1; row <= 24; ++row) {
    const auto f = Bytes(RowFrameOf(row, "  4.15 ", " 12.34."));
    EXPECT_TRUE(std::equal(f.begin(), f.end(), got.begin() + (row - 1) * 11)) << int{row};
  }
}

}  // namespace
}  // namespace rb
