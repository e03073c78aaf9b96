// boardagent: a branch's board driven from the chain's broker. RunBoardAgent is the whole
// program after its options are read; the board's line is the board link over the port's
// UART (a tty, a USB adapter or a serial server, by RATEBOARD_COMn), the broker's client
// runs inside the board link's pauses and the agent's own wait.
#pragma once

#include <string>
#include <vector>

namespace rb {

// Exit statuses: 0 after a clean end (SIGTERM, SIGINT), 1 when the agent cannot start,
// 2 after a bad command line.
int BoardAgentMain(const std::vector<std::string>& args);

}  // namespace rb
