// The editor's data files on Windows.
#include "platform/win_files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "console/process.h"

namespace rb {

int ErrnoOfFileError(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return EISDIR;
    default:
      return EIO;
  }
}

namespace {

constexpr wchar_t kLockName[] = L".rateedit.lock";

// A name of the program's code page (ASCII for the two data files) as UTF-16.
std::wstring Wide(const char* name) {
  std::wstring w;
  const int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (n > 0) {
    w.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, name, -1, w.data(), n);
    w.pop_back();
  }
  return w;
}

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Reads up to n bytes, fewer only at the end of the file: the byte count, or -1 with errno.
long long ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    DWORD now = 0;
    if (!ReadFile(HandleOf(fd), p + got, static_cast<DWORD>(n - got), &now, nullptr)) {
      errno = ErrnoOfFileError(GetLastError());
      return -1;
    }
    if (now == 0) break;
    got += now;
  }
  return static_cast<long long>(got);
}

// The full path of a name (ReplaceFileW wants one), or the name itself.
std::wstring FullPath(const std::wstring& name) {
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(name.c_str(), static_cast<DWORD>(path.size()), path.data(), nullptr);
  if (n >= path.size()) {
    path.resize(n + 1);
    n = GetFullPathNameW(name.c_str(), static_cast<DWORD>(path.size()), path.data(), nullptr);
  }
  if (n == 0 || n >= path.size()) return name;
  path.resize(n);
  return path;
}

// The full path of the file a name stands for: the file a symbolic link or another
// reparse point leads to, else the name's own.
std::wstring Target(const std::wstring& relative) {
  const std::wstring name = FullPath(relative);
  // Asked of every file, not only of a reparse point: a link of the file system below (a
  // share's or wine's Unix symlink) shows as a plain file, and a save that replaced it by
  // name would put the table in the link's place and lose the file it leads to.
  if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return name;
  HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return name;
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), 0);
  if (n >= path.size()) {
    path.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), 0);
  }
  CloseHandle(h);
  if (n == 0 || n >= path.size()) return name;
  path.resize(n);
  return path;
}

