// The command-line tool's console on pipes standing in for standard input and output.
#include "platform/stream_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "console/process.h"
#include "platform/poll_wait.h"

namespace rb {
namespace {

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int r() const { return fds_[0]; }
  int w() const { return fds_[1]; }
  void Write(const std::string& s) {
    ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  void CloseRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  std::string ReadAll() {
    CloseWrite();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

class StreamConsoleTest : public ::testing::Test {};

TEST_F(StreamConsoleTest, WritesCodePage852AsUtf8AndControlBytesAsGlyphs) {
  Pipe in, out;
  {
    StreamConsole console(in.r(), out.w());
    console.PutText("\aZ\x88oty \xA5", 0);
    console.PutText("12", 6);
    console.NewLine();
    console.PutText(std::string("\x1b[2J\x1b]0;x\x07\x01\0", 12), 0);
    console.PutText("a\rb\bc\n", 0);
  }
  EXPECT_EQ(out.ReadAll(), "\aZłoty ą    12\r\n←[2J←]0;x\a☺ a\rb\bc\n");
}

TEST_F(StreamConsoleTest, ReadsLinesUntilEnterOrTheEndOfInput) {
  Pipe in, out;
  in.Write("pierwsza\r\nżółw\n\nostatnia bez końca");
  in.CloseWrite();
  StreamConsole console(in.r(), out.w());
  EXPECT_EQ(console.ReadConsoleLine(), "pierwsza");
  EXPECT_EQ(console.ReadConsoleLine(), "\xBE\xA2\x88w");
  EXPECT_EQ(console.ReadConsoleLine(), "");
  EXPECT_EQ(console.ReadConsoleLine(),
            "ostatnia bez ko\xE4"
            "ca");
  // At the end of input reading gives an empty line (and Enter) at once, every time.
  EXPECT_EQ(console.ReadConsoleLine(), "");
  EXPECT_EQ(console.WaitKey(), kKeyEnter);
}

TEST_F(StreamConsoleTest, ClosedStandardInputGivesEmptyLines) {
  Pipe out;
  BreakWakeFd();  // the wake pipe exists first, so it cannot take the closed number below
  int closed = 900;
  while (fcntl(closed, F_GETFD) != -1) ++closed;  // a descriptor number naming no file
  StreamConsole console(closed, out.w());
  EXPECT_EQ(console.ReadConsoleLine(), "");
  EXPECT_EQ(console.WaitKey(), kKeyEnter);
}

TEST_F(StreamConsoleTest, DevNullAsInput) {
  Pipe out;
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    StreamConsole console(fd, out.w());
    EXPECT_EQ(console.ReadConsoleLine(), "");
  }
  close(fd);
}

TEST_F(StreamConsoleTest, BreakWhileWaitingForALineEnds) {
  Pipe in, out;
  StreamConsole console(in.r(), out.w());
  RaiseBreak(128 + 15);  // as a SIGTERM would; the wake pipe is readable, the input is not
  try {
    console.ReadConsoleLine();
    FAIL() << "the break did not end the program";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.status, 143);
  }
  EXPECT_EQ(out.ReadAll(), "^C\n");
}

TEST_F(StreamConsoleTest, BreakAtTheNextWrite) {
  Pipe in, out;
  StreamConsole console(in.r(), out.w());
  console.PutText("a", 0);
  RaiseBreak(255);
  EXPECT_THROW(console.PutText("b", 0), ProgramExit);
  EXPECT_EQ(out.ReadAll(), "a^C\n");
}

}  // namespace
}  // namespace rb
