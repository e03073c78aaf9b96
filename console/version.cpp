/*
 * Builds the version text from build-time constants and writes a text to standard output, turning
 * the outcome into an exit status.
 */
#include "console/version.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/fd_io.h"
#include "rateboard_version.h"

namespace rb {

std::string VersionText(std::string_view program) {
  std::string text(program);
  text += " (rateboard) " RATEBOARD_VERSION;
  constexpr std::string_view kCommit = RATEBOARD_COMMIT;
  if (!kCommit.empty()) {
    text += " (git ";
    text += kCommit;
    text += ")";
  }
  text += "\nCopyright (c) 2026 the rateboard developers. MIT licence: no warranty.\n";
  return text;
}

int WriteStandardOutput(std::string_view program, std::string_view text) {
  int error = WriteAllTo(STDOUT_FILENO, text.data(), text.size());
  if (error == 0) return 0;
  // kNoProgress is the writer's own code, not a system error, so it gets one that strerror can
  // word.
  if (error == kNoProgress) error = EIO;
  std::string line(program);
  line += ": cannot write standard output: ";
  line += std::strerror(error);
  line += '\n';
  // The result is dropped on purpose: if standard error fails too, only the status is left to tell
  // of it.
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  return (error & 0xFF) != 0 ? (error & 0xFF) : 1;
}

}  // namespace rb
