// The console font's Unicode map from the kernel, through the Linux console's ioctls.
#include "platform/console_font.h"

#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "console/process.h"

namespace rb {

namespace {

constexpr unsigned kVirtualConsoleMajor = 4;
constexpr unsigned kLastVirtualConsole = 63;  // minors 64 and up are the serial ttyS*

}  // namespace

// The device number is tested first, then the keyboard ioctl confirms that a console driver
// answers. Minor 0 is left out: it stands for whichever console is in front, not for one of its
// own.
bool ConsoleFontCalls::IsVirtualConsole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  if (major(st.st_rdev) != kVirtualConsoleMajor) return false;
  const unsigned minor_number = minor(st.st_rdev);
  if (minor_number < 1 || minor_number > kLastVirtualConsole) return false;
  char keyboard = 0;
  return ::ioctl(fd, KDGKBTYPE, &keyboard) == 0;
}

std::optional<std::vector<UnicodePair>> ConsoleFontCalls::UnicodeMap(int fd) {
  // The kernel says how many entries there are when the room given is too small.
  std::vector<unipair> entries(512);
  // The map may grow between two calls, so the size is asked for again, but at most four times.
  // With 700 entries the first call fails and reports 700, and the second has room for them.
  for (int attempt = 0; attempt < 4; ++attempt) {
    unimapdesc desc{};
    desc.entry_ct = static_cast<unsigned short>(entries.size());
    desc.entries = entries.data();
    if (::ioctl(fd, GIO_UNIMAP, &desc) == 0) {
      std::vector<UnicodePair> map;
      map.reserve(desc.entry_ct);
      for (size_t i = 0; i < desc.entry_ct && i < entries.size(); ++i) {
        map.push_back({entries[i].unicode, entries[i].fontpos});
      }
      return map;
    }
    // ENOMEM without a larger count would only repeat the same call, so it ends the search like
    // other errors.
    if (errno != ENOMEM || desc.entry_ct <= entries.size()) return std::nullopt;
    entries.resize(desc.entry_ct);
  }
  return std::nullopt;
}

// Character devices are compared by device number, so two paths to one terminal match; other files
// by file system and inode. If either cannot be examined, they count as different.
bool ConsoleFontCalls::SameTerminal(int fd, int other) {
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::fstat(other, &b) != 0) return false;
  if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void ConsoleFontCalls::Write(int fd, std::string_view text) {
  WriteAll(fd, text);
}

LinuxConsoleFont::LinuxConsoleFont() : calls_(&own_calls_), screen_fd_(1), error_fd_(2) {}

// No value means the font could not be learned, which callers must keep apart from a font that
// lacks a character.
std::optional<FontCharacters> LinuxConsoleFont::Characters() {
  if (!calls_->IsVirtualConsole(screen_fd_)) return std::nullopt;
  const std::optional<std::vector<UnicodePair>> map = calls_->UnicodeMap(screen_fd_);
  if (!map) return std::nullopt;
  FontCharacters characters;
  for (const UnicodePair& pair : *map) characters.insert(pair.unicode);
  return characters;
}

void LinuxConsoleFont::Advise(std::string_view text) {
  // On a shared terminal the advice would land in the middle of the screen's own output, so it is
  // written only when standard error leads elsewhere.
  if (calls_->SameTerminal(error_fd_, screen_fd_)) return;
  calls_->Write(error_fd_, text);
}

}  // namespace rb
