// The serial servers' lock files: where they may live, what is refused in their place, the
// waiter's mark the holder sees (their key: server_url_test.cpp).
#include "platform/server_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "console/clock.h"
#include "tests/test_dir.h"

namespace rb {
namespace {

using namespace std::chrono_literals;

class ServerLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestDir("serverlock");
    ASSERT_FALSE(dir_.empty());
    setenv("RATEBOARD_LOCK_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("RATEBOARD_LOCK_DIR");
    RemoveTestDir(dir_);
  }
  // Sets (or takes away) a waiting program's mark on the lock file open as fd: a shared
  // lock on byte 0. 0, or -1 when the call failed.
  static int SetWaiterMark(int fd, bool waiting) {
    struct flock mark {};
    mark.l_type = waiting ? F_RDLCK : F_UNLCK;
    mark.l_whence = SEEK_SET;
    mark.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &mark);
  }
  std::string dir_;
  FakeClock clock_;
  ClockInstaller clock_in_{clock_};
};

TEST_F(ServerLockTest, TheFolderMustBeOnlyTheBoardUsers) {
  EXPECT_EQ(ServerLockFolder().error, 0) << ServerLockFolder().problem;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* problem;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, "create /run/lock/rateboard"},
      {"a file", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); },
       "is not a folder"},
      {"anyone may write it, as tmp",
       [](const std::string& p) {
         mkdir(p.c_str(), 01777);
         chmod(p.c_str(), 01777);
       },
       "may be written by any user (mode 1777)"},
      // Another user's folder, even one the board group may write: its owner could put its
      // own lock file in the place of one and hold it. Root gives it away (as root, the
      // tests run as; a user who is not root cannot make one, and it stays this user's).
      {"another user's",
       [](const std::string& p) {
         mkdir(p.c_str(), 02770);
         if (geteuid() == 0) (void)!chown(p.c_str(), 4242, 4242);
       },
       geteuid() == 0 ? "belongs to another user (uid 4242)" : nullptr},
      {"a link to another user's",
       [this](const std::string& p) {
         (void)!symlink((dir_ + "/another user's").c_str(), p.c_str());
       },
       geteuid() == 0 ? "belongs to another user (uid 4242)" : nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/" + c.name;
    c.make(folder);
    if (c.problem == nullptr) continue;
    setenv("RATEBOARD_LOCK_DIR", folder.c_str(), 1);
    const LockFolderState state = ServerLockFolder();
    EXPECT_NE(state.error, 0);
    EXPECT_NE(state.problem.find("RATEBOARD_LOCK_DIR " + folder), std::string::npos)
        << state.problem;
    EXPECT_NE(state.problem.find(c.problem), std::string::npos) << state.problem;
    // The lock file's failure names the file and the cause.
    ServerLock lock;
    const auto problem = lock.Open("loopback-1.lock");
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->what.rfind("lock file " + folder + "/loopback-1.lock (", 0), 0u)
        << problem->what;
    EXPECT_NE(problem->what.find(c.problem), std::string::npos) << problem->what;
  }
}

TEST_F(ServerLockTest, WhatIsRefusedInTheLockFilesPlace) {
  const std::string outside = dir_ + "/outside";
  close(open(outside.c_str(), O_CREAT | O_WRONLY, 0600));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    int error;
    const char* cause;
  };
  const Case cases[] = {
      {"a link", [&](const std::string& p) { ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0); },
       ELOOP, "a symbolic link is in its place"},
      {"a dangling link",
       [&](const std::string& p) { ASSERT_EQ(symlink((dir_ + "/nothing").c_str(), p.c_str()), 0); },
       ELOOP, "a symbolic link is in its place"},
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, EISDIR,
       "a folder is in its place"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0660), 0); }, ENXIO,
       "a FIFO, device or socket is in its place"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "rateboard-case" + std::to_string(n++) + ".lock";
    c.plant(dir_ + "/" + name);
    ServerLock lock;
    const auto problem = lock.Open(name);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->error, c.error);
    EXPECT_EQ(problem->what, "lock file " + dir_ + "/" + name + " (" + c.cause + ")");
  }
  struct stat st {};
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);                               // nothing written through the links
  EXPECT_NE(lstat((dir_ + "/nothing").c_str(), &st), 0);  // nothing created
}

