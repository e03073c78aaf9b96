// What the core asks of the operating system (console/os.h), on Windows. Error numbers are
// errno values here too: the Windows layer turns its own errors into them.
#include "console/os.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace rb {

unsigned CodeOffset(const void* address) {
  HMODULE module = nullptr;
  auto offset = reinterpret_cast<uintptr_t>(address);
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module) &&
      module != nullptr) {
    offset -= reinterpret_cast<uintptr_t>(module);
  }
  return static_cast<unsigned>(offset & 0xFFFFFFFFu);
}

std::string OsErrorWords(int code) {
  // The network's errno values (a serial server's line) have no words in the C runtime:
  // these are the words Linux gives them.
  struct Worded {
    int code;
    const char* words;
  };
  static constexpr Worded kNetWords[] = {
      {ECONNREFUSED, "Connection refused"},
      {ECONNRESET, "Connection reset by peer"},
      {ECONNABORTED, "Software caused connection abort"},
      {ETIMEDOUT, "Connection timed out"},
      {EHOSTUNREACH, "No route to host"},
      {ENETUNREACH, "Network is unreachable"},
      {ENETDOWN, "Network is down"},
      {ENETRESET, "Connection reset by network"},
      {EADDRNOTAVAIL, "Cannot assign requested address"},
      {EAFNOSUPPORT, "Address family not supported by protocol"},
      {ENOTCONN, "Transport endpoint is not connected"},
      {ENOBUFS, "No buffer space available"},
      {EINPROGRESS, "Operation now in progress"},
      {EWOULDBLOCK, "Resource temporarily unavailable"},
      {EPROTO, "Protocol error"},
      {ELOOP, "Too many levels of symbolic links"},
  };
  for (const Worded& w : kNetWords) {
    if (w.code == code) return w.words;
  }
  // The C runtime's own words; the programs are single-threaded.
  const char* words = std::strerror(code);
  return words != nullptr && *words != '\0' ? words : "unknown error";
}

std::string OsLockFolderAdvice(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return "no lock folder: unset RATEBOARD_LOCK_DIR (the programs make "
             "%ProgramData%\\rateboard\\locks) or set it to a folder only the board's users may "
             "write";
    case EPERM:
      return "other users may open it, or own or write its folder (or %ProgramData%\\rateboard, "
             "the default folder's own): the lock folder must be only the board users', owned "
             "by this user, Administrators or SYSTEM, as %ProgramData%\\rateboard\\locks "
             "(docs/WINDOWS.md)";
    case EACCES:
      return "this user may not use it: an administrator gives the board users' group the "
             "right to the lock folder (docs/WINDOWS.md)";
    default:
      return {};
  }
}

int OsStatusNumber(int code) {
  // The C runtime's numbers below 100 are Linux's; those from 100 on are its own. 101 stays:
  // it is the programs' own short write (a runtime error of the system's), whatever the C
  // runtime calls EADDRNOTAVAIL.
  struct Numbered {
    int code;
    int linux_code;
  };
  static constexpr Numbered kLinux[] = {
      {EADDRINUSE, 98},      {EAFNOSUPPORT, 97}, {EALREADY, 114},
      {EBADMSG, 74},         {ECANCELED, 125},   {ECONNABORTED, 103},
      {ECONNREFUSED, 111},   {ECONNRESET, 104},  {EDESTADDRREQ, 89},
      {EHOSTUNREACH, 113},   {EIDRM, 43},        {EINPROGRESS, 115},
      {EISCONN, 106},        {ELOOP, 40},        {EMSGSIZE, 90},
      {ENETDOWN, 100},       {ENETRESET, 102},   {ENETUNREACH, 101},
      {ENOBUFS, 105},        {ENODATA, 61},      {ENOLINK, 67},
      {ENOMSG, 42},          {ENOPROTOOPT, 92},  {ENOSR, 63},
      {ENOSTR, 60},          {ENOTCONN, 107},    {ENOTRECOVERABLE, 131},
      {ENOTSOCK, 88},        {ENOTSUP, 95},      {EOPNOTSUPP, 95},
      {EOVERFLOW, 75},       {EOWNERDEAD, 130},  {EPROTO, 71},
      {EPROTONOSUPPORT, 93}, {EPROTOTYPE, 91},   {ETIME, 62},
      {ETIMEDOUT, 110},      {ETXTBSY, 26},      {EWOULDBLOCK, 11},
  };
  for (const Numbered& n : kLinux) {
    if (n.code == code) return n.linux_code;
  }
  return code;
}

std::string OsErrorName(int code) {
  struct Named {
    int code;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {EPERM, "EPERM"},
      {ENOENT, "ENOENT"},
      {EIO, "EIO"},
      {ENXIO, "ENXIO"},
      {EBADF, "EBADF"},
      {EAGAIN, "EAGAIN"},
      {ENOMEM, "ENOMEM"},
      {EACCES, "EACCES"},
      {EBUSY, "EBUSY"},
      {EEXIST, "EEXIST"},
      {ENODEV, "ENODEV"},
      {ENOTDIR, "ENOTDIR"},
      {EISDIR, "EISDIR"},
      {EINVAL, "EINVAL"},
      {EMFILE, "EMFILE"},
      {ENOTTY, "ENOTTY"},
      {ENOSPC, "ENOSPC"},
      {EROFS, "EROFS"},
      {EPIPE, "EPIPE"},
      {ETIMEDOUT, "ETIMEDOUT"},
      {ECONNREFUSED, "ECONNREFUSED"},
      {ECONNRESET, "ECONNRESET"},
      {EHOSTUNREACH, "EHOSTUNREACH"},
      {ENETUNREACH, "ENETUNREACH"},
      {EPROTO, "EPROTO"},
      {EWOULDBLOCK, "EWOULDBLOCK"},
  };
  for (const Named& n : kNames) {
    if (n.code == code) return n.name;
  }
  return {};
}

namespace {

// A path given as UTF-8 (the programs' command line is UTF-8) as UTF-16: the program's code
// page would name another file for a letter it has not ("ł" as "l", by best fit).
std::wstring WideOfUtf8(const char* path) {
  std::wstring wide;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n > 1) {
    wide.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), n);
    wide.pop_back();
  }
  return wide;
}

int ErrnoOfOpenError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    default:
      return EIO;
  }
}

}  // namespace

int OpenForReading(const char* path) {
  const std::wstring wide = WideOfUtf8(path);
  if (wide.empty()) {
    errno = ENOENT;
    return -1;
  }
  // A folder opens too (backup semantics), so that it is named as one.
  HANDLE h = CreateFileW(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoOfOpenError(GetLastError());
    return -1;
  }
  // Only a file on a disk, or a pipe (as a FIFO on Linux): a device name ("COM1", "CON",
  // "NUL") is no file, and reading a COM port would wait for ever on the board's own line.
  const DWORD type = GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info{};
  int refused = 0;
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
    refused = ENODEV;
  } else if (type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
             (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    refused = EISDIR;
  }
  if (refused != 0) {
    CloseHandle(h);
    errno = refused;
    return -1;
  }
  // Binary: the bytes as they are in the file, no line-end translation.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

WaitSource ReadSourceOf(int /*fd*/) {
  return {};  // a read waits in ReadFile; on a console Ctrl-C ends it
}

FileAccess AccessOf(const std::string& /*path*/) {
  return {};  // access to a COM port is no matter of owners and modes
}

}  // namespace rb
