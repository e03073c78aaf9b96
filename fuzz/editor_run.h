// What the editor needs installed for one input of a target that runs it on real files: a
// program of its own (so that the exit hooks of one input never reach the next), the Linux
// data files over the OS file calls, the recording line, a virtual clock and a screen
// console.
#pragma once

#include "boardlink/line.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/data_files.h"
#include "console/process.h"
#include "editor_state.h"
#include "owed_rows.h"
#include "platform/poll_wait.h"
#include "platform/rates_file.h"

namespace fuzz {

class EditorRun {
 public:
  EditorRun(rb::Line& line, rb::Clock& clock, rb::Console& console)
      : line_in_(line), clock_in_(clock), console_in_(console) {}
  EditorRun(const EditorRun&) = delete;
  EditorRun& operator=(const EditorRun&) = delete;

 private:
  rb::Program program_;
  rb::PollWait wait_;
  rb::WaitInstaller wait_in_{wait_};
  rb::FileCalls files_;
  rb::FileCallsInstaller files_in_{files_};
  rb::DataFilesInstaller data_files_in_{rb::LinuxDataFiles()};
  rb::LineInstaller line_in_;
  rb::ClockInstaller clock_in_;
  rb::ConsoleInstaller console_in_;
};

}  // namespace fuzz