TEST_F(ServerLockTest, MadeForTheGroupWhateverTheUmaskAndNeverForOthers) {
  const mode_t old = umask(077);
  ServerLock lock;
  EXPECT_FALSE(lock.Open("rateboard-a.lock"));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/rateboard-a.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // A file others may open (planted by a user of the group, or left by an old version).
  const std::string open_to_all = dir_ + "/rateboard-b.lock";
  close(open(open_to_all.c_str(), O_CREAT | O_WRONLY, 0644));
  chmod(open_to_all.c_str(), 0664);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(open_to_all.c_str(), 1, 1), 0);  // another owner: not repaired
  }
  ServerLock other;
  const auto problem = other.Open("rateboard-b.lock");
  if (geteuid() == 0) {
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->error, EPERM);
    EXPECT_NE(problem->what.find("other users may open it (mode 0664)"), std::string::npos)
        << problem->what;
  } else {
    // Its own file: set back to 0660.
    EXPECT_FALSE(problem);
    ASSERT_EQ(stat(open_to_all.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
  }
}

TEST_F(ServerLockTest, AWaiterIsSeenByTheHolderAndTheHolderLetsGoFirst) {
  ServerLock holder, waiter;
  ASSERT_FALSE(holder.Open("rateboard-w.lock"));
  ASSERT_FALSE(waiter.Open("rateboard-w.lock"));
  ASSERT_EQ(holder.Take(5000ms), 0);
  EXPECT_FALSE(holder.Waited());
  // The waiter's mark as a waiting program leaves it: a shared lock on byte 0.
  const int fd = open((dir_ + "/rateboard-w.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(SetWaiterMark(fd, true), 0);
  EXPECT_TRUE(holder.Waited());
  // Busy: the waiter gives up after its limit, on the clock.
  const auto before = clock_.Now();
  EXPECT_EQ(waiter.Take(300ms), EWOULDBLOCK);
  EXPECT_GE(clock_.Now() - before, 300ms);
  EXPECT_LT(clock_.Now() - before, 310ms);
  // The holder lets go for the waiter: it does not take the lock back while the waiter is
  // still waiting, up to the hand-over limit.
  holder.Release(true);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // the waiter has it
  flock(fd, LOCK_UN);
  const auto handover = clock_.Now();
  EXPECT_EQ(holder.Take(5000ms), 0);
  EXPECT_GE(clock_.Now() - handover, 400ms);  // left to the (still marked) waiter meanwhile
  holder.Release();
  close(fd);
  // The moment of the last close is shared through the file.
  holder.NoteClosed(1234ns);
  EXPECT_EQ(waiter.LastClosed(), 1234ns);
}

// A waiter's mark that stays while the lock it waits for is left free (its program stopped
// with Ctrl-Z, or another user of the group holding the mark for nothing): a holder that let go
// for it waits out one hand-over, then passes the mark over for a while instead of letting go
// and waiting again at every frame; afterwards it sees the mark again.
TEST_F(ServerLockTest, AMarkThatLetsAHandOverGoByIsPassedOverForAWhile) {
  ServerLock holder;
  ASSERT_FALSE(holder.Open("rateboard-s.lock"));
  const int fd = open((dir_ + "/rateboard-s.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(SetWaiterMark(fd, true), 0);
  ASSERT_EQ(holder.Take(5000ms), 0);
  EXPECT_TRUE(holder.Waited());
  holder.Release(true);
  auto at = clock_.Now();
  ASSERT_EQ(holder.Take(5000ms), 0);
  EXPECT_GE(clock_.Now() - at, 500ms);  // one hand-over waited out
  // Passed over: the frames that follow keep the lock, with no hand-over wait.
  at = clock_.Now();
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_FALSE(holder.Waited());
    holder.Release(holder.Waited());
    ASSERT_EQ(holder.Take(5000ms), 0);
    clock_.Advance(300ms);
  }
  EXPECT_LT(clock_.Now() - at, ServerLock::kPassOverFor);
  // After the while, the mark counts again: a waiter that has come meanwhile is let go for.
  clock_.Advance(ServerLock::kPassOverFor);
  EXPECT_TRUE(holder.Waited());
  holder.Release(true);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // the waiter takes it this time
  flock(fd, LOCK_UN);
  ASSERT_EQ(SetWaiterMark(fd, false), 0);  // and is done
  at = clock_.Now();
  ASSERT_EQ(holder.Take(5000ms), 0);
  EXPECT_LT(clock_.Now() - at, 10ms);
  EXPECT_FALSE(holder.Waited());
  holder.Release();
  close(fd);
}

}  // namespace
}  // namespace rb