// The folder part of a path ("" for a bare name) and the name after it.
std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}
std::wstring BaseOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The attributes a save keeps (the rest are the file system's own).
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool ReadOnly(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
         (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

[[noreturn]] void Stop(DWORD error, const std::string& what) {
  RuntimeError(ErrnoOfFileError(error), what);
}

class WinDataFiles : public DataFiles {
 public:
  int OpenReporting(const char* name, int flags) override {
    const bool write = (flags & (O_WRONLY | O_RDWR)) != 0;
    const std::wstring path = Wide(name);
    // The read-only attribute refuses writing whoever asks (Windows does so itself; a
    // file system that maps it to permission bits does not for an administrator).
    if (write && ReadOnly(path)) {
      SetIoResult(EACCES);
      return -1;
    }
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      SetIoResult(ErrnoOfFileError(GetLastError()));
      return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), write ? _O_RDWR : _O_RDONLY);
    if (fd < 0) {
      CloseHandle(h);
      SetIoResult(EMFILE);
      return -1;
    }
    SetIoResult(0);
    return fd;
  }

  size_t ReadOrStop(int fd, void* buf, size_t n, std::string_view name) override {
    const long long got = ReadAll(fd, buf, n);
    if (got < 0) RuntimeError(errno, std::string(name) + ": read");
    return static_cast<size_t>(got);
  }

  ssize_t ReadReporting(int fd, void* buf, size_t n) override {
    return static_cast<ssize_t>(ReadAll(fd, buf, n));
  }

  void CloseOrStop(int fd, std::string_view name) override {
    if (_close(fd) != 0) RuntimeError(errno, std::string(name) + ": close");
  }

  void CloseQuietly(int fd) override { _close(fd); }

  void ReplaceFileWhole(const char* name, const void* data, size_t size) override {
    const std::string shown(name);
    const std::wstring target = Target(Wide(name));
    const DWORD attrs = GetFileAttributesW(target.c_str());
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    if (exists) {
      // A file that may not be written is left as it is: the save fails as a rewrite in
      // place would.
      if (ReadOnly(target)) RuntimeError(EACCES, shown + ": open");
      HANDLE probe = CreateFileW(target.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (probe == INVALID_HANDLE_VALUE) Stop(GetLastError(), shown + ": open");
      CloseHandle(probe);
    }
    const std::wstring temp = FolderOf(target) + L"." + BaseOf(target) + L".rateedit-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++saves_);
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (h == INVALID_HANDLE_VALUE) Stop(GetLastError(), shown + ": create");
    DWORD written = 0;
    const BOOL wrote = WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr);
    DWORD error = wrote ? 0 : GetLastError();
    if (wrote && written != size) error = ERROR_HANDLE_DISK_FULL;
    if (error == 0 && !FlushFileBuffers(h)) error = GetLastError();
    CloseHandle(h);
    if (error != 0) {
      DeleteFileW(temp.c_str());
      if (wrote && written != size) RuntimeError(101, shown + ": write");
      Stop(error, shown + ": write");
    }
    // ReplaceFileW keeps the replaced file's attributes, ACL and creation time.
    const BOOL placed = exists ? ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                               : MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    if (!placed) {
      error = GetLastError();
      DeleteFileW(temp.c_str());
      Stop(error, shown + ": replace");
    }
    // ReplaceFileW keeps them on Windows's own file systems; some shares and emulations
    // give the new file its own: the old attributes are set again.
    if (exists) SetFileAttributesW(target.c_str(), attrs & kKeptAttributes);
  }

  TableLock LockTable(const char* name) override {
    TableLock result;
    // Keyed on where the table really is: a link's target, in its own folder.
    const std::wstring target = Target(Wide(name));
    const DWORD attrs = GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      result.state = TableLock::State::Refused;
      result.error = EISDIR;
      result.subject = name;
      result.found = "a folder";
      return result;
    }
    const std::wstring path = FolderOf(target) + L"." + BaseOf(target) + L".lock";
    // Held open for writing, shared for reading only: another editor's open fails with a
    // sharing violation. The file goes when the holder closes it, also when it is killed.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error != ERROR_SHARING_VIOLATION) {
        result.state = TableLock::State::Unavailable;
        result.error = ErrnoOfFileError(error);
        return result;
      }
      result.state = TableLock::State::Busy;
      ReadHolder(path, result);
      return result;
    }
    // Who holds it, for another editor's message: "<pid> <user> <program>".
    const std::string holder =
        std::to_string(GetCurrentProcessId()) + " " + UserName() + " " + ProgramName();
    DWORD written = 0;
    SetEndOfFile(h);
    WriteFile(h, holder.data(), static_cast<DWORD>(holder.size()), &written, nullptr);
    FlushFileBuffers(h);
    lock_ = h;
    result.state = TableLock::State::Held;
    return result;
  }

  void UnlockTable() override {
    if (lock_ != nullptr) {
      CloseHandle(lock_);
      lock_ = nullptr;
    }
  }

 private:
  static void ReadHolder(const std::wstring& path, TableLock& result) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    char buf[128] = {};
    DWORD got = 0;
    ReadFile(h, buf, sizeof buf - 1, &got, nullptr);
    CloseHandle(h);
    const std::string text(buf, got);
    const size_t first = text.find(' ');
    const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos) return;
    try {
      result.holder = std::stol(text.substr(0, first));
    } catch (...) {
      return;
    }
    result.holder_user = text.substr(first + 1, second - first - 1);
    result.holder_name = text.substr(second + 1);
  }

  // The user this program runs as, for the lock's holder (no spaces: they part the fields).
  static std::string UserName() {
    wchar_t name[256];
    DWORD size = 256;
    if (!GetUserNameW(name, &size) || size == 0) return "?";
    std::string utf8;
    for (DWORD i = 0; i + 1 < size; ++i)
      utf8 += name[i] < 0x80 && name[i] != L' ' ? static_cast<char>(name[i]) : '_';
    return utf8;
  }

  HANDLE lock_ = nullptr;
  unsigned saves_ = 0;
};

}  // namespace

DataFiles& WindowsDataFiles() {
  static WinDataFiles files;
  return files;
}

}  // namespace rb
