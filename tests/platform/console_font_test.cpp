// The Linux console font behind its kernel calls: a map given by the test, and the real
// calls on a pty and a pipe, which are no virtual console.
#include "platform/console_font.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace rb {
namespace {

class FakeCalls : public ConsoleFontCalls {
 public:
  bool IsVirtualConsole(int /*fd*/) override { return console; }
  std::optional<std::vector<UnicodePair>> UnicodeMap(int /*fd*/) override {
    ++maps_read;
    return map;
  }
  bool SameTerminal(int /*fd*/, int /*other*/) override { return same; }
  void Write(int fd, std::string_view text) override { written.emplace_back(fd, text); }

  bool console = true;
  bool same = false;
  std::optional<std::vector<UnicodePair>> map;
  std::vector<std::pair<int, std::string>> written;
  int maps_read = 0;
};

TEST(ConsoleFontTest, TheMapsCharactersOnAVirtualConsoleOnly) {
  FakeCalls calls;
  // Two characters on one font position (the way a font draws Ó as O), one on another.
  calls.map = std::vector<UnicodePair>{{u'O', 79}, {0x00D3, 79}, {0x2550, 205}};
  LinuxConsoleFont font(calls, 5, 6);
  EXPECT_EQ(font.Characters(), (FontCharacters{U'O', U'Ó', U'═'}));

  calls.map.reset();
  EXPECT_EQ(font.Characters(), std::nullopt) << "the kernel refused";

  calls.console = false;
  calls.map = std::vector<UnicodePair>{{u'O', 79}};
  EXPECT_EQ(font.Characters(), std::nullopt);
  EXPECT_EQ(calls.maps_read, 2) << "no map asked of another terminal";
}

TEST(ConsoleFontTest, AdviceGoesToStandardErrorUnlessThatIsTheScreen) {
  FakeCalls calls;
  LinuxConsoleFont font(calls, 5, 6);
  font.Advise("to the log\n");
  calls.same = true;
  font.Advise("not over the screen\n");
  ASSERT_EQ(calls.written.size(), 1u);
  EXPECT_EQ(calls.written[0], (std::pair<int, std::string>{6, "to the log\n"}));
}

TEST(ConsoleFontTest, RealCallsOnAPtyAndAPipe) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int again = ::open(::ttyname(slave), O_RDWR | O_NOCTTY);
  ASSERT_GE(again, 0);
  ConsoleFontCalls calls;
  EXPECT_FALSE(calls.IsVirtualConsole(slave)) << "a pty is no virtual console";
  EXPECT_FALSE(calls.IsVirtualConsole(pipe_fds[0]));
  EXPECT_EQ(calls.UnicodeMap(slave), std::nullopt);
  EXPECT_TRUE(calls.SameTerminal(slave, again)) << "the same pty opened twice";
  EXPECT_FALSE(calls.SameTerminal(slave, master));
  EXPECT_FALSE(calls.SameTerminal(slave, pipe_fds[1]));
  EXPECT_TRUE(calls.SameTerminal(pipe_fds[1], pipe_fds[1]));
  LinuxConsoleFont font(calls, slave, pipe_fds[1]);
  EXPECT_EQ(font.Characters(), std::nullopt);
  for (int fd : {master, slave, again, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

}  // namespace
}  // namespace rb
