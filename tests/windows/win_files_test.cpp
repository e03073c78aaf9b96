// The editor's data files on Windows, on real files in a fresh folder: the reporting opens
// and their errors, a read-only "kursy.dat", the whole-file save (the file's attributes kept,
// no temporary file left) and the folder's lock.
#include "platform/win_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/process.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

class WinFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static unsigned count = 0;
    dir_ = fs::temp_directory_path() / ("rb-win-files-" + std::to_string(GetCurrentProcessId()) +
                                        "-" + std::to_string(++count));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  void Write(const char* name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string Read(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // The runtime stop's status of what fn does, or -1 when it does not stop the program.
  template <class Fn>
  static int StopStatus(Fn&& fn) {
    try {
      fn();
    } catch (const ProgramExit& e) {
      return e.status;
    }
    return -1;
  }

  DataFiles& files_ = WindowsDataFiles();
  fs::path dir_;
};

TEST_F(WinFilesTest, ReportingOpensGiveDescriptorsOrTheirErrors) {
  EXPECT_EQ(files_.OpenReporting(Path("kursy.txt").c_str(), O_RDONLY), -1);
  EXPECT_EQ(IoResultCode(), ENOENT);
  EXPECT_EQ(files_.OpenReporting((dir_ / "no-folder" / "kursy.txt").string().c_str(), O_RDONLY),
            -1);
  EXPECT_EQ(IoResultCode(), ENOENT);

  Write("kursy.txt", "Dolar USA\r\nEuro\r\n");
  const int fd = files_.OpenReporting(Path("kursy.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IoResultCode(), 0);
  char buf[64] = {};
  EXPECT_EQ(files_.ReadReporting(fd, buf, sizeof buf), 17);
  EXPECT_EQ(std::string(buf, 17), "Dolar USA\r\nEuro\r\n");
  EXPECT_EQ(files_.ReadReporting(fd, buf, sizeof buf), 0);  // the end
  files_.CloseOrStop(fd, "kursy.txt");
}

// A "kursy.dat" with the read-only attribute opens for reading only: the editor then shows
// the rates and says that changes cannot be saved; a save is refused and leaves it whole.
TEST_F(WinFilesTest, ReadOnlyRatesOpenForReadingAndAreNeverRewritten) {
  const std::string rates(384, 'r');
  Write("kursy.dat", rates);
  SetFileAttributesW((dir_ / "kursy.dat").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(files_.OpenReporting(Path("kursy.dat").c_str(), O_RDWR), -1);
  EXPECT_EQ(IoResultCode(), EACCES);
  const int fd = files_.OpenReporting(Path("kursy.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[384];
  EXPECT_EQ(files_.ReadOrStop(fd, buf, sizeof buf, "kursy.dat"), 384u);
  files_.CloseQuietly(fd);

  const std::string other(384, 'n');
  EXPECT_EQ(
      StopStatus([&] { files_.ReplaceFileWhole(Path("kursy.dat").c_str(), other.data(), 384); }),
      EACCES);
  EXPECT_EQ(Read("kursy.dat"), rates);
  EXPECT_EQ(Names(), std::vector<std::string>{"kursy.dat"});
}

TEST_F(WinFilesTest, SaveReplacesTheFileWholeKeepingItsAttributes) {
  const std::string first(384, 'a');
  files_.ReplaceFileWhole(Path("kursy.dat").c_str(), first.data(), first.size());
  EXPECT_EQ(Read("kursy.dat"), first);

  SetFileAttributesW((dir_ / "kursy.dat").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_NE(GetFileAttributesW((dir_ / "kursy.dat").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u)
      << "the file system keeps no hidden attribute";
  const std::string second(384, 'b');
  files_.ReplaceFileWhole(Path("kursy.dat").c_str(), second.data(), second.size());
  EXPECT_EQ(Read("kursy.dat"), second);
  const DWORD attrs = GetFileAttributesW((dir_ / "kursy.dat").c_str());
  EXPECT_NE(attrs & FILE_ATTRIBUTE_HIDDEN, 0u) << "the file's attributes are kept";
  EXPECT_EQ(Names(), std::vector<std::string>{"kursy.dat"}) << "no temporary file is left";
}

TEST_F(WinFilesTest, SaveIntoAFolderThatIsNotThereStops) {
  const std::string bytes(384, 'a');
  const std::string path = (dir_ / "gone" / "kursy.dat").string();
  EXPECT_EQ(StopStatus([&] { files_.ReplaceFileWhole(path.c_str(), bytes.data(), bytes.size()); }),
            ENOENT);
}

// One editor per table: a second lock finds it busy and learns who holds it; the lock file
// goes with the lock; a folder at the table's name is refused.
TEST_F(WinFilesTest, TableLockIsHeldOnceAndGoesWithItsHolder) {
  ProgramInForce().SetName("rateedit1");
  const std::string table = Path("kursy.dat");
  const TableLock first = files_.LockTable(table.c_str());
  ASSERT_EQ(first.state, TableLock::State::Held);
  EXPECT_EQ(Names(), std::vector<std::string>{".kursy.dat.lock"});
  const TableLock second = files_.LockTable(table.c_str());
  EXPECT_EQ(second.state, TableLock::State::Busy);
  EXPECT_EQ(second.holder, static_cast<long>(GetCurrentProcessId()));
  EXPECT_FALSE(second.holder_user.empty());
  EXPECT_EQ(second.holder_name, "rateedit1");
  files_.UnlockTable();
  EXPECT_TRUE(Names().empty()) << "the lock file goes with the lock";
  EXPECT_EQ(files_.LockTable(table.c_str()).state, TableLock::State::Held);
  files_.UnlockTable();

  const std::string missing = (dir_ / "no-folder" / "kursy.dat").string();
  const TableLock none = files_.LockTable(missing.c_str());
  EXPECT_EQ(none.state, TableLock::State::Unavailable);
  EXPECT_EQ(none.error, ENOENT);

  fs::create_directory(dir_ / "kursy.dat");
  const TableLock folder = files_.LockTable(table.c_str());
  EXPECT_EQ(folder.state, TableLock::State::Refused);
  EXPECT_EQ(folder.error, EISDIR);
}

}  // namespace
}  // namespace rb
