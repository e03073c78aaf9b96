// The simulator's program: the command line, the line it listens on and its loop.
#include "boardsim/sim_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "boardsim/board_model.h"
#include "boardsim/board_render.h"
#include "boardsim/board_view.h"
#include "boardsim/frame_decoder.h"
#include "boardsim/sim_files.h"
#include "boardsim/sim_net.h"
#include "console/text.h"
#include "console/version.h"

namespace rb::sim {

namespace {

// --- Signals --------------------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP only note themselves here and wake the loop through a pipe, so
// the loop ends at once wherever it is waiting; it then gives the terminal back, removes the
// link and prints the picture.
volatile sig_atomic_t g_stop_signal = 0;
int g_wake_write = -1;

void OnStopSignal(int sig) {
  g_stop_signal = sig;
  const int saved = errno;
  if (g_wake_write >= 0) (void)!write(g_wake_write, "", 1);
  errno = saved;
}

class StopSignals {
 public:
  bool Install() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::fprintf(stderr, "boardsim: cannot make a pipe: %s\n", std::strerror(errno));
      return false;
    }
    read_fd_ = fds[0];
    g_wake_write = fds[1];
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // writes of the log and the screen go on; the wait wakes up
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      // A hang-up or Ctrl-C that the starter chose to ignore (nohup, a background job of a
      // script) stays ignored.
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      if (sig != SIGTERM && old.sa_handler == SIG_IGN) continue;
      sigaction(sig, &sa, nullptr);
    }
    // The signals may have been blocked by whoever started the simulator.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // A reader that went away shows as EPIPE on the write, reported there.
    signal(SIGPIPE, SIG_IGN);
    return true;
  }
  int wake_fd() const { return read_fd_; }
  void Drain() const {
    char buffer[64];
    while (read(read_fd_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int read_fd_ = -1;
};

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// --- Options --------------------------------------------------------------------------

// A path or argument in a message: as typed, control characters escaped. errno is kept,
// since the message's cause is read from it in the same call.
std::string Shown(const std::string& name) {
  const int saved = errno;
  std::string shown = PrintableUtf8(name);
  errno = saved;
  return shown;
}

constexpr char Usage[] =
    "usage: boardsim [--link PATH | --device DEVICE | --listen HOST:PORT [--rfc2217]]\n"
    "                [--log] [--frames N]\n"
    "                [--exit-after-idle MS] [--resync-ms MS] [--picture FILE]\n"
    "       boardsim --help | --version\n"
    "  --link PATH          symbolic link to the simulator's pseudo-terminal (default "
    "./board.tty)\n"
    "  --device DEVICE      listen on a real serial port instead (1200 baud 8N1, raw)\n"
    "  --listen HOST:PORT   be a board behind a serial server: a TCP port taking one client\n"
    "                       at a time, its bytes the line's (socket://HOST:PORT)\n"
    "  --rfc2217            with --listen: answer as an RFC 2217 server (rfc2217://HOST:PORT)\n"
    "                       and show the line settings the client asked for\n"
    "  --log                one decoded line per frame on standard output, no full screen\n"
    "  --frames N           end after N frames\n"
    "  --exit-after-idle MS end when no byte has come for MS milliseconds\n"
    "  --resync-ms MS       silence that ends a partial frame (default 20)\n"
    "  --picture FILE       also write the final board picture to FILE (new or regular)\n"
    "  --help               this text; --version: the version\n"
    "On exit the final board picture is printed as plain text.\n"
    "In the full screen, q, Esc or F10 ends the simulator.\n";

struct Options {
  std::string link = "./board.tty";
  std::string device;
  std::string listen;  // HOST:PORT of a TCP port instead of a line
  bool rfc2217 = false;
  bool log = false;
  long frames = 0;           // 0: no limit
  long exit_after_idle = 0;  // ms; 0: never
  long resync_ms = ResyncSilenceMs;
  std::string picture;  // a file for the final picture, besides standard output
};

bool ParseNumber(const char* text, long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0) return false;
  out = v;
  return true;
}

// Empty: go on; otherwise the exit status (--help: 0, a bad command line: 2).
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  bool link_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto bad = [&](const char* what) {
      std::fprintf(stderr, "boardsim: %s %s\n%s", Shown(a).c_str(), what, Usage);
      return 2;
    };
    if (a == "--help" || a == "-h") {
      return WriteStandardOutput("boardsim", Usage);
    } else if (a == "--version") {
      return WriteStandardOutput("boardsim", VersionText("boardsim"));
    } else if (a == "--log") {
      o.log = true;
    } else if (a == "--rfc2217") {
      o.rfc2217 = true;
    } else if (a == "--listen") {
      if (v == nullptr || *v == '\0') return bad("needs HOST:PORT");
      o.listen = v;
      ++i;
    } else if (a == "--link" || a == "--device" || a == "--picture") {
      if (v == nullptr || *v == '\0') return bad("needs a path");
      (a == "--link" ? o.link : a == "--device" ? o.device : o.picture) = v;
      link_given = link_given || a == "--link";
      ++i;
    } else if (a == "--frames" || a == "--exit-after-idle" || a == "--resync-ms") {
      long n = 0;
      if (!ParseNumber(v, n)) return bad("needs a number");
      (a == "--frames" ? o.frames : a == "--exit-after-idle" ? o.exit_after_idle : o.resync_ms) = n;
      ++i;
    } else {
      std::fprintf(stderr, "boardsim: unknown argument: %s\n%s", Shown(a).c_str(), Usage);
      return 2;
    }
  }
  if (link_given && !o.device.empty()) {
    std::fprintf(stderr, "boardsim: --link and --device exclude each other\n%s", Usage);
    return 2;
  }
  if (!o.listen.empty() && (link_given || !o.device.empty())) {
    std::fprintf(stderr, "boardsim: --listen excludes --link and --device\n%s", Usage);
    return 2;
  }
  if (o.rfc2217 && o.listen.empty()) {
    std::fprintf(stderr, "boardsim: --rfc2217 goes with --listen HOST:PORT\n%s", Usage);
    return 2;
  }
  return std::nullopt;
}

