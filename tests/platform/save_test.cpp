// Saving "kursy.dat": a save that fails at any step leaves the previous file whole and ends
// in the runtime stop; a save that succeeds keeps the file's mode, owner and symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console/process.h"
#include "platform/rates_file.h"
#include "tests/test_dir.h"

namespace rb {
namespace {

// Saves a 384-byte table through ReplaceFileWhole in a fresh folder and then compares what is left
// there: bytes, inode, mode and names. The system calls go through a FaultyCalls object, so a test
// plants the old file, chooses a step and an errno, and calls Save(), which turns the outcome into
// one number. An unchanged inode shows a rewrite in place, a new one a file renamed over the old.
// Tests that need other calls install their own object over the fixture's. LockTable and
// UnlockTable keep their lock outside the test objects, so a lock must be released before the next
// test begins.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncating an existing file keeps its inode, mode, attributes and hard links, and a symbolic
// link is followed. Tests that compare inodes across a second write rely on this.
void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat looks at the name itself, so a dangling link counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// As long as the new table but with other bytes, so a comparison tells the whole old file from the
// whole new one, and a mixture equals neither.
const std::string kOld(384, 'o');

// The real calls, with one step made to fail.
class FaultyCalls : public FileCalls {
 public:
  // Write and WriteNoProgress act on both Write and Pwrite. ShortWrites and Interrupted act on
  // Write alone and are no failures: a caller that loops still gets every byte out.
  enum class Step {
    None,
    OpenTarget,
    CreateTemp,
    Chmod,
    Write,
    WriteNoProgress,
    Fsync,
    Close,
    Rename,
    DirFsync,
    ShortWrites,
    Interrupted,
    SetAttribute
  };
  // Stays in force until changed, so each matching call fails, except that Close fails once and
  // Interrupted fails every second call.
  Step fail = Step::None;
  int error = EIO;
  // Counts attempts, the refused ones included, so zero proves that no creation was even tried.
  int creates = 0;
  int renames = 0;
  // Open descriptors of directories, by which Fsync and Close tell a folder from a file.
  std::set<int> dir_fds;

  int OpenAt(int dir, const char* path, int flags, mode_t mode) override {
    // The access mode is a field, not a set of bits, hence the mask. Opens for reading and opens
    // that may create a file pass through.
    if (fail == Step::OpenTarget && (flags & O_ACCMODE) == O_WRONLY && !(flags & O_CREAT))
      return Fail();
    if (flags & O_CREAT) {
      ++creates;
      if (fail == Step::CreateTemp) return Fail();
    }
    int fd = FileCalls::OpenAt(dir, path, flags, mode);
    if (fd >= 0 && (flags & O_DIRECTORY)) dir_fds.insert(fd);
    return fd;
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (fail == Step::Write) return Fail();
    // No error is reported and errno is left alone, so a caller that simply retried would loop for
    // ever.
    if (fail == Step::WriteNoProgress) return 0;
    // At most 5 bytes a call: a table of 384 bytes takes 77 calls, 76 of 5 bytes and a last one of
    // 4.
    if (fail == Step::ShortWrites) return FileCalls::Write(fd, buf, std::min<size_t>(n, 5));
    // The count before the increment decides: calls 0, 2, 4 are interrupted and 1, 3, 5 go
    // through, so one retry after each EINTR is enough.
    if (fail == Step::Interrupted && interrupted_++ % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return FileCalls::Write(fd, buf, n);
  }
  // The rewrite in place comes this way, so Step::Write can fail either manner of saving.
  ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset) override {
    if (fail == Step::Write) return Fail();
    if (fail == Step::WriteNoProgress) return 0;
    return FileCalls::Pwrite(fd, buf, n, offset);
  }
  int Fsync(int fd) override {
    // The file's fsync and the folder's are separate steps: the first comes before the rename, the
    // second after it.
    if (fail == Step::Fsync && !dir_fds.contains(fd)) return Fail();
    if (fail == Step::DirFsync && dir_fds.contains(fd)) return Fail();
    return FileCalls::Fsync(fd);
  }
  int Close(int fd) override {
    // Forgotten before the real close, because the system may give the same number to the next
    // file opened.
    bool dir = dir_fds.erase(fd) != 0;
    // The descriptor is really closed even when an error is reported, so the failing case leaks
    // none. Only the first close of something other than a folder fails; later ones in the same
    // save succeed.
    int r = FileCalls::Close(fd);
    if (fail == Step::Close && !dir && closes_++ == 0) return Fail();
    return r;
  }
  int RenameAt(int dir, const char* from, const char* to) override {
    ++renames;
    if (fail == Step::Rename) return Fail();
    return FileCalls::RenameAt(dir, from, to);
  }
  int Fchmod(int fd, mode_t mode) override {
    if (fail == Step::Chmod) return Fail();
    return FileCalls::Fchmod(fd, mode);
  }
  int Fsetxattr(int fd, const char* name, const void* value, size_t size) override {
    if (fail == Step::SetAttribute) return Fail();
    return FileCalls::Fsetxattr(fd, name, value, size);
  }

