// The boardsim program itself on a pseudo-terminal: the link it makes, the log of the frames
// a writer puts on the line, the board picture at its end, and its command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardlink/boardlink.h"
#include "tests/test_dir.h"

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

// Where the program's standard streams go: by default nothing in, "out" and "err" files
// of the test's folder out; a descriptor of the test instead where one is given.
struct Stdio {
  int in = -1, out = -1, err = -1;
  bool new_session = false;      // no controlling terminal, as a daemon has
  bool inherit_signals = false;  // the test's ignored signals stay ignored (else: defaults)
  std::vector<std::string> env;  // added to the test's environment
};

class Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rb::MakeTestDir("boardsim-test");
    ASSERT_FALSE(dir_.empty());
    link_ = dir_ + "/board.tty";
  }
  void TearDown() override {
    others_.push_back(pid_);
    for (pid_t pid : others_) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    rb::RemoveTestDir(dir_);
  }

  void Start(std::vector<std::string> args, const Stdio& io = {}) {
    args.insert(args.begin(), BOARDSIM_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text(io.env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto stream = [&](int target, int given, const std::string& file, int flags) {
      if (given >= 0) {
        posix_spawn_file_actions_adddup2(&fa, given, target);
      } else {
        posix_spawn_file_actions_addopen(&fa, target, file.c_str(), flags, 0644);
      }
    };
    stream(0, io.in, "/dev/null", O_RDONLY);
    stream(1, io.out, dir_ + "/out", O_WRONLY | O_CREAT | O_TRUNC);
    stream(2, io.err, dir_ + "/err", O_WRONLY | O_CREAT | O_TRUNC);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Whatever the test runner ignores, the simulator starts with the default handling of
    // the stop signals, as from a shell prompt.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = io.inherit_signals ? 0 : POSIX_SPAWN_SETSIGDEF;
    if (io.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    if (pid_ > 0) others_.push_back(pid_);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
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
  std::vector<pid_t> others_;  // started before the current one, still to be ended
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

TEST_F(Simulator, AHangUpIgnoredByItsStarterStaysIgnored) {
  // As under nohup: SIGHUP was ignored when it started, so a hang-up does not end it.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &saved);
  Stdio io;
  io.inherit_signals = true;
  Start({"--log", "--link", link_}, io);
  sigaction(SIGHUP, &saved, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Err().find("board on") != std::string::npos; })) << Err();
  kill(pid_, SIGHUP);
  Write(rb::CommandFrameOf(33));
  EXPECT_TRUE(OutShows("test-on")) << "ended on the ignored hang-up: " << Err();
  kill(pid_, SIGTERM);
  EXPECT_EQ(Finish(), 0);
}

TEST_F(Simulator, ReplacesAStaleLinkButNoOtherFile) {
  // Left by a simulator that was killed: its pseudo-terminal is gone.
  ASSERT_EQ(symlink("/dev/pts/999999", link_.c_str()), 0);
  StartOnLink({"--frames", "1"});
  ASSERT_TRUE(WaitUntil([&] {
    char target[256] = {};
    return readlink(link_.c_str(), target, sizeof target - 1) > 0 &&
           std::string(target) != "/dev/pts/999999";
  })) << "the stale link was not replaced: "
      << Err();
  Write(rb::CommandFrameOf(40));
  EXPECT_EQ(Finish(), 0);

  // A file, or the user's own link to something else: left as it is, status 1.
  const std::string mine = dir_ + "/mine";
  { std::ofstream(mine) << "keep me"; }
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* message;
  };
  const Case cases[] = {
      {"file", [&] { std::ofstream(link_) << "keep me"; }, "not a symbolic link"},
      {"own link", [&] { ASSERT_EQ(symlink(mine.c_str(), link_.c_str()), 0); },
       "not a simulator's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(link_.c_str());
    c.make();
    Start({"--log", "--link", link_});
    EXPECT_EQ(Finish(), 1);
    EXPECT_EQ(ReadFile(link_), "keep me");
    EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
  }
  struct stat st {};
  ASSERT_EQ(lstat(link_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the user's link was removed";
}

TEST_F(Simulator, LeavesALinkThatNoLongerPointsToItsLine) {
  // While it runs, the user puts a link of their own at the path: it stays after the end.
  StartOnLink({});
  const std::string mine = dir_ + "/mine";
  { std::ofstream(mine) << "mine"; }
  ASSERT_EQ(unlink(link_.c_str()), 0);
  ASSERT_EQ(symlink(mine.c_str(), link_.c_str()), 0);
  kill(pid_, SIGTERM);
  EXPECT_EQ(Finish(), 0);
  char t[512] = {};
  ASSERT_GT(readlink(link_.c_str(), t, sizeof t - 1), 0) << "the user's link was removed";
  EXPECT_EQ(mine, t);
}

TEST_F(Simulator, ASecondSimulatorOnTheSameLinkRefusesAndTheFirstKeepsWorking) {
  StartOnLink({});
  const pid_t first = pid_;
  char target[256] = {};
  ASSERT_GT(readlink(link_.c_str(), target, sizeof target - 1), 0);

  Start({"--log", "--link", link_});
  EXPECT_EQ(Finish(), 1);
  EXPECT_NE(Err().find("simulator running as process " + std::to_string(first)), std::string::npos)
      << Err();
  char now[256] = {};
  ASSERT_GT(readlink(link_.c_str(), now, sizeof now - 1), 0) << "the second removed the link";
  EXPECT_STREQ(now, target);

  pid_ = first;
  others_.pop_back();
  Write(rb::RowFrameOf(3, "  5.02 ", "  5.14 "));
  EXPECT_TRUE(OutShows("row=3  buy=\"  5.02\"")) << Out();
  kill(pid_, SIGTERM);
  EXPECT_EQ(Finish(), 0);
  struct stat st {};
  EXPECT_NE(lstat(link_.c_str(), &st), 0) << "the first left its link";
}

// What --picture finds at its path, kept to compare afterwards.
struct Node {
  bool exists = false;
  mode_t mode = 0;
  ino_t ino = 0;
  std::string content;  // of a regular file or of the target of a link
  std::string target;   // of a symbolic link
};

Node NodeAt(const std::string& path) {
  Node n;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return n;
  n.exists = true;
  n.mode = st.st_mode;
  n.ino = st.st_ino;
  if (S_ISLNK(st.st_mode)) {
    char t[512] = {};
    if (readlink(path.c_str(), t, sizeof t - 1) > 0) n.target = t;
    n.content = ReadFile(n.target);
  } else if (S_ISREG(st.st_mode)) {
    n.content = ReadFile(path);
  }
  return n;
}

void ExpectSame(const Node& a, const Node& b) {
  EXPECT_EQ(a.exists, b.exists);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.ino, b.ino);
  EXPECT_EQ(a.content, b.content);
  EXPECT_EQ(a.target, b.target);
}

TEST_F(Simulator, PictureLeavesAloneWhatIsNotAPlainFile) {
  const std::string picture = dir_ + "/picture";
  const std::string victim = dir_ + "/victim";
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: cannot be made here (not root for mknod)
    const char* message;
  };
  const Case cases[] = {
      // A device number of the local/experimental range, so that nothing of this machine
      // is behind it even if it were opened.
      {"character device",
       [&] { return mknod(picture.c_str(), S_IFCHR | 0666, makedev(240, 77)) == 0; },
       "is a character device"},
      {"FIFO", [&] { return mkfifo(picture.c_str(), 0644) == 0; }, "is a FIFO"},
      {"symbolic link", [&] { return symlink(victim.c_str(), picture.c_str()) == 0; },
       "is a symbolic link"},
      {"dangling symbolic link",
       [&] { return symlink((dir_ + "/nowhere").c_str(), picture.c_str()) == 0; },
       "is a symbolic link"},
      {"folder", [&] { return mkdir(picture.c_str(), 0755) == 0; }, "is a folder"},
      {"socket",
       [&] {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", picture.c_str());
         const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
         close(s);
         return ok;
       },
       "is a socket"},
      {"read-only file",
       [&] {
         std::ofstream(picture) << "old picture";
         return chmod(picture.c_str(), 0444) == 0;
       },
       "is read-only"},
      {"missing folder", [&] { return true; }, "folder that does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(victim) << "victim"; }
    const std::string path =
        std::string(c.what) == "missing folder" ? dir_ + "/no/picture" : picture;
    if (!c.make()) {
      ASSERT_EQ(errno, EPERM) << strerror(errno);
      continue;  // mknod needs root
    }
    const Node before = NodeAt(path);
    Start({"--log", "--link", link_, "--picture", path});
    EXPECT_EQ(Finish(), 1);
    EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
    EXPECT_NE(Err().find("not replaced"), std::string::npos) << Err();
    ExpectSame(NodeAt(path), before);
    EXPECT_EQ(ReadFile(victim), "victim");
    struct stat st {};
    EXPECT_NE(lstat(link_.c_str(), &st), 0) << "a line was set up all the same";
    std::string cmd = "rm -rf '" + picture + "'";
    (void)!system(cmd.c_str());
  }
}

TEST_F(Simulator, PictureNeverFollowsWhatIsPlantedAtItsTemporaryNameOrItsPath) {
  const std::string picture = dir_ + "/picture";
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "victim"; }
  struct Case {
    const char* what;
    bool existing;       // a picture from before is at the path
    bool plant_at_temp;  // a link is planted at the temporary name, else at the path
    const char* message;
  };
  const Case cases[] = {
      {"link at the temporary name, new picture", false, true, "is in the way"},
      {"link at the temporary name, old picture", true, true, "is in the way"},
      {"link at the path once running", false, false, "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(picture.c_str());
    if (c.existing) std::ofstream(picture) << "old picture";
    StartOnLink({"--picture", picture});
    // The only temporary name it uses: the picture's path, its process id, ".tmp".
    const std::string planted =
        c.plant_at_temp ? picture + "." + std::to_string(pid_) + ".tmp" : picture;
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    const Node before = NodeAt(picture);
    kill(pid_, SIGTERM);
    EXPECT_EQ(Finish(), 1);
    EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
    EXPECT_EQ(ReadFile(victim), "victim");
    ExpectSame(NodeAt(picture), before);
    char t[512] = {};
    ASSERT_GT(readlink(planted.c_str(), t, sizeof t - 1), 0) << "the planted link was removed";
    EXPECT_EQ(victim, t);
    unlink(planted.c_str());
  }
}

TEST_F(Simulator, PictureGoesToANewOrAnExistingFile) {
  const std::string picture = dir_ + "/picture";
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing" : "new");
    if (existing) {
      std::ofstream(picture) << "old picture";
      ASSERT_EQ(chmod(picture.c_str(), 0640), 0);
    }
    StartOnLink({"--picture", picture});
    Write(rb::RowFrameOf(1, "3.9850", "4.0650"));
    ASSERT_TRUE(OutShows("row=1 "));
    kill(pid_, SIGTERM);
    EXPECT_EQ(Finish(), 0) << Err();
    EXPECT_NE(ReadFile(picture).find("     1     3.9850      4.0650"), std::string::npos)
        << ReadFile(picture);
    struct stat st {};
    ASSERT_EQ(stat(picture.c_str(), &st), 0);
    if (existing) {
      EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode was not kept";
    }
    // Nothing else in the folder: no temporary file left.
    std::string cmd = "ls -A '" + dir_ + "' > '" + dir_ + "/ls'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(ReadFile(dir_ + "/ls"), "err\nls\nout\npicture\n");
  }
}

TEST_F(Simulator, ALogThatCannotBeWrittenIsAFailure) {
  struct Case {
    const char* what;
    const char* message;
  };
  // Standard output onto the full device (opened for writing only, as a shell's > does),
  // and into a pipe whose reader has gone.
  const Case cases[] = {
      {"full device", "No space left on device"},
      {"closed pipe", "standard output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int out = -1;
    if (std::string(c.what) == "full device") {
      out = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(out, 0) << strerror(errno);
    } else {
      int p[2];
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      close(p[0]);
      out = p[1];
    }
    Stdio io;
    io.out = out;
    Start({"--log", "--link", link_, "--frames", "1"}, io);
    close(out);
    ASSERT_TRUE(WaitUntil([&] {
      struct stat st {};
      siginfo_t info{};
      return lstat(link_.c_str(), &st) == 0 ||
             (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == pid_);
    }));
    const int fd = open(link_.c_str(), O_WRONLY | O_NOCTTY);
    if (fd >= 0) {
      const rb::BoardFrame f = rb::CommandFrameOf(33);
      (void)!write(fd, f.data(), f.size());
      close(fd);
    }
    EXPECT_EQ(Finish(), 1) << Err();
    EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
    struct stat st {};
    EXPECT_NE(lstat(link_.c_str(), &st), 0) << "link left behind";
  }
}

// User and system time of a process in clock ticks; also of one that has ended and was not
// reaped yet.
long CpuTicks(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

TEST_F(Simulator, TheFullScreenEndsWhenItsTerminalHangsUp) {
  // The terminal is a pty whose master the test holds; the simulator runs in a session of
  // its own, so the pty is not its controlling terminal and no SIGHUP comes: the hang-up
  // alone has to end it.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 40;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  Stdio io;
  io.in = io.out = slave;
  io.new_session = true;
  io.env = {"TERM=xterm"};
  ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
  Start({"--link", link_}, io);
  close(slave);
  // The screen comes; the test reads it so that the simulator is never held up writing.
  std::string screen;
  ASSERT_TRUE(WaitUntil([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0 && screen.size() < 1000000;)
      screen.append(buffer, static_cast<size_t>(n));
    return screen.find("TABLICA") != std::string::npos;
  })) << Err();

  const long before = CpuTicks(pid_);
  const auto closed_at = std::chrono::steady_clock::now();
  close(master);
  // Waits for the end without reaping, so that /proc still has its final times.
  siginfo_t info{};
  ASSERT_TRUE(WaitUntil([&] {
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  })) << "still running after the hang-up, "
      << CpuTicks(pid_) - before << " ticks";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - closed_at)
                      .count();
  const long used = CpuTicks(pid_) - before;
  EXPECT_LT(ms, 2000) << "ended only after " << ms << " ms";
  // 10 ticks: 100 ms of processor time; a loop spinning on the dead terminal uses all of it.
  EXPECT_LE(used, 10) << "processor time after the hang-up";
  EXPECT_EQ(Finish(), 0) << Err();
  struct stat st {};
  EXPECT_NE(lstat(link_.c_str(), &st), 0) << "link left behind";
}

// A terminal type that cannot show the full screen is refused before anything else is
// printed or made: one line on standard error, nothing on the terminal, no link; with --log
// the same terminal type is fine.
TEST_F(Simulator, RefusesATerminalThatCannotShowTheFullScreen) {
  struct Case {
    const char* term;
    const char* message;
  };
  const Case cases[] = {
      {"TERM=",
       "boardsim: cannot use the terminal (TERM=); the full screen cannot be shown: "
       "use --log\n"},
      {"TERM=dumb",
       "boardsim: the terminal cannot place the cursor (TERM=dumb); the full "
       "screen cannot be shown: use --log\n"},
      {"TERM=no-such-terminal",
       "boardsim: cannot use the terminal (TERM=no-such-terminal); the "
       "full screen cannot be shown: use --log\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    Stdio io;
    io.in = io.out = slave;
    io.new_session = true;
    io.env = {c.term};
    Start({"--link", link_}, io);
    close(slave);
    EXPECT_EQ(Finish(), 1);
    EXPECT_EQ(Err(), c.message);
    ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    char buffer[256];
    const ssize_t shown = read(master, buffer, sizeof buffer);
    EXPECT_LE(shown, 0) << "written to the terminal: "
                        << std::string(buffer, std::max<ssize_t>(shown, 0));
    close(master);
    struct stat st {};
    EXPECT_NE(lstat(link_.c_str(), &st), 0) << "link made";
  }
  Stdio io;
  io.env = {"TERM=dumb"};
  Start({"--log", "--link", link_}, io);
  ASSERT_TRUE(WaitUntil([&] { return Err().find("board on") != std::string::npos; })) << Err();
  kill(pid_, SIGTERM);
  EXPECT_EQ(Finish(), 0) << Err();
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