void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  cfsetispeed(&t, B1200);
  cfsetospeed(&t, B1200);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

// The line the simulator listens on.
class Line {
 public:
  ~Line() { Close(); }

  // A pseudo-terminal; the writer opens its slave through the symbolic link. A link in the
  // way is replaced only when a simulator that is no longer running left it there.
  bool OpenPty(const std::string& link) {
    if (const std::string why = ClaimLink(link); !why.empty()) {
      std::fprintf(stderr, "boardsim: %s %s\n", Shown(link).c_str(), why.c_str());
      return false;
    }
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
      std::fprintf(stderr, "boardsim: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
      return false;
    }
    const char* name = ptsname(fd_);
    if (name == nullptr) {
      std::fprintf(stderr, "boardsim: cannot name the pseudo-terminal: %s\n", std::strerror(errno));
      return false;
    }
    device_ = name;
    // Holding the slave open keeps the master from seeing the end of the line whenever a
    // writer closes it; a writer that opens it again finds the line as it was.
    hold_fd_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (hold_fd_ < 0) {
      std::fprintf(stderr, "boardsim: cannot open %s: %s\n", Shown(device_).c_str(),
                   std::strerror(errno));
      return false;
    }
    MakeRaw(hold_fd_);
    // Never over anything: a link another program made meanwhile stays as it is.
    if (symlink(device_.c_str(), link.c_str()) != 0) {
      std::fprintf(
          stderr, "boardsim: cannot make the link %s: %s\n", link.c_str(),
          errno == EEXIST ? "something else was put there meanwhile" : std::strerror(errno));
      return false;
    }
    link_ = link;
    return true;
  }

  bool OpenDevice(const std::string& device) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      std::fprintf(stderr, "boardsim: cannot open %s: %s%s\n", Shown(device).c_str(),
                   std::strerror(errno),
                   errno == EACCES ? " (is the user in the dialout group?)" : "");
      return false;
    }
    termios t{};
    if (tcgetattr(fd_, &t) != 0) {
      std::fprintf(stderr, "boardsim: %s is not a serial line: %s\n", Shown(device).c_str(),
                   std::strerror(errno));
      return false;
    }
    MakeRaw(fd_);
    device_ = device;
    return true;
  }

  // Removes the link if it still points to this simulator's pseudo-terminal.
  void Close() {
    if (!link_.empty()) {
      char target[4096];
      const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
      if (n >= 0 && std::string(target, static_cast<size_t>(n)) == device_) unlink(link_.c_str());
      link_.clear();
    }
    if (hold_fd_ >= 0) close(hold_fd_);
    if (fd_ >= 0) close(fd_);
    hold_fd_ = fd_ = -1;
  }

  int fd() const { return fd_; }
  const std::string& device() const { return device_; }

 private:
  int fd_ = -1;
  int hold_fd_ = -1;
  std::string device_;
  std::string link_;
};

