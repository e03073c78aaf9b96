// The lock files of a serial server port on Windows: byte-range locks (LockFileEx) on a file
// in a folder that only this user, the administrators and the system may write.
//
// The folder is RATEBOARD_LOCK_DIR when set, else %ProgramData%\rateboard\locks, which the
// first program to need it makes with an ACL of its own (not inherited from ProgramData,
// where every user may add folders): full control for SYSTEM, Administrators and the user who
// made it. An office with several Windows users of the board gives their group the right
// (docs/WINDOWS.md). A folder is refused when a group of every user (Everyone, Users,
// Authenticated Users, INTERACTIVE, Guests, Anonymous, NETWORK, Domain Users) may add,
// remove or rename in it or change its ACL, when it belongs to another user (not this one,
// Administrators or SYSTEM), or when it is a link (a reparse point); so is a lock file that
// such a group may open at all.
//
// A byte-range lock on Windows keeps others from reading the bytes it covers, so the locks sit
// past the data: bytes 0..7 hold when the last connection to the server was closed and
// 8..15 the hand-over count (both read and written by the holder only), the line lock is an
// exclusive lock on byte 2^32 and the waiters' mark a shared lock on byte 2^32 + 1; a holder
// sees a waiter when it cannot lock that byte exclusively for a moment. A handle is kept as
// an int, as a socket is (platform/net_socket.h).
#include "platform/server_lock.h"

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/clock.h"
#include "console/process.h"

namespace rb {

namespace {

using namespace std::chrono_literals;

constexpr auto kLockSlice = 2ms;
constexpr auto kHandOverLimit = 500ms;
constexpr uint64_t kClosedAt = 0;
constexpr uint64_t kGeneration = 8;
constexpr uint64_t kLineByte = uint64_t{1} << 32;
constexpr uint64_t kWaitByte = kLineByte + 1;

constexpr const char* kHowToMake =
    "remove it (the programs make %ProgramData%\\rateboard\\locks with an ACL of their own) or "
    "set RATEBOARD_LOCK_DIR to a folder only the board's users may write";

HANDLE Native(int handle) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

std::wstring Wide(const std::string& utf8) {
  std::wstring out;
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (n > 1) {
    out.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), n);
    out.pop_back();
  }
  return out;
}

std::string Utf8(const std::wstring& wide) {
  std::string out;
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n > 1) {
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
  }
  return out;
}

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    default:
      return EIO;
  }
}

// The user this program runs as, as a SID string ("S-1-5-21-...").
std::wstring UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring out;
  if (size > 0) {
    auto* buffer = static_cast<TOKEN_USER*>(std::malloc(size));
    wchar_t* text = nullptr;
    if (buffer != nullptr && GetTokenInformation(token, TokenUser, buffer, size, &size) &&
        ConvertSidToStringSidW(buffer->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
    std::free(buffer);
  }
  CloseHandle(token);
  return out;
}

bool SidIs(PSID sid, const wchar_t* text) {
  PSID other = nullptr;
  if (!ConvertStringSidToSidW(text, &other)) return false;
  const bool same = EqualSid(sid, other) != FALSE;
  LocalFree(other);
  return same;
}

// A group that every user of the machine (or of the domain) is in, or that anyone is.
bool EveryUsersGroup(PSID sid) {
  for (const wchar_t* text : {L"S-1-1-0", L"S-1-5-11", L"S-1-5-32-545", L"S-1-5-32-546", L"S-1-5-4",
                              L"S-1-5-7", L"S-1-5-2", L"S-1-5-1"}) {
    if (SidIs(sid, text)) return true;
  }
  // Domain Users and Domain Guests: S-1-5-21-x-y-z-513 / -514.
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (authority != nullptr && std::memcmp(authority, &nt, sizeof nt) == 0 &&
      *GetSidSubAuthorityCount(sid) == 5 && *GetSidSubAuthority(sid, 0) == 21) {
    const DWORD rid = *GetSidSubAuthority(sid, 4);
    return rid == DOMAIN_GROUP_RID_USERS || rid == DOMAIN_GROUP_RID_GUESTS;
  }
  return false;
}

bool OwnerFits(PSID owner) {
  if (owner == nullptr) return false;
  const std::wstring user = UserSid();
  return SidIs(owner, L"S-1-5-18") || SidIs(owner, L"S-1-5-32-544") ||
         (!user.empty() && SidIs(owner, user.c_str()));
}

// Why a DACL lets every user in with one of the rights of `mask` (empty: it does not).
std::string OpenToEveryone(PACL dacl, ACCESS_MASK mask) {
  if (dacl == nullptr) return "it has no ACL: every user may do anything in it";
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return {};
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for what is made inside
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & mask) != 0 && EveryUsersGroup(sid)) {
      wchar_t* text = nullptr;
      std::string name = "a group of every user";
      if (ConvertSidToStringSidW(sid, &text)) {
        name = Utf8(text);
        LocalFree(text);
      }
      return "its ACL lets every user (" + name + ") in";
    }
  }
  return {};
}