 private:
  // Sets errno last, just before the -1, as a failing system call leaves it for its caller.
  int Fail() {
    errno = error;
    return -1;
  }
  int interrupted_ = 0;
  int closes_ = 0;
};

// Each test in a fresh folder of its own as the current directory, saving "kursy.dat" there.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    // The old folder is noted before the change, since TearDown needs it to get back.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    dir_ = MakeTestDir("rb-save");
    ASSERT_FALSE(dir_.empty());
    // The current directory belongs to the whole process; from here on the relative names in the
    // tests mean this folder.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // The alphabet over and over: byte 0 is 'A', byte 26 is 'A' again and byte 383 is 'T'. A lost,
    // doubled or shifted piece therefore shows in the comparison.
    for (int i = 0; i < 384; ++i) new_bytes_ += static_cast<char>('A' + i % 26);
  }
  void TearDown() override {
    // Also covers a test that an ASSERT left early, or that ends while still holding the table.
    UnlockTable();
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    // Permissions a test took away do not keep the directory from going.
    RemoveTestDir(dir_);
  }
  // Replaces "kursy.dat" by the new bytes; the stop's status, or -1 when the save went through.
  int Save() {
    // The -1 is thrown only if SaveNewBytes returns. A stop inside it throws its own ProgramExit
    // first, and RunProgram gives back the status of whichever came.
    return RunProgram([this] {
      SaveNewBytes();
      throw ProgramExit{-1, "", ""};
    });
  }
  void SaveNewBytes() { ReplaceFileWhole("kursy.dat", new_bytes_.data(), new_bytes_.size()); }
  // The names in the directory other than the given ones.
  static std::vector<std::string> Entries(const std::string& dir = ".") {
    std::vector<std::string> v;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") v.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order; sorted names can be compared with a fixed list.
    std::sort(v.begin(), v.end());
    return v;
  }
  // Follows links, so for a symbolic link this is the target's inode. A missing file gives 0 from
  // the zeroed struct.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }
  // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  FileCalls files_;  // the OS calls themselves, for the cases that need the real ones
  FaultyCalls calls_;
  // Declared after calls_, so it is built later and destroyed earlier than the object it refers
  // to.
  FileCallsInstaller calls_in_{calls_};
  std::string new_bytes_;
  std::string dir_;
  std::string old_cwd_;
};

TEST_F(SaveTest, NewFileGetsTheUsualMode) {
  // The expected modes are 0644, 0600 and 0666. The trace prints the mask in decimal, so 022
  // appears as 18 and 077 as 63.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ::unlink("kursy.dat");
    // The umask is shared by the whole process, so it is put back before the checks, whatever they
    // find.
    mode_t old = ::umask(mask);
    int status = Save();
    ::umask(old);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(ReadFileBytes("kursy.dat"), new_bytes_);
    EXPECT_EQ(Mode("kursy.dat"), 0666 & ~mask);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"kursy.dat"})) << "no temporary file left";
  }
}

TEST_F(SaveTest, ReplacedFileKeepsItsModeAndIsReplacedWhole) {
  WriteFileBytes("kursy.dat", std::string(1000, 'o'));
  // Differs from the 0644 that a new file would get under the common umask 022, so a mode that was
  // not carried over would show.
  ASSERT_EQ(::chmod("kursy.dat", 0640), 0);
  ino_t before = Inode("kursy.dat");
  EXPECT_EQ(Save(), -1);
  EXPECT_EQ(ReadFileBytes("kursy.dat"), new_bytes_) << "a longer file is cut to 384 bytes";
  EXPECT_EQ(Mode("kursy.dat"), 0640u);
  EXPECT_NE(Inode("kursy.dat"), before) << "a new file renamed over the old one";
  EXPECT_EQ(calls_.renames, 1);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kursy.dat"}));
}

