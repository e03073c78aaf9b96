// The tty line's timing on a virtual clock: each frame goes to the driver in one write and
// the pause after it runs from the modelled hand-over of its last byte; the wait for the
// transmitter before the next frame, on drivers that a pty cannot play (a transmitter-empty
// bit that is kept up to date, one that is stale, a queue that does not empty).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "platform/port_line.h"
#include "platform/tty_line.h"
#include "pty_line.h"

namespace rb {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kByteTime = kLineByteTime;

// A driver with a transmitter status: status(k) is the k-th answer to the status request
// (counted over the whole open; none: the request is unknown, as on a pty), queued(k) the
// k-th answer to the queue request. Every write is recorded with its virtual time and size.
class DriverLine : public TtyLine {
 public:
  struct Write {
    nanoseconds at;
    size_t n;
  };
  std::function<unsigned(int)> status;
  std::function<int(int)> queued = [](int) { return 0; };
  int status_calls = 0;
  int queue_calls = 0;
  std::vector<Write> writes;

 protected:
  int QueuedBytes(int, int& n) override {
    n = queued(queue_calls++);
    return 0;
  }
  int TransmitterStatus(int fd, unsigned& lsr) override {
    if (!status) return TtyLine::TransmitterStatus(fd, lsr);
    lsr = status(status_calls++);
    return 0;
  }
  ssize_t WriteBytes(int fd, const uint8_t* data, size_t n) override {
    const ssize_t w = TtyLine::WriteBytes(fd, data, n);
    if (w > 0) writes.push_back({ActiveClock().Now(), static_cast<size_t>(w)});
    return w;
  }
};

class TtyTimingTest : public PtyLineTest {
 protected:
  TtyTimingTest() : PtyLineTest(0) {}

  // A text file of n bytes in the test's folder; text_ holds its bytes.
  std::string TextFile(size_t n) {
    std::string text;
    while (text.size() < n) text += "Kursy walut ";
    text.resize(n);
    const std::string file = Dir() + "/message.txt";
    std::ofstream(file, std::ios::binary) << text;
    text_ = text;
    return file;
  }

