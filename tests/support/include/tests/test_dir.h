// A fresh folder for one test under $TMPDIR (/tmp when it is unset or empty), and its
// removal with everything in it, also where a test took permissions away.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace rb {

// The new folder's path ("<TMPDIR>/<prefix>-XXXXXX"), or "" when it cannot be made.
inline std::string MakeTestDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Removes the folder and all it holds; symbolic links are removed, never followed.
inline void RemoveTestDir(const std::string& dir) {
  if (dir.empty()) return;
  ::nftw(
      dir.c_str(),
      [](const char* p, const struct stat*, int type, FTW*) {
        if (type == FTW_D || type == FTW_DP || type == FTW_DNR) ::chmod(p, 0700);
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(
      dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace rb
