/*
 * Gives access to the installed data files, calling NothingInstalled when there are none.
 */
#include "console/data_files.h"

namespace rb {

DataFiles& ActiveDataFiles() {
  DataFiles* files = DataFilesInstaller::Current();
  if (files == nullptr) NothingInstalled("data files");
  return *files;
}

}  // namespace rb