TEST_F(SaveTest, OwnerIsKeptWhenRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  WriteFileBytes("kursy.dat", kOld);
  // Numeric ids need no account behind them, and both differ from root's 0, which a newly made
  // file would normally have.
  ASSERT_EQ(::chown("kursy.dat", 1234, 5678), 0);
  EXPECT_EQ(Save(), -1);
  struct stat st {};
  ASSERT_EQ(::stat("kursy.dat", &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

TEST_F(SaveTest, SymbolicLinkKeepsPointingAtItsReplacedTarget) {
  ASSERT_EQ(::mkdir("data", 0755), 0);
  WriteFileBytes("data/rates.bin", kOld);
  ASSERT_EQ(::symlink("data/rates.bin", "kursy.dat"), 0);
  EXPECT_EQ(Save(), -1);
  // readlink writes no terminating zero; the zeroed array and the byte held back supply it.
  char target[256] = {};
  ASSERT_GT(::readlink("kursy.dat", target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "data/rates.bin");
  EXPECT_EQ(ReadFileBytes("data/rates.bin"), new_bytes_);
  // Neither the target's folder nor the link's keeps a temporary file.
  EXPECT_EQ(Entries("data"), (std::vector<std::string>{"rates.bin"}));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"data", "kursy.dat"}));
}

TEST_F(SaveTest, LinkToALinkAndADanglingLink) {
  ASSERT_EQ(::mkdir("data", 0755), 0);
  ASSERT_EQ(::symlink("data/second", "kursy.dat"), 0);
  // A relative target counts from the folder holding the link, so the chain runs kursy.dat,
  // data/second, data/rates.bin. Taken from the current directory, it would name a rates.bin
  // beside kursy.dat instead.
  ASSERT_EQ(::symlink("rates.bin", "data/second"), 0);  // relative to data/
  EXPECT_EQ(Save(), -1) << "the final target does not exist yet: it is created";
  EXPECT_EQ(ReadFileBytes("data/rates.bin"), new_bytes_);
  struct stat st {};
  // lstat, since stat would follow the link and describe the new file behind it.
  ASSERT_EQ(::lstat("data/second", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// error is the errno given to the failing call and status is what Save() must return. They differ
// only for a write without progress, which has no errno: 0 goes in and 101 comes out.
struct FaultCase {
  const char* label;
  FaultyCalls::Step step;
  int error;
  int status;
};

TEST_F(SaveTest, FailureAtAnyStepLeavesThePreviousFileWhole) {
  const FaultCase cases[] = {
      {"temporary file cannot take its mode", FaultyCalls::Step::Chmod, EPERM, EPERM},
      {"write fails", FaultyCalls::Step::Write, ENOSPC, ENOSPC},
      {"write makes no progress", FaultyCalls::Step::WriteNoProgress, 0, 101},
      {"fsync fails", FaultyCalls::Step::Fsync, EIO, EIO},
      {"close fails", FaultyCalls::Step::Close, EIO, EIO},
      {"rename fails", FaultyCalls::Step::Rename, EXDEV, EXDEV},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes("kursy.dat", kOld);
    ASSERT_EQ(::chmod("kursy.dat", 0644), 0);
    // Assigning a fresh object resets the counters as well, without which the close case could
    // find its one failure already spent. The address stays the same, so the installer still
    // refers to it.
    calls_ = FaultyCalls();
    calls_.fail = c.step;
    calls_.error = c.error;
    ino_t before = Inode("kursy.dat");
    EXPECT_EQ(Save(), c.status);
    EXPECT_EQ(ReadFileBytes("kursy.dat"), kOld);
    EXPECT_EQ(Inode("kursy.dat"), before);
    EXPECT_EQ(Mode("kursy.dat"), 0644u);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"kursy.dat"}))
        << "the temporary file is removed";
    if (c.step == FaultyCalls::Step::Fsync) {
      EXPECT_EQ(calls_.renames, 0) << "an fsync error is final";
    }
  }
}

TEST_F(SaveTest, FailingDirectorySyncIsAStopAfterTheNewFileIsInPlace) {
  WriteFileBytes("kursy.dat", kOld);
  calls_.fail = FaultyCalls::Step::DirFsync;
  // The rename is already done when this sync fails. The status is an error, yet the name holds
  // the new bytes, unlike after the earlier failures.
  EXPECT_EQ(Save(), EIO);
  EXPECT_EQ(ReadFileBytes("kursy.dat"), new_bytes_) << "whole, never empty or short";
}

TEST_F(SaveTest, ShortAndInterruptedWritesStillWriteEveryByte) {
  // The first kind returns fewer bytes than asked, the second returns -1 with EINTR; both must
  // make the save go on from where it stands.
  for (auto step : {FaultyCalls::Step::ShortWrites, FaultyCalls::Step::Interrupted}) {
    WriteFileBytes("kursy.dat", kOld);
    calls_ = FaultyCalls();
    calls_.fail = step;
    EXPECT_EQ(Save(), -1);
    EXPECT_EQ(ReadFileBytes("kursy.dat"), new_bytes_);
  }
}

TEST_F(SaveTest, FileThatCannotBeWrittenIsLeftUntouched) {
  // As a read-only file of another user: the open for writing is refused.
  WriteFileBytes("kursy.dat", kOld);
  calls_.fail = FaultyCalls::Step::OpenTarget;
  calls_.error = EACCES;
  EXPECT_EQ(Save(), EACCES);
  EXPECT_EQ(ReadFileBytes("kursy.dat"), kOld);
  // The file's own writability has to be tested before anything is created beside it.
  EXPECT_EQ(calls_.creates, 0) << "no temporary file was made";
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kursy.dat"}));
}

TEST_F(SaveTest, ReadOnlyFileOfTheUserIsLeftUntouched) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write a read-only file; the seam case covers it";
  FileCallsInstaller real_calls_in(files_);
  WriteFileBytes("kursy.dat", kOld);
  // A rename needs write permission on the folder, not on the file, so it could replace even this
  // one. The refusal depends on the save trying to open the file itself for writing.
  ASSERT_EQ(::chmod("kursy.dat", 0444), 0);
  EXPECT_EQ(Save(), EACCES);
  EXPECT_EQ(ReadFileBytes("kursy.dat"), kOld);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kursy.dat"}));
}

