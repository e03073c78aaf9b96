// What the core asks of the operating system (console/os.h), on Windows. Error numbers are
// errno values here too: the Windows layer turns its own errors into them.
#include "console/os.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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
  // The C runtime's own words; the programs are single-threaded.
  const char* words = std::strerror(code);
  return words != nullptr && *words != '\0' ? words : "unknown error";
}

std::string OsErrorName(int code) {
  struct Named {
    int code;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EIO, "EIO"},       {ENXIO, "ENXIO"},
      {EBADF, "EBADF"},   {EAGAIN, "EAGAIN"}, {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"},
      {EBUSY, "EBUSY"},   {EEXIST, "EEXIST"}, {ENODEV, "ENODEV"}, {ENOTDIR, "ENOTDIR"},
      {EISDIR, "EISDIR"}, {EINVAL, "EINVAL"}, {EMFILE, "EMFILE"}, {ENOTTY, "ENOTTY"},
      {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"},   {EPIPE, "EPIPE"},   {ETIMEDOUT, "ETIMEDOUT"},
  };
  for (const Named& n : kNames) {
    if (n.code == code) return n.name;
  }
  return {};
}

int OpenForReading(const char* path) {
  // Binary: the bytes as they are in the file, no line-end translation.
  return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

WaitSource ReadSourceOf(int /*fd*/) {
  return {};  // a read waits in ReadFile; on a console Ctrl-C ends it
}

FileAccess AccessOf(const std::string& /*path*/) {
  return {};  // access to a COM port is no matter of owners and modes
}

}  // namespace rb