  std::string text_;
};

// Each frame goes to the driver in one write, and frames start one frame time plus the
// pause apart, counted from the first byte's hand-over, as a byte-by-byte sender's do. The
// program ends when the last byte has left: after the last pause, or one byte time after
// the last byte's hand-over when no pause follows. The bytes are those of the frames.
TEST_F(TtyTimingTest, EachFrameInOneWriteAtTheLinePace) {
  struct Case {
    const char* name;
    std::function<void()> send;
    std::vector<BoardFrame> frames;
    nanoseconds period;  // first byte to first byte
    nanoseconds total;   // to the end of the drain
  };
  const std::string file = TextFile(1016);
  std::vector<BoardFrame> rows;
  for (uint8_t r = 1; r <= 4; ++r) rows.push_back(RowFrameOf(r, "  4.15 ", " 12.34."));
  const Case cases[] = {
      {"four rows",
       [] {
         for (uint8_t r = 1; r <= 4; ++r) SendRow(r, "  4.15 ", " 12.34.");
       },
       rows, 10 * kByteTime + 300ms, 4 * (10 * kByteTime + 300ms)},
      {"upload of 1016 bytes", [&] { SendTextFile(file); }, TextUploadFrames(text_),
       10 * kByteTime + 30ms, 127 * (10 * kByteTime + 30ms)},
      {"two commands",
       [] {
         SendCommand(1);
         SendCommand(2);
       },
       {CommandFrameOf(1), CommandFrameOf(2)},
       11 * kByteTime,
       22 * kByteTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverLine uart;
    LineInstaller uart_in(uart);
    const nanoseconds start = clock_.Now();
    c.send();
    DrainLine();
    EXPECT_EQ(clock_.Now() - start, c.total);
    EXPECT_FALSE(LastFrameFailure());
    ASSERT_EQ(uart.writes.size(), c.frames.size());
    for (size_t i = 0; i < uart.writes.size(); ++i) {
      EXPECT_EQ(uart.writes[i].n, 11u) << i;
      if (i > 0) {
        EXPECT_EQ(uart.writes[i].at - uart.writes[i - 1].at, c.period) << i;
      }
    }
    std::vector<uint8_t> expected;
    for (const BoardFrame& f : c.frames) expected.insert(expected.end(), f.begin(), f.end());
    EXPECT_EQ(ReadAll(master_), expected);
  }
}

// The port's line, which picks the tty line by the port's name, keeps its pace: each frame
// is written when its bytes are complete, not at the end of the upload.
TEST_F(TtyTimingTest, PortLineKeepsTheTtyLinesPace) {
  const std::string file = TextFile(16);  // two text frames and the end frame
  PortLine uart;
  LineInstaller uart_in(uart);
  const nanoseconds start = clock_.Now();
  SendTextFile(file);
  DrainLine();
  EXPECT_FALSE(LastFrameFailure());
  EXPECT_EQ(clock_.Now() - start, 3 * (10 * kByteTime + 30ms));
  EXPECT_EQ(ReadAll(master_).size(), 33u);
}

// Drivers with a transmitter status: one kept up to date is waited for (and a stuck one
// fails the frame); one that never shows the bit costs a few byte times once and is then
// timed by the byte time; a queue that does not empty fails the frame within its limit.
TEST_F(TtyTimingTest, TransmitterStatusOfTheDriver) {
  struct Case {
    const char* name;
    std::function<unsigned(int)> status;
    std::function<int(int)> queued;
    bool fails;
    bool stale;
    nanoseconds at_most;  // virtual time for the whole upload of three frames and the drain
  };
  const nanoseconds upload = 3 * (10 * kByteTime + 30ms) + kByteTime;
  const Case cases[] = {
      {"bit kept up to date", [](int) { return unsigned{TIOCSER_TEMT}; }, [](int) { return 0; },
       false, false, upload},
      {"bit shows after 2 ms", [](int k) { return k % 3 == 2 ? unsigned{TIOCSER_TEMT} : 0u; },
       [](int) { return 0; }, false, false, upload + 3 * 2ms},
      {"bit never set (stale)", [](int) { return 0u; }, [](int) { return 0; }, false, true,
       upload + 3 * kByteTime + 1ms},
      {"bit set once, then the transmitter sticks",
       [](int k) { return k == 0 ? unsigned{TIOCSER_TEMT} : 0u; }, [](int) { return 0; }, true,
       false, 2 * (10 * kByteTime + 30ms) + 2s + 1ms},
      {"queue never empties", [](int) { return 0u; }, [](int) { return 11; }, true, false,
       (10 * kByteTime + 30ms) + 2s + 1ms},
  };
  const std::string file = TextFile(16);  // two text frames and the end frame
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverLine uart;
    uart.status = c.status;
    uart.queued = c.queued;
    LineInstaller uart_in(uart);
    const nanoseconds start = clock_.Now();
    SendTextFile(file);
    if (!LastFrameFailure()) DrainLine();
    const nanoseconds took = clock_.Now() - start;
    EXPECT_LE(took, c.at_most);
    if (c.fails) {
      ASSERT_TRUE(LastFrameFailure());
      EXPECT_EQ(LastFrameFailure()->error, ETIMEDOUT);
      EXPECT_EQ(LastFrameFailure()->step, LinkStep::Drain);
      EXPECT_EQ(LastFrameFailure()->detail, "the transmitter does not empty");
      EXPECT_GE(took, 2s);  // the whole limit was given
    } else {
      EXPECT_FALSE(LastFrameFailure());
      EXPECT_EQ(ReadAll(master_).size(), 33u);
    }
    EXPECT_EQ(uart.TransmitterBitStale(), c.stale);
    ReadAll(master_);
  }
}

// A stale bit is noted for one open only: after the device was closed the next open asks
// the driver again.
TEST_F(TtyTimingTest, StaleBitIsNotedPerOpen) {
  DriverLine uart;
  bool bit = false;
  uart.status = [&](int) { return bit ? unsigned{TIOCSER_TEMT} : 0u; };
  LineInstaller uart_in(uart);
  SendCommand(1);
  SendCommand(2);
  EXPECT_TRUE(uart.TransmitterBitStale());
  NameDevice("/nonexistent/tty");  // the device goes and comes back
  SendCommand(3);
  ASSERT_TRUE(LastFrameFailure());
  NameDevice(slave_);
  bit = true;
  SendCommand(4);
  SendCommand(5);
  EXPECT_FALSE(LastFrameFailure());
  EXPECT_FALSE(uart.TransmitterBitStale());
  EXPECT_EQ(ReadAll(master_).size(), 4u * 11);
}

// A driver that takes only part of a frame at once (a full pty): the rest follows in
// further writes within the frame's time limit, and the frame arrives whole and in order.
TEST_F(TtyTimingTest, ShortWritesCompleteTheFrame) {
  TtyLine uart;
  LineInstaller uart_in(uart);
  SendCommand(1);
  ASSERT_EQ(ReadAll(master_).size(), 11u);

  // Fill the line from a second opening until it takes nothing more.
  const int filler = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  size_t filled = 0;
  const std::vector<uint8_t> chunk(7, 'x');
  for (;;) {
    const ssize_t w = write(filler, chunk.data(), chunk.size());
    if (w <= 0) break;
    filled += static_cast<size_t>(w);
  }
  ASSERT_EQ(errno, EAGAIN);
  std::atomic<bool> stop{false};
  std::vector<uint8_t> got;
  std::thread board([&] {
    std::this_thread::sleep_for(100ms);  // the board side reads late, a few bytes at a time
    while (!stop || got.size() < filled + 11) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) break;
      uint8_t buf[5];
      const ssize_t r = read(master_, buf, sizeof buf);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
  });
  SendCommand(9);
  const bool failed = LastFrameFailure().has_value();
  stop = true;
  board.join();
  close(filler);
  EXPECT_FALSE(failed);
  ASSERT_EQ(got.size(), filled + 11);
  const BoardFrame f = CommandFrameOf(9);
  EXPECT_TRUE(std::equal(f.begin(), f.end(), got.end() - 11));
}