TEST_F(SaveTest, WithoutATemporaryFileTheFileIsRewrittenInPlace) {
  // Longer than the new table, so a rewrite in place must also cut the old tail of 616 bytes.
  WriteFileBytes("kursy.dat", std::string(1000, 'o'));
  ino_t before = Inode("kursy.dat");
  // Refuses every open with O_CREAT; the existing file can still be opened for writing without it.
  calls_.fail = FaultyCalls::Step::CreateTemp;
  calls_.error = EACCES;
  EXPECT_EQ(Save(), -1);
  EXPECT_EQ(ReadFileBytes("kursy.dat"), new_bytes_);
  EXPECT_EQ(Inode("kursy.dat"), before);
}

TEST_F(SaveTest, UnwritableDirectoryWithAWritableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory; the seam case covers it";
  FileCallsInstaller real_calls_in(files_);
  WriteFileBytes("kursy.dat", kOld);
  // Without write permission on the folder no name can be added or renamed, but an existing file
  // can still be opened and written.
  ASSERT_EQ(::chmod(".", 0555), 0);
  EXPECT_EQ(Save(), -1);
  ::chmod(".", 0755);
  EXPECT_EQ(ReadFileBytes("kursy.dat"), new_bytes_);
}

TEST_F(SaveTest, NoFileAndNoTemporaryFileIsAStop) {
  // With no old file there is nothing to rewrite in place, so the refused creation itself becomes
  // the status.
  calls_.fail = FaultyCalls::Step::CreateTemp;
  calls_.error = EACCES;
  EXPECT_EQ(Save(), EACCES);
  EXPECT_FALSE(Exists("kursy.dat"));
}

