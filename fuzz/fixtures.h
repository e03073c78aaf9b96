// What the fuzz targets share: a line that keeps the bytes of the frames sent on it, and a
// private folder for the targets that run the editor on real files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "boardlink/boardlink.h"
#include "boardlink/line.h"
#include "check.h"
#include "console/clock.h"
#include "console/console.h"

namespace fuzz {

// A line that is always free; it keeps the bytes of every frame sent on it.
class RecordingLine : public rb::Line {
 public:
  void Open(rb::PortIndex) override {}
  rb::LineReady SetUp(rb::HoldWait) override { return rb::LineReady::Ready; }
  std::optional<std::chrono::nanoseconds> Send(const rb::LineFrame& frame) override {
    sent.insert(sent.end(), frame.bytes.begin(), frame.bytes.end());
    return std::chrono::nanoseconds::zero();
  }
  void Release() override {}
  std::optional<rb::LinkFailure> Failure() const override { return std::nullopt; }
  std::vector<uint8_t> sent;
};

// Scripted keys typed only while the editor is idle: a timed wait shorter than a second (a
// frame's pause) passes without them, so every commit's frame goes out before the next key,
// as the key-loop model has it.
class IdleScriptedKeys : public rb::ScriptedKeys {
 public:
  bool WaitForKey(std::chrono::nanoseconds limit) override {
    if (limit < std::chrono::seconds(1)) {
      rb::ActiveClock().SleepFor(limit);
      return false;
    }
    return rb::ScriptedKeys::WaitForKey(limit);
  }
};

inline void WriteFile(const char* name, const void* data, size_t n) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FUZZ_CHECK(fd >= 0, "cannot create %s", name);
  FUZZ_CHECK(::write(fd, data, n) == static_cast<ssize_t>(n), "short write of %s", name);
  ::close(fd);
}

// The editor opens its files by bare name, so each input runs in the target's own folder;
// the target goes back to where it was after each input, since libFuzzer reads its corpus
// and writes its findings by relative path. Saves sync their file: a memory filesystem keeps
// that fast when there is one. The folder and all in it go when the fuzzer ends.
class InFolder {
 public:
  explicit InFolder(const char* tag) {
    static int folder = -1;
    if (folder < 0) {
      for (const char* base : {"/dev/shm", "/tmp"}) {
        Dir() = std::string(base) + "/rb-fuzz-" + tag + "-XXXXXX";
        if (::mkdtemp(Dir().data()) != nullptr) break;
        Dir().clear();
      }
      FUZZ_CHECK(!Dir().empty(), "no temporary folder");
      folder = ::open(Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::atexit(RemoveFolder);
    }
    back_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(folder >= 0 && back_ >= 0 && ::fchdir(folder) == 0, "cannot enter %s",
               Dir().c_str());
  }
  ~InFolder() {
    FUZZ_CHECK(::fchdir(back_) == 0, "cannot go back");
    ::close(back_);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  static std::string& Dir() {
    static std::string dir;
    return dir;
  }
  static void RemoveFolder() {
    if (Dir().empty()) return;
    if (DIR* d = ::opendir(Dir().c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") ::unlink((Dir() + "/" + name).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(Dir().c_str());
  }
  int back_ = -1;
};

}  // namespace fuzz