constexpr ACCESS_MASK kFolderWrite = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                     WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK kFileOpen = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                                  WRITE_OWNER | DELETE | GENERIC_READ | GENERIC_WRITE |
                                  GENERIC_ALL | MAXIMUM_ALLOWED;

// What makes a folder unfit, from its ACL and owner; empty when it fits.
std::string FolderUnfit(const std::wstring& path, const std::string& named, int& error) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = ENOTDIR;
    return "lock folder " + named + " is not a folder: " + kHowToMake;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = EPERM;
    return "lock folder " + named + " is a link: " + kHowToMake;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &dacl, nullptr, &sd);
  if (got != ERROR_SUCCESS) {
    error = ErrnoOf(got);
    return "lock folder " + named + ": its ACL cannot be read (error " + std::to_string(got) + ")";
  }
  std::string why;
  if (const std::string open = OpenToEveryone(dacl, kFolderWrite); !open.empty()) {
    error = EPERM;
    why = "lock folder " + named + " may be written by any user (" + open + "): " + kHowToMake;
  } else if (!OwnerFits(owner)) {
    error = EPERM;
    why = "lock folder " + named + " belongs to another user, who could hold or replace its " +
          "lock files: " + kHowToMake;
  } else {
    error = 0;
  }
  LocalFree(sd);
  return why;
}

// A folder made with the lock folder's own ACL (SYSTEM, Administrators and this user).
bool MakeFolder(const std::wstring& path) {
  const std::wstring user = UserSid();
  if (user.empty()) return false;
  const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + L")";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &sa.lpSecurityDescriptor, nullptr)) {
    return false;
  }
  const bool made = CreateDirectoryW(path.c_str(), &sa) || GetLastError() == ERROR_ALREADY_EXISTS;
  LocalFree(sa.lpSecurityDescriptor);
  return made;
}

std::wstring DefaultFolder() {
  wchar_t data[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
  const std::wstring base = n > 0 && n < MAX_PATH ? std::wstring(data, n) : L"C:\\ProgramData";
  return base + L"\\rateboard\\locks";
}

bool LockRange(HANDLE h, uint64_t at, bool exclusive) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(at >> 32);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return LockFileEx(h, flags, 0, 1, 0, &o) != FALSE;
}

void UnlockRange(HANDLE h, uint64_t at) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(at >> 32);
  UnlockFileEx(h, 0, 1, 0, &o);
}

bool ReadAt(HANDLE h, uint64_t at, void* data, DWORD size) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(at);
  DWORD got = 0;
  return ReadFile(h, data, size, &got, &o) && got == size;
}

void WriteAt(HANDLE h, uint64_t at, const void* data, DWORD size) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(at);
  DWORD put = 0;
  (void)WriteFile(h, data, size, &put, &o);
}

}  // namespace

LockFolderState ServerLockFolder() {
  LockFolderState out;
  const wchar_t* set = _wgetenv(L"RATEBOARD_LOCK_DIR");
  const bool from_env = set != nullptr && *set != L'\0';
  const std::wstring path = from_env ? std::wstring(set) : DefaultFolder();
  out.path = Utf8(path);
  const std::string named = from_env ? "RATEBOARD_LOCK_DIR " + out.path : out.path;
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    // The default folder is made here, with its own ACL; a folder set by the user is not.
    if (!(missing && !from_env && MakeFolder(path.substr(0, path.rfind(L'\\'))) &&
          MakeFolder(path))) {
      out.error = missing ? ENOENT : ErrnoOf(error);
      out.problem = missing && from_env
                        ? "no lock folder " + named +
                              ": create it, writable only by the board's users, or unset "
                              "RATEBOARD_LOCK_DIR"
                        : "lock folder " + named + " cannot be made (error " +
                              std::to_string(GetLastError()) + ")";
      return out;
    }
  }
  out.problem = FolderUnfit(path, named, out.error);
  // The default folder's parent, %ProgramData%\rateboard, is checked as well: Windows has no
  // sticky bit, so whoever may delete in the parent (its owner, or every user by its ACL) could
  // rename the lock folder away while a program holds a lock in it, and the next program would
  // make a new one and take no turn with the first.
  if (out.error == 0 && !from_env) {
    const std::wstring parent = path.substr(0, path.rfind(L'\\'));
    out.problem = FolderUnfit(parent, Utf8(parent), out.error);
  }
  return out;
}