// Only the save's own temporary files (".kursy.dat.rateedit-" and six letters or digits)
// are removed, only when abandoned, and only while the program holds the folder's lock;
// the user's own files that merely look alike stay.
TEST_F(SaveTest, LeftoverTemporaryFilesAreRemovedByTheNextSave) {
  // Near misses of the pattern: six characters without "rateedit-", or the full prefix followed by
  // eight characters. They are given old times below, so only their names can spare them.
  const std::vector<std::string> users = {".kursy.dat.241222", ".kursy.dat.backup",
                                          ".kursy.dat.Ab3xY9", ".kursy.dat.rateedit-toolong1",
                                          "notes.txt"};
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "folder locked" : "folder not locked");
    WriteFileBytes("kursy.dat", kOld);
    for (const std::string& u : users) WriteFileBytes(u, "mine");
    WriteFileBytes(".kursy.dat.rateedit-Ab3xY9", "half");
    WriteFileBytes(".kursy.dat.rateedit-fresh1", "in progress");
    // 1000000 seconds after the epoch is a day in January 1970, far past any age limit. The
    // "fresh1" file fits the pattern but keeps its present time, so its age alone saves it.
    struct timeval old_times[2] = {{1000000, 0}, {1000000, 0}};
    for (const std::string& u : users) ASSERT_EQ(::utimes(u.c_str(), old_times), 0);
    ASSERT_EQ(::utimes(".kursy.dat.rateedit-Ab3xY9", old_times), 0);
    if (locked) {
      ASSERT_EQ(LockTable("kursy.dat").state, TableLock::State::Held);
    } else {
      UnlockTable();
    }
    EXPECT_EQ(Save(), -1);
    // Unlocking takes the lock file away; otherwise it would appear among the entries compared
    // below.
    UnlockTable();
    std::vector<std::string> want = users;
    want.push_back("kursy.dat");
    want.push_back(".kursy.dat.rateedit-fresh1");
    if (!locked) want.push_back(".kursy.dat.rateedit-Ab3xY9");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Entries(), want);
    for (const std::string& u : users) EXPECT_EQ(ReadFileBytes(u), "mine");
  }
}

TEST_F(SaveTest, TemporaryFileHasANameNoUserWouldPick) {
  // Notes the name passed to the latest creating open, which the finished save no longer shows
  // because the file has been renamed.
  class Watch : public FaultyCalls {
   public:
    int OpenAt(int dir, const char* path, int flags, mode_t mode) override {
      if (flags & O_CREAT) created = path;
      return FaultyCalls::OpenAt(dir, path, flags, mode);
    }
    std::string created;
  } watch;
  FileCallsInstaller watch_in(watch);
  WriteFileBytes("kursy.dat", kOld);
  EXPECT_EQ(Save(), -1);
  ASSERT_EQ(watch.created.size(), std::string(".kursy.dat.rateedit-XXXXXX").size());
  // The fixed part is 20 characters, 11 for ".kursy.dat." and 9 for "rateedit-", and six varying
  // ones make 26.
  EXPECT_EQ(watch.created.substr(0, 20), ".kursy.dat.rateedit-");
}

// A second hard link to "kursy.dat" sees the new table: such a file is rewritten in place
// (its inode, and so every link, keeps its bytes), with one write at its start and fsync.
TEST_F(SaveTest, FileWithASecondHardLinkIsRewrittenInPlace) {
  // Checks each Pwrite as it happens and counts an fsync only once a write has been made, so a
  // sync done before the write would not satisfy the test.
  class Count : public FaultyCalls {
   public:
    ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset) override {
      ++pwrites;
      EXPECT_EQ(offset, 0);
      EXPECT_EQ(n, 384u);
      return FaultyCalls::Pwrite(fd, buf, n, offset);
    }
    int Fsync(int fd) override {
      if (pwrites > 0) ++syncs_after;
      return FaultyCalls::Fsync(fd);
    }
    int pwrites = 0;
    int syncs_after = 0;
  } count;
  FileCallsInstaller count_in(count);
  // Equal, longer and shorter than the new 384 bytes: the file is overwritten exactly, must be
  // cut, or must grow.
  for (size_t size : {size_t{384}, size_t{1000}, size_t{100}}) {
    SCOPED_TRACE("old file of " + std::to_string(size) + " bytes");
    ::unlink("kursy.dat");
    ::unlink("backup.dat");
    count.pwrites = count.syncs_after = 0;
    WriteFileBytes("kursy.dat", std::string(size, 'o'));
    ASSERT_EQ(::chmod("kursy.dat", 0640), 0);
    ASSERT_EQ(::link("kursy.dat", "backup.dat"), 0);
    ino_t before = Inode("kursy.dat");
    EXPECT_EQ(Save(), -1);
    EXPECT_EQ(ReadFileBytes("kursy.dat"), new_bytes_);
    EXPECT_EQ(ReadFileBytes("backup.dat"), new_bytes_) << "the other link sees the new table";
    EXPECT_EQ(Inode("kursy.dat"), before);
    EXPECT_EQ(Mode("kursy.dat"), 0640u);
    EXPECT_EQ(count.pwrites, 1);
    EXPECT_EQ(count.syncs_after, 1);
    // While count is installed the calls go to it and not to calls_, so both counters are added.
    EXPECT_EQ(calls_.renames + count.renames, 0);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"backup.dat", "kursy.dat"}));
  }
}

