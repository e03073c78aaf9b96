// A pty pair standing in for the serial line: the master side is the board, the slave side
// the port's device (named by RATEBOARD_COM<n>). The board's pauses run on a virtual clock;
// a test folder under $TMPDIR holds the files a test sends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "platform/poll_wait.h"
#include "tests/test_dir.h"

namespace rb {

// Reads from fd until n bytes came or nothing more comes within the timeout.
inline std::vector<uint8_t> ReadBytes(int fd, size_t n, int timeout_ms = 3000) {
  std::vector<uint8_t> out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    uint8_t buf[4096];
    const ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// Everything fd gives until it stays quiet for 200 ms.
inline std::vector<uint8_t> ReadAll(int fd) {
  return ReadBytes(fd, std::numeric_limits<size_t>::max(), 200);
}

inline std::vector<uint8_t> Bytes(const BoardFrame& f) {
  return {f.begin(), f.end()};
}

// The line on port `port` (0: COM1) is the pty's slave side for the whole test.
class PtyLineTest : public ::testing::Test {
 protected:
  explicit PtyLineTest(int port)
      : port_(port), variable_("RATEBOARD_COM" + std::to_string(port + 1)) {}

  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = ptsname(master_);
    ComPort = port_;
    setenv(variable_.c_str(), slave_.c_str(), 1);
  }
  void TearDown() override {
    ComPort = 0;
    unsetenv(variable_.c_str());
    if (master_ >= 0) close(master_);
    RemoveTestDir(dir_);
  }

  // The test's folder, made at the first call.
  const std::string& Dir() {
    if (dir_.empty()) {
      dir_ = MakeTestDir("ptyline");
      EXPECT_FALSE(dir_.empty());
    }
    return dir_;
  }
  // Names another device as the line (a missing one, a plain file, the slave again).
  void NameDevice(const std::string& device) { setenv(variable_.c_str(), device.c_str(), 1); }
  // Names the line by a link in the test's folder, as udev's /dev/serial/by-id names an
  // adapter, and returns the link.
  std::string NameByLink() {
    const std::string link = Dir() + "/adapter";
    EXPECT_EQ(symlink(slave_.c_str(), link.c_str()), 0);
    NameDevice(link);
    return link;
  }
  // The adapter pulled out: the board's end closes and the link goes with it, so a later
  // frame never opens the pty of another test that has taken the same number meanwhile.
  void PullAdapter(const std::string& link) {
    close(master_);
    master_ = -1;
    unlink(link.c_str());
  }

  int master_ = -1;
  std::string slave_;
  FakeClock clock_;  // the board's pauses; the tty paces itself on real time
  ClockInstaller clock_in_{clock_};
  // The board's pauses wait on the console, which has no keys to read meanwhile.
  ScriptedKeys keys_;
  ScreenConsole console_{keys_, nullptr};
  ConsoleInstaller console_in_{console_};
  PollWait wait_;  // an upload's file is read on it
  WaitInstaller wait_in_{wait_};

 private:
  const int port_;
  const std::string variable_;
  std::string dir_;
};

}  // namespace rb