// Between frames: a healthy line is kept open; one whose device went away (the other end
// hung up) is let go of at once, and the next frame tries the device again.
TEST_F(TtyTimingTest, GoneDeviceIsLetGoOfBetweenFrames) {
  const std::string link = NameByLink();
  TtyLine uart;
  LineInstaller uart_in(uart);
  EXPECT_FALSE(uart.Source().Valid()) << "nothing open before the first frame";
  uart.LetGo();
  SendCommand(1);
  ASSERT_FALSE(LastFrameFailure());
  const int fd = static_cast<int>(uart.Source().Native());
  EXPECT_GE(fd, 0);
  uart.LetGo();  // the device is still there
  EXPECT_EQ(uart.Source().Native(), fd);

  PullAdapter(link);  // the tty hangs up
  uart.LetGo();
  EXPECT_FALSE(uart.Source().Valid());
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
  uart.LetGo();
  SendCommand(2);
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->device, link);
}

}  // namespace
}  // namespace rb

namespace rb {
namespace {

// The editor's wait may see the line go (and let go of it) before the frame's pause ends:
// that frame still fails, as the check at the pause's end would have found, and its row is
// sent again; a line gone between two checked frames is let go of without a failure.
TEST_F(TtyTimingTest, ALineLetGoOfInAFramesPauseFailsThatFrame) {
  const std::string link = NameByLink();
  TtyLine uart;
  LineInstaller uart_in(uart);
  const FrameStart start = StartFrame(RowLineFrame(1, "1", "2"), RowPause);
  ASSERT_EQ(start.ready, LineReady::Ready);
  ASSERT_TRUE(uart.Source().Valid()) << "the line is watched in the pause";
  PullAdapter(link);
  uart.LetGo();
  ASSERT_TRUE(LastFrameFailure());
  EXPECT_EQ(LastFrameFailure()->step, LinkStep::Send);
  EXPECT_EQ(LastFrameFailure()->detail, "the line went away");
  EXPECT_FALSE(uart.Source().Valid()) << "let go of";
}

}  // namespace
}  // namespace rb
