// The boardsim program: its command line, the line it listens on (a pseudo-terminal with a
// symbolic link to it, or a real serial device) and its loop.
#pragma once

namespace rb::sim {

// Exit statuses: 0 after a normal end (a key, a signal, --frames, --exit-after-idle),
// 1 when the line could not be set up, 2 for a bad command line.
int RunBoardSim(int argc, char** argv);

}  // namespace rb::sim
