// The reference programs linebench runs as itself (linebench --ideal MODE): what the line,
// the pauses and the terminal alone cost on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linebench {

extern std::string g_self;  // this program, which also plays the ideal sender

// 24 row frames (the reference's refresh; the contents do not matter to the timing).
std::vector<std::vector<uint8_t>> RefreshFrames();
// The reference sender: what the line and the pauses alone cost on this machine, with the
// start of a process and the timer's wake-ups. Each frame goes out in one write, and one
// sleep waits until the frame's ten byte times and its pause are over, counted from that
// write: the least any sender can do. linebench runs itself in this mode:
//   row      one row frame, its 300 ms pause and the command tool's 200 ms (boardcmd 0 1 ...)
//   upload   the frames of the file, each with its 30 ms pause (boardcmd 0 128 FILE)
//   refresh  24 row frames, each with its 300 ms pause (the editor's start-up refresh)
int IdealSender(const std::string& mode, const std::string& device, const std::string& file);
// The ideal echo, for reference: a program on a raw terminal that answers every key at once
// with an update of typical size. Its latency is the machine's and the pty's own.
int IdealEcho();

}  // namespace linebench
