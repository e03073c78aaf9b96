// A serial server's lock files on Windows, on real files in a fresh folder: the line lock
// taken in turn by two holders, the time of the last close kept in the file beside it, the
// waiter's mark the holder sees, and the folders refused (missing, a file, a folder in the
// lock file's place); with no folder set, %ProgramData%\rateboard\locks is made.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "console/clock.h"
#include "platform/server_lock.h"

namespace rb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServerLockWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static unsigned count = 0;
    dir_ = fs::temp_directory_path() /
           ("rb-locks-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count));
    fs::create_directories(dir_);
    Folder(dir_.string());
  }
  void TearDown() override {
    _putenv_s("RATEBOARD_LOCK_DIR", "");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static void Folder(const std::string& path) { _putenv_s("RATEBOARD_LOCK_DIR", path.c_str()); }
  fs::path dir_;
  FakeClock clock_;
  ClockInstaller clock_in_{clock_};
};

TEST_F(ServerLockWinTest, TwoHoldersTakeTurnsAndShareTheLastClose) {
  ServerLock a, b;
  ASSERT_FALSE(a.Open("loopback-2001.lock").has_value());
  ASSERT_FALSE(b.Open("loopback-2001.lock").has_value());
  EXPECT_EQ(a.Path(), (dir_ / "loopback-2001.lock").string());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "loopback-2001.lock"));

  ASSERT_EQ(a.Take(0ms), 0);
  EXPECT_TRUE(a.Held());
  EXPECT_EQ(b.Take(50ms), EWOULDBLOCK);  // on the fake clock: at once
  EXPECT_FALSE(b.Held());
  a.NoteClosed(123456789ns);
  a.Release();
  ASSERT_EQ(b.Take(0ms), 0);
  ASSERT_TRUE(b.LastClosed().has_value());
  EXPECT_EQ(*b.LastClosed(), 123456789ns);
  EXPECT_EQ(a.Take(0ms), EWOULDBLOCK);
  b.Close();  // the lock goes with the file
  EXPECT_EQ(a.Take(0ms), 0);
}

TEST_F(ServerLockWinTest, TheHolderSeesAWaiter) {
  SystemClock real;  // two threads: the waiter's wait on the real clock
  ClockInstaller real_in(real);
  ServerLock holder, waiter;
  ASSERT_FALSE(holder.Open("w.lock").has_value());
  ASSERT_FALSE(waiter.Open("w.lock").has_value());
  ASSERT_EQ(holder.Take(0ms), 0);
  EXPECT_FALSE(holder.Waited());
  std::atomic<int> got{-1};
  std::thread t([&] { got = waiter.Take(5000ms); });
  bool seen = false;
  for (int i = 0; i < 250 && !seen; ++i) {
    seen = holder.Waited();
    if (!seen) std::this_thread::sleep_for(4ms);
  }
  EXPECT_TRUE(seen);
  holder.Release(true);
  t.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_TRUE(waiter.Held());
  waiter.Release();
  EXPECT_FALSE(holder.Waited());
}

TEST_F(ServerLockWinTest, UnfitFoldersAndPlacesAreRefused) {
  ServerLock lock;
  Folder((dir_ / "missing").string());
  auto problem = lock.Open("x.lock");
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->error, ENOENT);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));  // a folder set by the user is never made

  std::ofstream(dir_ / "file") << "x";
  Folder((dir_ / "file").string());
  problem = lock.Open("x.lock");
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->error, ENOTDIR);

  Folder(dir_.string());
  fs::create_directory(dir_ / "taken.lock");
  problem = lock.Open("taken.lock");
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->what.find("a folder is in its place"), std::string::npos) << problem->what;
  EXPECT_FALSE(lock.IsOpen());
}

TEST_F(ServerLockWinTest, TheDefaultFolderIsMadeUnderProgramData) {
  _putenv_s("RATEBOARD_LOCK_DIR", "");
  const LockFolderState folder = ServerLockFolder();
  EXPECT_EQ(folder.error, 0) << folder.problem;
  EXPECT_NE(folder.path.find("\\rateboard\\locks"), std::string::npos) << folder.path;
  EXPECT_TRUE(fs::is_directory(folder.path));
  ServerLock lock;
  EXPECT_FALSE(lock.Open("loopback-1.lock").has_value());
  EXPECT_EQ(lock.Take(0ms), 0);
}

}  // namespace
}  // namespace rb
