// What a seam does when it is used with nothing installed, or its installers end out of
// order: the program stops at once, with a message on standard error.
#include "console/installer.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "console/fd_io.h"
#include "console/process.h"

namespace rb {

void InternalError(const char* what) {
  std::string line = ProgramName().empty() ? std::string("error") : ProgramName();
  line += ": internal error: ";
  line += what;
  line += '\n';
  WriteAllTo(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

void NothingInstalled(const char* seam) {
  const std::string what = std::string("no ") + seam + " installed";
  InternalError(what.c_str());
}

}  // namespace rb