// A failing write or fsync in place stops the program with the cause; the file is never cut.
TEST_F(SaveTest, FailureOfAnInPlaceRewriteIsAStop) {
  for (auto [step, error] :
       {std::pair{FaultyCalls::Step::Fsync, EIO}, std::pair{FaultyCalls::Step::Write, ENOSPC}}) {
    ::unlink("kursy.dat");
    ::unlink("backup.dat");
    WriteFileBytes("kursy.dat", kOld);
    // The second link forces the rewrite in place; with a single one the save would go through a
    // temporary file.
    ASSERT_EQ(::link("kursy.dat", "backup.dat"), 0);
    calls_ = FaultyCalls();
    calls_.fail = step;
    calls_.error = error;
    EXPECT_EQ(Save(), error);
    // Only the length is compared: a refused write leaves the old bytes, while after a refused
    // fsync the new ones are already in the file.
    EXPECT_EQ(ReadFileBytes("kursy.dat").size(), 384u);
  }
}

TEST_F(SaveTest, RuntimeStopNamesTheFileAndTheStep) {
  WriteFileBytes("kursy.dat", kOld);
  calls_.fail = FaultyCalls::Step::Write;
  calls_.error = ENOSPC;
  ProgramExit caught;
  try {
    // Save() returns only the status, so the texts of the stop are caught here directly.
    SaveNewBytes();
  } catch (const ProgramExit& e) {
    caught = e;
  }
  EXPECT_EQ(caught.status, ENOSPC);
  // ENOSPC is 28 on Linux, shown with three digits; the compared text with its last space is 18
  // characters.
  EXPECT_EQ(caught.stdout_text.substr(0, 18), "Runtime error 028 ");
  EXPECT_NE(caught.stderr_text.find("kursy.dat: write"), std::string::npos) << caught.stderr_text;
}

// "(none)" stands for any failure to read, so a missing attribute is told from one with an empty
// value. A value over 64 bytes would also read as "(none)".
std::string Attribute(const std::string& path, const char* name) {
  char value[64];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("(none)") : std::string(value, static_cast<size_t>(n));
}

// Extended attributes (of which POSIX ACLs are some) go to the new file; where one cannot be
// set, the file is rewritten in place and keeps them all.
TEST_F(SaveTest, ExtendedAttributesAreKept) {
  WriteFileBytes("kursy.dat", kOld);
  // The length 6 leaves out the terminating zero, so Attribute gives back exactly "kasa-1".
  if (::setxattr("kursy.dat", "user.office", "kasa-1", 6, 0) != 0) {
    GTEST_SKIP() << "no user attributes on this file system";
  }
  const ino_t before = Inode("kursy.dat");
  EXPECT_EQ(Save(), -1);
  EXPECT_NE(Inode("kursy.dat"), before) << "replaced";
  EXPECT_EQ(Attribute("kursy.dat", "user.office"), "kasa-1");
  EXPECT_EQ(ReadFileBytes("kursy.dat"), new_bytes_);

  calls_.fail = FaultyCalls::Step::SetAttribute;
  calls_.error = EPERM;
  // Taken afresh, since the first save has put a new inode at the name.
  const ino_t now = Inode("kursy.dat");
  WriteFileBytes("kursy.dat", kOld);  // same inode
  EXPECT_EQ(Save(), -1);
  EXPECT_EQ(Inode("kursy.dat"), now) << "rewritten in place";
  EXPECT_EQ(Attribute("kursy.dat", "user.office"), "kasa-1");
  EXPECT_EQ(ReadFileBytes("kursy.dat"), new_bytes_);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kursy.dat"})) << "no temporary file left";
}