std::optional<LockProblem> ServerLock::Open(const std::string& name) {
  const LockFolderState folder = ServerLockFolder();
  const std::string path = folder.path + "\\" + name;
  if (fd_ >= 0 && path == path_) return std::nullopt;
  Close();
  path_ = path;
  if (folder.error != 0)
    return LockProblem{folder.error, path, "lock file " + path + " (" + folder.problem + ")"};
  auto problem = [&](int error, const std::string& cause) {
    return LockProblem{error, path, "lock file " + path + " (" + cause + ")"};
  };
  // A new lock file is SYSTEM's, the administrators' and this user's, and whoever the
  // folder's inheritable ACL lets in (the office's group of board users); a link in its
  // place is opened as itself, and refused.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  const std::wstring user = UserSid();
  const std::wstring sddl = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + L")";
  if (user.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                          sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr)) {
    return problem(EIO, "its ACL cannot be made");
  }
  const HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  LocalFree(sa.lpSecurityDescriptor);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED)
      return problem(EACCES, "this user may not open it, or a folder is in its place");
    return problem(ErrnoOf(error), "error " + std::to_string(error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  std::string why;
  int error = 0;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
    error = ENXIO;
    why = "a device or pipe is in its place";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = ELOOP;
    why = "a link is in its place";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = EISDIR;
    why = "a folder is in its place";
  } else {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &sd) == ERROR_SUCCESS) {
      if (const std::string open = OpenToEveryone(dacl, kFileOpen); !open.empty()) {
        error = EPERM;
        why = "other users may open it: " + open + "; remove it, the next frame makes it again";
      }
      LocalFree(sd);
    }
  }
  if (error != 0) {
    CloseHandle(h);
    return problem(error, why);
  }
  const intptr_t value = reinterpret_cast<intptr_t>(h);
  if (value < 0 || value > INT32_MAX) {
    CloseHandle(h);
    return problem(EMFILE, "its handle is out of range");
  }
  fd_ = static_cast<int>(value);
  return std::nullopt;
}

void ServerLock::Close() {
  if (fd_ >= 0) CloseHandle(Native(fd_));  // the locks go with it
  fd_ = -1;
  held_ = false;
  waiting_ = false;
  yielded_at_generation_.reset();
}

bool ServerLock::Mark(bool waiting) {
  if (waiting_ == waiting) return true;
  if (waiting) {
    // A holder looking for waiters has the byte for a moment: the wait goes on unmarked then,
    // and tries again at its next look.
    if (!LockRange(Native(fd_), kWaitByte, false)) return false;
  } else {
    UnlockRange(Native(fd_), kWaitByte);
  }
  waiting_ = waiting;
  return true;
}

bool ServerLock::Waited() const {
  if (fd_ < 0) return false;
  if (LockRange(Native(fd_), kWaitByte, true)) {
    UnlockRange(Native(fd_), kWaitByte);
    return false;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION;
}

uint64_t ServerLock::Generation() const {
  uint64_t g = 0;
  if (!ReadAt(Native(fd_), kGeneration, &g, sizeof g)) return 0;
  return g;
}

int ServerLock::Take(std::chrono::milliseconds limit) {
  if (fd_ < 0) return EBADF;
  if (held_) return 0;
  Clock& clock = ActiveClock();
  const auto deadline = clock.Now() + limit;
  int result = 0;
  for (;;) {
    if (LockRange(Native(fd_), kLineByte, true)) {
      // Let go for a waiter a moment ago: the waiter goes first, unless it has gone.
      const bool leave_it = yielded_at_generation_ && Generation() == *yielded_at_generation_ &&
                            Waited() && clock.Now() - yielded_at_ < kHandOverLimit;
      if (!leave_it) break;
      UnlockRange(Native(fd_), kLineByte);
    } else if (const DWORD error = GetLastError(); error != ERROR_LOCK_VIOLATION) {
      result = ErrnoOf(error);
      break;
    }
    Mark(true);
    const auto now = clock.Now();
    if (now >= deadline || PendingBreak() != 0) {
      result = EWOULDBLOCK;
      break;
    }
    clock.SleepFor(std::min<std::chrono::nanoseconds>(kLockSlice, deadline - now));
  }
  Mark(false);
  if (result != 0) return result;
  held_ = true;
  yielded_at_generation_.reset();
  const uint64_t next = Generation() + 1;
  WriteAt(Native(fd_), kGeneration, &next, sizeof next);
  return 0;
}

void ServerLock::Release(bool after_waiter) {
  if (!held_) return;
  if (after_waiter) {
    yielded_at_generation_ = Generation();
    yielded_at_ = ActiveClock().Now();
  }
  UnlockRange(Native(fd_), kLineByte);
  held_ = false;
}

void ServerLock::NoteClosed(std::chrono::nanoseconds at) {
  if (fd_ < 0) return;
  const int64_t ns = at.count();
  WriteAt(Native(fd_), kClosedAt, &ns, sizeof ns);
}

std::optional<std::chrono::nanoseconds> ServerLock::LastClosed() const {
  int64_t ns = 0;
  if (fd_ < 0 || !ReadAt(Native(fd_), kClosedAt, &ns, sizeof ns)) return std::nullopt;
  return std::chrono::nanoseconds(ns);
}

}  // namespace rb
