// The boardsim program itself on a pseudo-terminal: the link it makes, the log of the frames
// a writer puts on the line, the board picture at its end, and its command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardlink/boardlink.h"

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bounded waits for things the simulator does; they never time anything.
template <typename Condition>
bool WaitUntil(Condition done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/boardsim-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    link_ = dir_ + "/board.tty";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }

  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), BOARDSIM_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  void StartOnLink(std::vector<std::string> extra) {
    std::vector<std::string> args{"--log", "--link", link_};
    args.insert(args.end(), extra.begin(), extra.end());
    Start(args);
    ASSERT_TRUE(WaitUntil([&] {
      struct stat st {};
      return lstat(link_.c_str(), &st) == 0;
    })) << Err();
  }

  // Waits for the program's end; gives its exit status (-1 if it did not end).
  int Finish() {
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Write(const rb::BoardFrame& f) {
    const int fd = open(link_.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    close(fd);
  }

  bool OutShows(const std::string& text) {
    return WaitUntil([&] { return Out().find(text) != std::string::npos; });
  }

  std::string Out() { return ReadFile(dir_ + "/out"); }
  std::string Err() { return ReadFile(dir_ + "/err"); }

  std::string dir_, link_;
  pid_t pid_ = -1;
};

TEST_F(Simulator, LogsEveryFrameAWriterSendsAndEndsWithThePicture) {
  StartOnLink({"--frames", "6"});
  // Each frame by a writer that opens the line anew, as the command tool does: the line
  // stays usable between writers.
  Write(rb::RowFrameOf(14, "  4.15 ", "  4.25."));
  Write(rb::CommandFrameOf(33));
  Write(rb::ClockFrameOf(2024, 12, 31, 23, 59, 7));
  Write(rb::SpeedFrameOf("5", "20"));
  rb::BoardFrame unknown{};
  unknown[0] = 100;
  Write(unknown);
  Write(rb::CommandFrameOf(34));
  ASSERT_EQ(Finish(), 0) << Err();
  const std::string out = Out();
  for (const char* line : {
           "row         addr=13  row=14 buy=\"  4.15\" sell=\"  4.25.\" no-sale\n",
           "test-on     addr=32  command=33 board test on\n",
           "clock       addr=40  31.12.2024 23:59:07\n",
           "speed       addr=127 speed=5,20\n",
           "unknown     addr=100 unknown frame: 64 00 00 00 00 00 00 00 00 00 00\n",
           "test-off    addr=33  command=34 board test off\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- log:\n" << out;
  }
  EXPECT_NE(out.find("    14       4.15        4.25.  BRAK SPRZEDAŻY\n"), std::string::npos) << out;
  EXPECT_NE(out.find("zegar: 31.12.2024 23:5"), std::string::npos) << out;
  // The link is gone with the simulator.
  struct stat st {};
  EXPECT_NE(lstat(link_.c_str(), &st), 0);
}

TEST_F(Simulator, ReassemblesAnUploadAndResynchronisesAfterACutFrame) {
  StartOnLink({});
  const rb::BoardFrame row = rb::RowFrameOf(2, "  1.23 ", "  1.30 ");
  const int fd = open(link_.c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // Five bytes of a frame, then silence until the simulator reports the cut.
  ASSERT_EQ(write(fd, row.data(), 5), 5);
  ASSERT_TRUE(OutShows("cut         addr=1   5 of 11 bytes")) << Out();
  ASSERT_EQ(write(fd, row.data(), row.size()), 11);
  for (const rb::BoardFrame& f : rb::TextUploadFrames("Kurs \xA5 dnia")) {
    ASSERT_EQ(write(fd, f.data(), f.size()), 11);
  }
  close(fd);
  ASSERT_TRUE(OutShows("text-end")) << Out();
  kill(pid_, SIGTERM);
  ASSERT_EQ(Finish(), 0);
  const std::string out = Out();
  EXPECT_NE(out.find("row         addr=1   row=2  buy=\"  1.23\" sell=\"  1.30\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("text of 11 bytes: \"Kurs ą dnia\""), std::string::npos) << out;
  EXPECT_NE(out.find("napis: \"Kurs ą dnia\""), std::string::npos) << out;
}

TEST_F(Simulator, EndsAfterIdleAndOnEverySignal) {
  StartOnLink({"--exit-after-idle", "200"});
  EXPECT_EQ(Finish(), 0);
  EXPECT_NE(Out().find("ramek: 0"), std::string::npos) << Out();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    StartOnLink({});
    kill(pid_, sig);
    EXPECT_EQ(Finish(), 0);
    EXPECT_NE(Out().find("Tablica kursów"), std::string::npos) << Out();
    struct stat st {};
    EXPECT_NE(lstat(link_.c_str(), &st), 0) << "link left behind";
  }
}

TEST_F(Simulator, ReplacesAStaleLinkButNoOtherFile) {
  ASSERT_EQ(symlink("/nonexistent/pts", link_.c_str()), 0);
  StartOnLink({"--frames", "1"});
  ASSERT_TRUE(WaitUntil([&] {
    char target[256] = {};
    return readlink(link_.c_str(), target, sizeof target - 1) > 0 &&
           std::string(target).rfind("/dev/pts/", 0) == 0;
  })) << "the stale link was not replaced: "
      << Err();
  Write(rb::CommandFrameOf(40));
  EXPECT_EQ(Finish(), 0);

  { std::ofstream(link_) << "keep me"; }
  Start({"--log", "--link", link_});
  EXPECT_EQ(Finish(), 1);
  EXPECT_EQ(ReadFile(link_), "keep me");
  EXPECT_NE(Err().find("not a symbolic link"), std::string::npos) << Err();
}

TEST_F(Simulator, ListensOnASerialDeviceAndStopsWhenItGoesAway) {
  // A pty pair stands in for the serial port: the simulator opens the slave as its device,
  // the test writes into the master as the far end of the cable.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string device = ptsname(master);
  Start({"--log", "--device", device});
  ASSERT_TRUE(WaitUntil([&] { return Err().find("board on") != std::string::npos; })) << Err();
  const rb::BoardFrame row = rb::RowFrameOf(5, "0.1690", "0.1780.");
  ASSERT_EQ(write(master, row.data(), row.size()), 11);
  ASSERT_TRUE(OutShows("row=5  buy=\"0.1690\" sell=\"0.1780.\" no-sale")) << Out();
  // The far end goes away (an adapter pulled out): a clear message, status 1, the picture.
  close(master);
  EXPECT_EQ(Finish(), 1);
  EXPECT_NE(Err().find("is gone"), std::string::npos) << Err();
  EXPECT_NE(Out().find("     5     0.1690      0.1780.  BRAK SPRZEDAŻY"), std::string::npos)
      << Out();
}

TEST_F(Simulator, AnswersABadCommandLineWithItsUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, 0},
      {{"--bogus"}, 2},
      {{"--frames"}, 2},
      {{"--frames", "x"}, 2},
      {{"--exit-after-idle", "-5"}, 2},
      {{"--link"}, 2},
      {{"--link", "a", "--device", "/dev/null"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Start(c.args);
    EXPECT_EQ(Finish(), c.status);
    EXPECT_NE((Out() + Err()).find("usage: boardsim"), std::string::npos);
  }
  Start({"--log", "--device", dir_ + "/missing"});
  EXPECT_EQ(Finish(), 1);
  EXPECT_NE(Err().find("cannot open"), std::string::npos) << Err();
}

}  // namespace