// --- Output ---------------------------------------------------------------------------

// Standard output, where the log and the final picture go. A write that fails ends the
// simulator with a message and status 1, except on a terminal that has gone away (EIO),
// where there is nobody left to read it.
class Output {
 public:
  // False once a write has failed.
  bool Put(const std::string& text) {
    if (failed_) return false;
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return true;
    failed_ = true;
    if (errno == EIO && tty_) {
      terminal_gone_ = true;
    } else {
      std::fprintf(stderr, "boardsim: cannot write to standard output: %s\n", std::strerror(errno));
    }
    return false;
  }
  // Nothing more can be written (WHY says why).
  void Lose(const char* why) {
    if (failed_) return;
    failed_ = true;
    std::fprintf(stderr, "boardsim: cannot write to standard output: %s\n", why);
  }
  // A write failed where a reader should have got it.
  bool Lost() const { return failed_ && !terminal_gone_; }
  // Standard output is a terminal (asked at the start: a terminal that hung up says no).
  bool tty() const { return tty_; }

 private:
  const bool tty_ = isatty(STDOUT_FILENO) != 0;
  bool failed_ = false;
  bool terminal_gone_ = false;
};

// The full screen needs the terminal to itself: a simulator started in the background
// would be stopped at its first output.
bool InForeground() {
  const pid_t fg = tcgetpgrp(STDOUT_FILENO);
  return fg < 0 || fg == getpgrp();
}

// --- The loop -------------------------------------------------------------------------

// The simulator at work: bytes from the line into frames onto the board, the board onto the
// screen or into the log, until something ends it.
class Simulator {
 public:
  Simulator(const Options& o, Line& line, NetLine* net, const StopSignals& signals,
            BoardView* view, Output& out)
      : o_(o), line_(line), net_(net), signals_(signals), view_(view), out_(out),
        assembler_(o.resync_ms) {}

  // The exit status: 0 for an ordinary end, 1 when the line went away or the log could not
  // be written.
  int Run() {
    while (!done_ && g_stop_signal == 0) {
      Draw();
      Wait();
    }
    return status_;
  }

  std::string Picture() const { return board_.PictureText(MonotonicMs()); }
  // The line settings the last RFC 2217 client asked for.
  const std::optional<AskedSettings>& LastAsked() const { return last_asked_; }

 private:
  enum Slot { LineSlot, WakeSlot, KeysSlot, OutSlot, Slots };

  void Draw() {
    const int64_t now = MonotonicMs();
    if (view_ == nullptr || (!dirty_ && now - last_draw_ms_ < 100)) return;
    int w = 0, h = 0;
    view_->Size(w, h);
    view_->Draw(RenderView(board_, w, h, now));
    last_draw_ms_ = now;
    dirty_ = false;
  }

  // Until a byte, the end of a partial frame's silence, the idle limit, (with the full
  // screen) the next step of the scrolling text and the clock, a key, a signal, or the
  // terminal going away.
  int WaitMs() const {
    const int64_t now = MonotonicMs();
    int64_t wait_ms = -1;
    auto sooner = [&](int64_t at) {
      const int64_t d = std::max<int64_t>(0, at - now);
      wait_ms = wait_ms < 0 ? d : std::min(wait_ms, d);
    };
    if (auto deadline = assembler_.NextDeadline()) sooner(*deadline);
    if (o_.exit_after_idle > 0) sooner(last_byte_ms_ + o_.exit_after_idle);
    if (view_ != nullptr) sooner(now + std::min<int64_t>(100, board_.ScrollStepMs()));
    return static_cast<int>(std::min<int64_t>(wait_ms, 60000));
  }

