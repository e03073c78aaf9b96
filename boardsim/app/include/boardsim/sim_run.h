// The boardsim program: its command line, the line it listens on (a pseudo-terminal with a
// symbolic link to it, or a real serial device) and its loop.
#pragma once

namespace rb::sim {

// Exit statuses: 0 after a normal end (a key, a signal, the terminal gone, --frames,
// --exit-after-idle), 1 when the line or the full screen could not be set up, the line went
// away, or the log or the picture could not be written; 2 for a bad command line.
int RunBoardSim(int argc, char** argv);

}  // namespace rb::sim