// While the table is held, whatever is put at its name in place of a plain file is refused
// by the next save with that refusal's own error: nothing is written, through a link or into
// a FIFO, and nothing is created.
TEST_F(SaveTest, WhatIsPutAtTheNameWhileTheTableIsHeldIsRefused) {
  ASSERT_EQ(::mkdir("outside", 0755), 0);
  struct Case {
    const char* label;
    // Puts the foreign object at the name; it runs after the table is locked and its file
    // unlinked.
    std::function<void()> plant;
    int status;
    const char* words;
  };
  int fifo_reader = -1;
  const std::vector<Case> cases = {
      {"a link to a file outside", [] { ASSERT_EQ(::symlink("outside/file", "kursy.dat"), 0); },
       ELOOP, "kursy.dat: a symbolic link put there after the start"},
      {"a dangling link", [] { ASSERT_EQ(::symlink("outside/none", "kursy.dat"), 0); }, ELOOP,
       "kursy.dat: a symbolic link"},
      {"a FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo("kursy.dat", 0644), 0);
         // O_NONBLOCK lets the open return with no writer present. With a reader there, a
         // non-blocking open for writing would succeed, so the refusal has to come from the file's
         // type.
         fifo_reader = ::open("kursy.dat", O_RDONLY | O_NONBLOCK);
       },
       ENXIO, "kursy.dat: a FIFO"},
      {"a folder", [] { ASSERT_EQ(::mkdir("kursy.dat", 0755), 0); }, EISDIR, "kursy.dat: a folder"},
      {"a socket",
       [] {
         const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "kursy.dat");
         // bind leaves a socket node in the folder, which stays after the descriptor is closed.
         ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(sock);
       },
       ENXIO, "kursy.dat: a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes("outside/file", kOld);
    WriteFileBytes("kursy.dat", kOld);
    // The order matters: the lock is taken on a plain file, and only then is the name given to
    // something else. Planted earlier, the object would be what LockTable itself meets.
    ASSERT_EQ(LockTable("kursy.dat").state, TableLock::State::Held);
    ASSERT_EQ(::unlink("kursy.dat"), 0);
    c.plant();
    ProgramExit caught;
    try {
      SaveNewBytes();
    } catch (const ProgramExit& e) {
      caught = e;
    }
    EXPECT_EQ(caught.status, c.status);
    EXPECT_NE(caught.stderr_text.find(c.words), std::string::npos) << caught.stderr_text;
    EXPECT_EQ(ReadFileBytes("outside/file"), kOld);
    EXPECT_FALSE(Exists("outside/none")) << "the dangling link's target was made";
    if (fifo_reader >= 0) {
      char byte;
      // 0 means end of file: no bytes waiting and no writer left. Bytes would give 1, and a writer
      // still open would give -1.
      EXPECT_EQ(::read(fifo_reader, &byte, 1), 0) << "bytes went into the FIFO";
      ::close(fifo_reader);
      fifo_reader = -1;
    }
    UnlockTable();
    ::unlink("kursy.dat");
    ::rmdir("kursy.dat");
    // The plant is removed just before by unlink, or by rmdir if it is a folder; the call that
    // does not fit fails without effect.
    std::vector<std::string> left = Entries();
    EXPECT_EQ(left, (std::vector<std::string>{"outside"})) << "nothing made beside the table";
  }
}

// An accepted link the table was reached by is checked at every save: pointed elsewhere
// meanwhile, it is refused; left as it was, the save goes to its target's folder.
TEST_F(SaveTest, TheLinkTheTableWasReachedByMustStayTheSame) {
  ASSERT_EQ(::mkdir("data", 0755), 0);
  WriteFileBytes("data/rates.bin", kOld);
  WriteFileBytes("data/other.bin", kOld);
  ASSERT_EQ(::symlink("data/rates.bin", "kursy.dat"), 0);
  ASSERT_EQ(LockTable("kursy.dat").state, TableLock::State::Held);
  EXPECT_TRUE(Exists("data/.rates.bin.lock")) << "the lock file is in the real folder";
  // The first save changes the target's content but not the link, so it must not count as a change
  // of the link.
  EXPECT_EQ(Save(), -1);
  EXPECT_EQ(ReadFileBytes("data/rates.bin"), new_bytes_);
  ASSERT_EQ(::unlink("kursy.dat"), 0);
  // Points to a plain writable file holding the old table, so only the changed link can be the
  // cause of the refusal.
  ASSERT_EQ(::symlink("data/other.bin", "kursy.dat"), 0);
  EXPECT_EQ(Save(), ELOOP);
  EXPECT_EQ(ReadFileBytes("data/other.bin"), kOld);
  UnlockTable();
  EXPECT_FALSE(Exists("data/.rates.bin.lock")) << "the lock file goes with its holder";
}

