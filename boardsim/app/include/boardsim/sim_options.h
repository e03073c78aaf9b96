// The simulator's command line.
#pragma once

#include <optional>
#include <string>

#include "boardsim/frame_decoder.h"

namespace rb::sim {

struct Options {
  std::string link = "./board.tty";
  std::string device;
  std::string listen;  // HOST:PORT of a TCP port instead of a line
  bool rfc2217 = false;
  long idle_limit = 5000;  // ms a --listen client may stay silent; 0: for ever
  bool log = false;
  long frames = 0;           // 0: no limit
  long exit_after_idle = 0;  // ms; 0: never
  long resync_ms = kResyncSilenceMs;
  std::string picture;  // a file for the final picture, besides standard output
};

// A path or argument in a message: as typed, control characters escaped. errno is kept,
// since the message's cause is read from it in the same call.
std::string Shown(const std::string& name);

// Empty: go on; otherwise the exit status (--help, --version: 0 after the text on standard
// output, or the status of a failed write; a bad command line: 2 after a message and the
// usage on standard error).
std::optional<int> ParseOptions(int argc, char** argv, Options& o);

}  // namespace rb::sim