  void Wait() {
    pollfd fds[Slots] = {
        {net_ != nullptr ? net_->fd() : line_.fd(), POLLIN, 0},
        {signals_.wake_fd(), POLLIN, 0},
        // The terminal is watched for its hang-up in any case, for keys with the full screen;
        // an input that is not a terminal would be readable all the time and is left out.
        {keys_tty_ ? STDIN_FILENO : -1, static_cast<short>(view_ != nullptr ? POLLIN : 0), 0},
        // Only a hang-up or error is asked of standard output: a log reader that went away.
        {STDOUT_FILENO, 0, 0},
    };
    const int ready = poll(fds, Slots, WaitMs());
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "boardsim: waiting on the line failed: %s\n", std::strerror(errno));
      End(1);
      return;
    }
    const int64_t at = MonotonicMs();
    if (ready > 0 && fds[WakeSlot].revents != 0) signals_.Drain();
    if (ready > 0 && fds[LineSlot].revents != 0) {
      if (net_ != nullptr) {
        TakeNet(at);
      } else {
        TakeLine(fds[LineSlot].revents, at);
      }
    }
    if (!done_) {
      if (auto cut = assembler_.Idle(at)) Handle(*cut);
    }
    if (!done_ && ready > 0) TakeTerminal(fds[KeysSlot].revents, fds[OutSlot].revents);
    if (!done_ && view_ != nullptr) TakeKeys(ready > 0 && (fds[KeysSlot].revents & POLLIN));
    if (o_.exit_after_idle > 0 && at - last_byte_ms_ >= o_.exit_after_idle) End(0);
  }

  void TakeLine(short revents, int64_t at) {
    uint8_t buffer[512];
    const ssize_t n = read(line_.fd(), buffer, sizeof buffer);
    if (n > 0) {
      for (ssize_t i = 0; i < n && !done_; ++i)
        for (const auto& e : assembler_.Feed(buffer[i], at)) Handle(e);
      last_byte_ms_ = at;
      return;
    }
    if (n < 0 && errno == EINTR) return;
    // Ready with nothing to read and no error: a line that hung up without saying so.
    if (n < 0 && errno == EAGAIN && !(revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    // A serial adapter that was pulled out, for example.
    if (view_ != nullptr) view_->Close();
    std::fprintf(stderr, "boardsim: the line %s is gone: %s\n", Shown(line_.device()).c_str(),
                 n == 0                     ? "end of file"
                 : n < 0 && errno != EAGAIN ? std::strerror(errno)
                                            : "hung up");
    End(1);
  }

  // A client that goes ends its connection, not the simulator; the next may come.
  void TakeNet(int64_t at) {
    if (!net_->connected()) {
      if (!net_->Accept()) {
        if (view_ != nullptr) view_->Close();
        std::fprintf(stderr, "boardsim: accepting on %s failed: %s\n", Shown(net_->address()).c_str(),
                     std::strerror(errno));
        End(1);
      }
      return;
    }
    std::vector<uint8_t> data;
    const bool alive = net_->Read(data);
    if (!data.empty() || !alive) {
      if (const std::optional<AskedSettings> asked = net_->TakeNewSettings()) {
        last_asked_ = asked;
        if (o_.log) {
          char stamp[32];
          std::snprintf(stamp, sizeof stamp, "%9.3f ", static_cast<double>(at - start_ms_) / 1000.0);
          if (!out_.Put(stamp + std::string("line        ") + asked->Text() + "\n")) End(1);
        }
      }
    }
    for (size_t i = 0; i < data.size() && !done_; ++i)
      for (const auto& e : assembler_.Feed(data[i], at)) Handle(e);
    if (!data.empty()) last_byte_ms_ = at;
    if (!alive) net_->DropClient();
  }

  // A terminal that hung up (the window closed, tmux killed the session) ends the simulator.
  void TakeTerminal(short keys_revents, short out_revents) {
    constexpr short gone = POLLHUP | POLLERR | POLLNVAL;
    if (keys_revents & gone) {
      End(0);
    } else if (out_revents & gone) {
      if (!out_.tty()) {
        out_.Lose("nobody reads it any more");
        End(1);
      } else {
        End(0);
      }
    }
  }

  void TakeKeys(bool input_ready) {
    // Also after a signal: curses reports a changed terminal size as a key.
    const BoardView::Key k = view_->ReadKeys();
    if (k == BoardView::Key::Quit) End(0);
    if (k == BoardView::Key::Resize) dirty_ = true;
    // Readable, yet curses found no key and nothing is waiting (or the terminal cannot
    // even say): the end of the input.
    int waiting = 0;
    if (k == BoardView::Key::None && input_ready &&
        (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting == 0))
      End(0);
  }

  void Handle(const FrameAssembler::Event& e) {
    std::string text;
    if (e.kind == FrameAssembler::Event::Kind::Complete) {
      Frame f{};
      std::copy(e.bytes.begin(), e.bytes.end(), f.begin());
      text = board_.Apply(DecodeFrame(f), e.at_ms);
      ++complete_frames_;
    } else {
      text = board_.NoteCut(e.bytes, e.at_ms);
    }
    dirty_ = true;
    if (o_.log) {
      char at[32];
      std::snprintf(at, sizeof at, "%9.3f ", static_cast<double>(e.at_ms - start_ms_) / 1000.0);
      if (!out_.Put(at + text + "\n")) End(1);
    }
    if (o_.frames > 0 && complete_frames_ >= o_.frames) End(0);
  }

  void End(int status) {
    if (!done_) status_ = status;
    done_ = true;
  }

  const Options& o_;
  Line& line_;
  NetLine* net_;  // the network port instead of the line, with --listen
  std::optional<AskedSettings> last_asked_;
  const StopSignals& signals_;
  BoardView* view_;
  Output& out_;
  const bool keys_tty_ = isatty(STDIN_FILENO) != 0;
  FrameAssembler assembler_;
  Board board_;
  const int64_t start_ms_ = MonotonicMs();
  int64_t last_byte_ms_ = start_ms_;
  long complete_frames_ = 0;
  bool dirty_ = true;
  bool done_ = false;
  int status_ = 0;
  int64_t last_draw_ms_ = -1;
};

}  // namespace