// The lock file: 0660 whatever the umask, so that only the table's users can open it; one
// that others could open, or a link at its name, is refused, naming it.
TEST_F(SaveTest, LockFileIsOnlyForThoseWhoMayChangeTheTable) {
  WriteFileBytes("kursy.dat", kOld);
  // A plain creation with mode 0660 under this mask would give 0600, so the 0660 below shows the
  // mode being set apart from the umask.
  const mode_t old_mask = ::umask(077);
  const TableLock held = LockTable("kursy.dat");
  ::umask(old_mask);
  ASSERT_EQ(held.state, TableLock::State::Held);
  EXPECT_EQ(Mode(".kursy.dat.lock"), 0660u);
  // flock belongs to the open file description, so a second open conflicts even within the same
  // process. LOCK_NB makes the attempt fail at once instead of waiting.
  const int other = ::open(".kursy.dat.lock", O_RDWR);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "held";
  ::close(other);
  UnlockTable();

  WriteFileBytes(".kursy.dat.lock", "");
  // The last 4 lets others open the file for reading, and that is enough to take a flock on it and
  // keep the table's users out.
  ASSERT_EQ(::chmod(".kursy.dat.lock", 0664), 0);
  TableLock refused = LockTable("kursy.dat");
  EXPECT_EQ(refused.state, TableLock::State::Refused);
  EXPECT_EQ(refused.error, EPERM);
  EXPECT_EQ(refused.subject, ".kursy.dat.lock");
  EXPECT_NE(refused.found.find("mode 0664"), std::string::npos) << refused.found;
  ASSERT_EQ(::unlink(".kursy.dat.lock"), 0);
  // The link leads to the table itself; the refusal must leave the table's bytes alone, as the
  // last check shows.
  ASSERT_EQ(::symlink("kursy.dat", ".kursy.dat.lock"), 0);
  refused = LockTable("kursy.dat");
  EXPECT_EQ(refused.state, TableLock::State::Refused);
  EXPECT_EQ(refused.error, ELOOP);
  EXPECT_EQ(ReadFileBytes("kursy.dat"), kOld);
}

// A table with a second hard link is saved in place, so it is locked itself as well: an
// editor that reaches it by the other name (another folder, another lock file) meets that
// lock. A reader's read lock on it taken before does not keep the editor from its table.
TEST_F(SaveTest, HardLinkedTableIsLockedItself) {
  ASSERT_EQ(::mkdir("a", 0755), 0);
  ASSERT_EQ(::mkdir("b", 0755), 0);
  WriteFileBytes("a/kursy.dat", kOld);
  ASSERT_EQ(::link("a/kursy.dat", "b/kursy.dat"), 0);
  const int reader = ::open("b/kursy.dat", O_RDONLY);
  // The zeroed start and length, counted from SEEK_SET, cover the whole file to its end, however
  // long it grows. Open file description locks also need l_pid to be 0.
  struct flock read_lock {};
  read_lock.l_type = F_RDLCK;
  read_lock.l_whence = SEEK_SET;
  // Such a lock belongs to this open and not to the process, so it can conflict with one taken
  // elsewhere in the same test; a classic F_SETLK lock would not.
  ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &read_lock), 0);
  EXPECT_EQ(LockTable("a/kursy.dat").state, TableLock::State::Held) << "beside a reader's lock";
  ::close(reader);
  UnlockTable();

  ASSERT_EQ(LockTable("a/kursy.dat").state, TableLock::State::Held);
  // Opened for writing because a write lock requires it, and by the other name, whose folder has
  // no lock file of its own.
  const int other = ::open("b/kursy.dat", O_WRONLY);
  struct flock write_lock {};
  write_lock.l_type = F_WRLCK;
  write_lock.l_whence = SEEK_SET;
  // F_OFD_SETLK does not wait, so a held file shows as an error at once. The table stays locked
  // here until TearDown releases it.
  EXPECT_NE(::fcntl(other, F_OFD_SETLK, &write_lock), 0) << "the file itself is held";
  ::close(other);
}

}  // namespace
}  // namespace rb
