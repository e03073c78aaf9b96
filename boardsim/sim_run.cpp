// The simulator's program: the command line, the line it listens on and its loop.
#include "boardsim/sim_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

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

namespace rb::sim {

namespace {

volatile sig_atomic_t g_stop_signal = 0;
void OnStopSignal(int sig) {
  g_stop_signal = sig;
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr char Usage[] =
    "usage: boardsim [--link PATH | --device DEVICE] [--log] [--frames N]\n"
    "                [--exit-after-idle MS] [--resync-ms MS]\n"
    "  --link PATH          symbolic link to the simulator's pseudo-terminal (default "
    "./board.tty)\n"
    "  --device DEVICE      listen on a real serial port instead (1200 baud 8N1, raw)\n"
    "  --log                one decoded line per frame on standard output, no full screen\n"
    "  --frames N           end after N frames\n"
    "  --exit-after-idle MS end when no byte has come for MS milliseconds\n"
    "  --resync-ms MS       silence that ends a partial frame (default 20)\n"
    "  --picture FILE       also write the final board picture to FILE\n"
    "On exit the final board picture is printed as plain text.\n"
    "In the full screen, q, Esc or F10 ends the simulator.\n";

struct Options {
  std::string link = "./board.tty";
  std::string device;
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
      std::fprintf(stderr, "boardsim: %s %s\n%s", a.c_str(), what, Usage);
      return 2;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    } else if (a == "--log") {
      o.log = true;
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
      std::fprintf(stderr, "boardsim: unknown argument: %s\n%s", a.c_str(), Usage);
      return 2;
    }
  }
  if (link_given && !o.device.empty()) {
    std::fprintf(stderr, "boardsim: --link and --device exclude each other\n%s", Usage);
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

  // A pseudo-terminal; the writer opens its slave through the symbolic link.
  bool OpenPty(const std::string& link) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "boardsim: %s exists and is not a symbolic link; not replaced\n",
                   link.c_str());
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
      std::fprintf(stderr, "boardsim: cannot open %s: %s\n", device_.c_str(), std::strerror(errno));
      return false;
    }
    MakeRaw(hold_fd_);
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
    if (symlink(device_.c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "boardsim: cannot make the link %s: %s\n", link.c_str(),
                   std::strerror(errno));
      return false;
    }
    link_ = link;
    return true;
  }

  bool OpenDevice(const std::string& device) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      std::fprintf(stderr, "boardsim: cannot open %s: %s%s\n", device.c_str(), std::strerror(errno),
                   errno == EACCES ? " (is the user in the dialout group?)" : "");
      return false;
    }
    termios t{};
    if (tcgetattr(fd_, &t) != 0) {
      std::fprintf(stderr, "boardsim: %s is not a serial line: %s\n", device.c_str(),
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

}  // namespace

int RunBoardSim(int argc, char** argv) {
  Options o;
  if (auto status = ParseOptions(argc, argv, o)) return *status;

  // SIGINT, SIGTERM and SIGHUP end the loop; they are let through only while it waits.
  sigset_t stop_set, wait_mask;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGHUP);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Line line;
  if (o.device.empty() ? !line.OpenPty(o.link) : !line.OpenDevice(o.device)) return 1;
  if (o.device.empty()) {
    std::fprintf(stderr, "boardsim: board on %s, link %s\n", line.device().c_str(), o.link.c_str());
  } else {
    std::fprintf(stderr, "boardsim: board on %s\n", line.device().c_str());
  }

  std::unique_ptr<BoardView> view;
  if (!o.log) {
    view = std::make_unique<BoardView>();
    if (!view->Open()) return 1;
  }

  const bool keys_from_terminal = isatty(STDIN_FILENO) != 0;
  int status = 0;
  FrameAssembler assembler(o.resync_ms);
  Board board;
  const int64_t start_ms = MonotonicMs();
  int64_t last_byte_ms = start_ms;
  long complete_frames = 0;
  bool dirty = true;
  bool done = false;
  int64_t last_draw_ms = -1;

  auto handle = [&](const FrameAssembler::Event& e) {
    std::string text;
    if (e.kind == FrameAssembler::Event::Kind::Complete) {
      Frame f{};
      std::copy(e.bytes.begin(), e.bytes.end(), f.begin());
      text = board.Apply(DecodeFrame(f), e.at_ms);
      ++complete_frames;
    } else {
      text = board.NoteCut(e.bytes, e.at_ms);
    }
    dirty = true;
    if (o.log) {
      std::printf("%9.3f %s\n", static_cast<double>(e.at_ms - start_ms) / 1000.0, text.c_str());
      // Nobody reads the log any more (a pipe into head, say): the simulator is done.
      if (std::fflush(stdout) != 0 && errno == EPIPE) done = true;
    }
    if (o.frames > 0 && complete_frames >= o.frames) done = true;
  };

  while (!done && g_stop_signal == 0) {
    const int64_t now = MonotonicMs();
    if (view && (dirty || now - last_draw_ms >= 100)) {
      int w = 0, h = 0;
      view->Size(w, h);
      view->Draw(RenderView(board, w, h, now));
      last_draw_ms = now;
      dirty = false;
    }
    // Wait for a byte, the end of a partial frame's silence, the idle limit, or (with the
    // full screen) the next step of the scrolling text and the clock.
    int64_t wait_ms = -1;
    auto sooner = [&](int64_t at) {
      const int64_t d = std::max<int64_t>(0, at - now);
      wait_ms = wait_ms < 0 ? d : std::min(wait_ms, d);
    };
    if (auto deadline = assembler.NextDeadline()) sooner(*deadline);
    if (o.exit_after_idle > 0) sooner(last_byte_ms + o.exit_after_idle);
    if (view) sooner(now + std::min<int64_t>(100, board.ScrollStepMs()));

    // Keys only from a terminal: a closed or redirected standard input would be readable
    // all the time.
    pollfd fds[2] = {{line.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t nfds = view && keys_from_terminal ? 2 : 1;
    timespec ts{};
    ts.tv_sec = wait_ms / 1000;
    ts.tv_nsec = (wait_ms % 1000) * 1000000;
    const int ready = ppoll(fds, nfds, wait_ms < 0 ? nullptr : &ts, &wait_mask);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "boardsim: waiting on the line failed: %s\n", std::strerror(errno));
      break;
    }
    const int64_t at = MonotonicMs();
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      uint8_t buffer[512];
      const ssize_t n = read(line.fd(), buffer, sizeof buffer);
      if (n > 0) {
        for (ssize_t i = 0; i < n && !done; ++i)
          for (const auto& e : assembler.Feed(buffer[i], at)) handle(e);
        last_byte_ms = at;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A serial adapter that was pulled out, for example.
        if (view) view->Close();
        std::fprintf(stderr, "boardsim: the line %s is gone: %s\n", line.device().c_str(),
                     n == 0 ? "end of file" : std::strerror(errno));
        status = 1;
        break;
      }
    }
    if (!done) {
      if (auto cut = assembler.Idle(at)) handle(*cut);
    }
    if (view) {
      // Also after a signal: curses reports a changed terminal size as a key.
      const BoardView::Key k = view->ReadKeys();
      if (k == BoardView::Key::Quit) break;
      if (k == BoardView::Key::Resize) dirty = true;
    }
    if (o.exit_after_idle > 0 && at - last_byte_ms >= o.exit_after_idle) break;
  }

  if (view) view->Close();
  line.Close();
  const std::string picture = board.PictureText(MonotonicMs());
  std::fputs(picture.c_str(), stdout);
  std::fflush(stdout);
  if (!o.picture.empty()) {
    // Written whole under a temporary name, so a reader never sees half a picture.
    const std::string tmp = o.picture + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    bool written = f != nullptr && std::fputs(picture.c_str(), f) >= 0;
    if (f != nullptr && std::fclose(f) != 0) written = false;
    if (!written || std::rename(tmp.c_str(), o.picture.c_str()) != 0) {
      std::fprintf(stderr, "boardsim: cannot write %s: %s\n", o.picture.c_str(),
                   std::strerror(errno));
      unlink(tmp.c_str());
      return 1;
    }
  }
  return status;
}

}  // namespace rb::sim
