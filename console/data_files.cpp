#include "console/data_files.h"

#include <cstdio>
#include <cstdlib>

namespace rb {

namespace {

DataFiles* active_files = nullptr;

}  // namespace

DataFiles& ActiveDataFiles() {
  if (active_files == nullptr) {
    std::fputs("rateboard: no data files installed\n", stderr);
    std::abort();
  }
  return *active_files;
}

void SetActiveDataFiles(DataFiles* files) {
  active_files = files;
}

}  // namespace rb