int RunBoardSim(int argc, char** argv) {
  Options o;
  if (auto status = ParseOptions(argc, argv, o)) return *status;
  if (!o.picture.empty()) {
    if (const std::string why = PictureRefusal(o.picture); !why.empty()) {
      std::fprintf(stderr, "boardsim: --picture %s %s; not replaced\n", Shown(o.picture).c_str(),
                   why.c_str());
      return 1;
    }
  }
  if (!o.log && !InForeground()) {
    std::fprintf(stderr,
                 "boardsim: started in the background, where the full screen cannot be "
                 "shown: start it in a terminal of its own, or with --log and its output "
                 "to a file\n");
    return 1;
  }

  StopSignals signals;
  if (!signals.Install()) return 1;
  Line line;
  NetLine net;
  const bool networked = !o.listen.empty();
  if (networked) {
    if (!net.Listen(o.listen, o.rfc2217)) return 1;
    std::fprintf(stderr, "boardsim: board behind %s on %s\n",
                 o.rfc2217 ? "an RFC 2217 server" : "a raw TCP server", Shown(o.listen).c_str());
  } else if (o.device.empty() ? !line.OpenPty(o.link) : !line.OpenDevice(o.device)) {
    return 1;
  } else if (o.device.empty()) {
    std::fprintf(stderr, "boardsim: board on %s, link %s\n", Shown(line.device()).c_str(),
                 Shown(o.link).c_str());
  } else {
    std::fprintf(stderr, "boardsim: board on %s\n", Shown(line.device()).c_str());
  }

  std::unique_ptr<BoardView> view;
  if (!o.log) {
    view = std::make_unique<BoardView>();
    if (!view->Open()) return 1;
  }
  Output out;
  Simulator sim(o, line, networked ? &net : nullptr, signals, view.get(), out);
  int status = sim.Run();

  if (view) view->Close();
  line.Close();
  net.Close();
  if (sim.LastAsked() && !o.log) {
    std::fprintf(stderr, "boardsim: line settings asked for: %s\n", sim.LastAsked()->Text().c_str());
  }
  const std::string picture = sim.Picture();
  out.Put(picture);
  if (out.Lost()) status = 1;
  if (!o.picture.empty()) {
    if (const std::string why = WritePicture(o.picture, picture); !why.empty()) {
      std::fprintf(stderr, "boardsim: cannot write the picture to %s: %s\n", Shown(o.picture).c_str(),
                   why.c_str());
      return 1;
    }
  }
  return status;
}

}  // namespace rb::sim
