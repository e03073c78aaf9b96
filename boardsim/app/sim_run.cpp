// The simulator's program: the command line, the line it listens on and its loop.
#include "boardsim/sim_run.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "board_view.h"
#include "boardsim/sim_line.h"
#include "boardsim/sim_loop.h"
#include "boardsim/sim_net.h"
#include "boardsim/sim_options.h"
#include "console/clock.h"
#include "console/process.h"
#include "platform/poll_wait.h"
#include "sim_files.h"

namespace rb::sim {

namespace {

// The full screen needs the terminal to itself: a simulator started in the background
// would be stopped at its first output.
bool InForeground() {
  const pid_t fg = tcgetpgrp(STDOUT_FILENO);
  return fg < 0 || fg == getpgrp();
}

// The line the options name, opened (the TCP port with --listen); false after a message on
// standard error.
bool OpenLine(const Options& o, Line& line, NetLine& net) {
  if (!o.listen.empty()) {
    if (!net.Listen(o.listen, o.rfc2217, o.idle_limit)) return false;
    std::fprintf(stderr, "boardsim: board behind %s on %s\n",
                 o.rfc2217 ? "an RFC 2217 server" : "a raw TCP server", Shown(o.listen).c_str());
    return true;
  }
  if (o.device.empty() ? !line.OpenPty(o.link) : !line.OpenDevice(o.device)) return false;
  if (o.device.empty()) {
    std::fprintf(stderr, "boardsim: board on %s, link %s\n", Shown(line.Name()).c_str(),
                 Shown(o.link).c_str());
  } else {
    std::fprintf(stderr, "boardsim: board on %s\n", Shown(line.Name()).c_str());
  }
  return true;
}

// What the options ask for can be done here: the picture's file may be replaced, and the
// full screen has the terminal to itself. False after a message on standard error.
bool MayStart(const Options& o) {
  if (!o.picture.empty()) {
    if (const std::string why = PictureRefusal(o.picture); !why.empty()) {
      std::fprintf(stderr, "boardsim: --picture %s %s; not replaced\n", Shown(o.picture).c_str(),
                   why.c_str());
      return false;
    }
  }
  // The full screen needs a terminal type that can show it; --log needs none.
  if (!o.log) {
    if (const std::string why = BoardView::TerminalRefusal(); !why.empty()) {
      std::fprintf(stderr, "boardsim: %s; the full screen cannot be shown: use --log\n",
                   why.c_str());
      return false;
    }
  }
  if (!o.log && !InForeground()) {
    std::fprintf(stderr,
                 "boardsim: started in the background, where the full screen cannot be "
                 "shown: start it in a terminal of its own, or with --log and its output "
                 "to a file\n");
    return false;
  }
  return true;
}

// The final picture on standard output, and into the --picture file. False when either
// could not be written (after a message on standard error).
bool PutPicture(const Options& o, const std::string& picture, Output& out) {
  out.Put(picture);
  bool ok = !out.Lost();
  if (!o.picture.empty()) {
    if (const std::string why = WritePicture(o.picture, picture); !why.empty()) {
      std::fprintf(stderr, "boardsim: cannot write the picture to %s: %s\n",
                   Shown(o.picture).c_str(), why.c_str());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int RunBoardSim(int argc, char** argv) {
  Options o;
  if (auto status = ParseOptions(argc, argv, o)) return *status;
  if (!MayStart(o)) return 1;

  // SIGINT, SIGTERM and SIGHUP only note themselves and wake the loop through the break
  // pipe, so the loop ends at once wherever it is waiting; it then gives the terminal back,
  // removes the link and prints the picture. A reader that went away shows as EPIPE on the
  // write, reported there.
  InstallBackgroundSignalFlags();
  if (BreakWakeFd() < 0) {
    std::fprintf(stderr, "boardsim: cannot make a pipe for the signals\n");
    return 1;
  }
  Line line;
  NetLine net;
  if (!OpenLine(o, line, net)) return 1;
  LineSource& source = o.listen.empty() ? static_cast<LineSource&>(line) : net;

  std::unique_ptr<BoardView> view;
  if (!o.log) {
    view = std::make_unique<BoardView>();
    if (!view->Open()) return 1;
  }
  Output out(stdout, isatty(STDOUT_FILENO) != 0);
  LoopEnds ends;
  ends.wake_fd = BreakWakeFd();
  ends.keys_fd = isatty(STDIN_FILENO) != 0 ? STDIN_FILENO : -1;
  ends.out_fd = STDOUT_FILENO;
  SystemClock clock;
  Simulator sim(o, clock, source, ends, view.get(), out);
  int status = sim.Run();

  if (view) view->Close();
  line.Close();
  net.Close();
  if (net.LastAsked() && !o.log) {
    std::fprintf(stderr, "boardsim: line settings asked for: %s\n",
                 net.LastAsked()->Text().c_str());
  }
  return PutPicture(o, sim.Picture(), out) ? status : 1;
}

}  // namespace rb::sim
