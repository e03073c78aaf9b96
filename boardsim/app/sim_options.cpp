/*
 * Turns the command line into Options. ParseOptions walks the arguments once, filling the options
 * as it goes, and tests which of them go together only after the last, so their order does not
 * matter. A returned number is the exit status to end with at once; nullopt means that the
 * simulator may start. Shown prepares names for messages here and in the rest of the program.
 */
#include "boardsim/sim_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "console/text.h"
#include "console/version.h"

namespace rb::sim {

namespace {

// Goes to standard output for --help and to standard error after a mistake. ParseOptions sets no
// defaults, so the ones named here must be kept equal to those Options starts with.
constexpr char kUsage[] =
    "usage: boardsim [--link PATH | --device DEVICE |\n"
    "                 --listen HOST:PORT [--rfc2217] [--idle-limit MS]]\n"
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
    "  --idle-limit MS      with --listen: drop a client silent for MS milliseconds\n"
    "                       (default 5000; 0: never); a second client is turned away\n"
    "  --log                one decoded line per frame on standard output, no full screen\n"
    "  --frames N           end after N frames\n"
    "  --exit-after-idle MS end when no byte has come for MS milliseconds\n"
    "  --resync-ms MS       silence that ends a partial frame (default 20)\n"
    "  --picture FILE       also write the final board picture to FILE (new or regular)\n"
    "  --help               this text; --version: the version\n"
    "On exit the final board picture is printed as plain text.\n"
    "In the full screen, q, Esc or F10 ends the simulator.\n";

// The whole text must be a number from 0 up: "20" is taken, "20ms", "-1" and an empty or missing
// text are not, and out then keeps its value. errno is cleared first because strtol sets it on
// overflow but does not reset it.
bool ParseNumber(const char* text, long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0) return false;
  out = v;
  return true;
}

}  // namespace

// Leaves errno as it found it, so a message can name a file or address first and call
// strerror(errno) after it, as NetLine::Take does.
std::string Shown(const std::string& name) {
  const int saved = errno;
  std::string shown = PrintableUtf8(name);
  errno = saved;
  return shown;
}

std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  bool link_given = false;
  bool idle_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The next argument, or null at the end. Only an option that takes a value steps over it with
    // the extra ++i.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto bad = [&](const char* what) {
      std::fprintf(stderr, "boardsim: %s %s\n%s", Shown(a).c_str(), what, kUsage);
      return 2;
    };
    if (a == "--help" || a == "-h") {
      // Ends at once: arguments after it are not looked at, and the outcome of the writing is the
      // exit status.
      return WriteStandardOutput("boardsim", kUsage);
    } else if (a == "--version") {
      return WriteStandardOutput("boardsim", VersionText("boardsim"));
    } else if (a == "--log") {
      o.log = true;
    } else if (a == "--rfc2217") {
      o.rfc2217 = true;
    } else if (a == "--listen") {
      // An empty value is refused because an empty o.listen means below that the option was not
      // given.
      if (v == nullptr || *v == '\0') return bad("needs HOST:PORT");
      o.listen = v;
      ++i;
    } else if (a == "--link" || a == "--device" || a == "--picture") {
      if (v == nullptr || *v == '\0') return bad("needs a path");
      (a == "--link" ? o.link : a == "--device" ? o.device : o.picture) = v;
      // Kept apart from o.link, which has a default path and so cannot tell whether the option was
      // there.
      link_given = link_given || a == "--link";
      ++i;
    } else if (a == "--frames" || a == "--exit-after-idle" || a == "--resync-ms") {
      long n = 0;
      if (!ParseNumber(v, n)) return bad("needs a number");
      (a == "--frames" ? o.frames : a == "--exit-after-idle" ? o.exit_after_idle : o.resync_ms) = n;
      ++i;
    } else if (a == "--idle-limit") {
      long n = 0;
      if (!ParseNumber(v, n)) return bad("needs a number of milliseconds");
      o.idle_limit = n;
      // A flag is needed because 0 is a limit one may ask for, and a limit is set even without the
      // option.
      idle_given = true;
      ++i;
    } else {
      std::fprintf(stderr, "boardsim: unknown argument: %s\n%s", Shown(a).c_str(), kUsage);
      return 2;
    }
  }
  if (link_given && !o.device.empty()) {
    std::fprintf(stderr, "boardsim: --link and --device exclude each other\n%s", kUsage);
    return 2;
  }
  if (!o.listen.empty() && (link_given || !o.device.empty())) {
    std::fprintf(stderr, "boardsim: --listen excludes --link and --device\n%s", kUsage);
    return 2;
  }
  if (idle_given && o.listen.empty()) {
    std::fprintf(stderr, "boardsim: --idle-limit goes with --listen HOST:PORT\n%s", kUsage);
    return 2;
  }
  if (o.rfc2217 && o.listen.empty()) {
    std::fprintf(stderr, "boardsim: --rfc2217 goes with --listen HOST:PORT\n%s", kUsage);
    return 2;
  }
  return std::nullopt;
}

}  // namespace rb::sim
