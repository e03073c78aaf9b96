#include "console/version.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rateboard_version.h"

namespace rb {

std::string VersionText(std::string_view program) {
  std::string text(program);
  text += " (rateboard) " RATEBOARD_VERSION;
  constexpr std::string_view commit = RATEBOARD_COMMIT;
  if (!commit.empty()) {
    text += " (git ";
    text += commit;
    text += ")";
  }
  text += "\nCopyright (c) 2026 the rateboard developers. MIT licence: no warranty.\n";
  return text;
}

int WriteStandardOutput(std::string_view program, std::string_view text) {
  size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error == 0) return 0;
  std::string line(program);
  line += ": cannot write standard output: ";
  line += std::strerror(error);
  line += '\n';
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  return (error & 0xFF) != 0 ? (error & 0xFF) : 1;
}

}  // namespace rb
