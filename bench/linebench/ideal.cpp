/*
 * Paces row and upload frames down a serial device as fast as the line and its pauses permit, and
 * answers keys on a terminal with a fixed screen update. IdealSender builds its frames from a mode
 * and passes them one by one through a local helper that writes and then sleeps. IdealEcho uses
 * only standard input and output and runs until its input ends or F10 comes.
 */
#include "linebench/ideal.h"

#include "linebench/harness.h"

namespace linebench {

std::string g_self;  // this program, which also plays the ideal sender

std::vector<std::vector<uint8_t>> RefreshFrames() {
  std::vector<std::vector<uint8_t>> frames;
  for (uint8_t r = 0; r < 24; ++r) frames.push_back({r, 15, 15, 17, 2, 3, 15, 15, 20, 5, 6});
  return frames;
}

int IdealSender(const std::string& mode, const std::string& device, const std::string& file) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) Die("open " + device);
  // The clock is read before the write, so time spent in write() counts towards the wait. With a
  // 300 ms pause the deadline is 83.3 + 300 = 383.3 ms after that reading.
  auto frame = [&](const std::vector<uint8_t>& f, double pause_ms) {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    if (write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) Die("write " + device);
    const auto ns = static_cast<long long>((10 * kByteMs + pause_ms) * 1e6);
    at.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    at.tv_nsec += static_cast<long>(ns % 1000000000LL);
    // Both nanosecond parts are below one second, so a single carry is enough.
    if (at.tv_nsec >= 1000000000L) {
      at.tv_nsec -= 1000000000L;
      ++at.tv_sec;
    }
    // The deadline is absolute, so sleeping again after a signal does not lengthen the pause.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  };
  if (mode == "row") {
    frame({0, 15, 15, 17, 2, 3, 15, 15, 20, 5, 6}, kRowPauseMs + kRowCommandWaitMs);
  } else if (mode == "refresh") {
    for (const auto& f : RefreshFrames()) frame(f, kRowPauseMs);
  } else {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    int block = 128;
    // Blocks run from 128 to 254, at most 127 frames or 1016 bytes; a short last block is padded
    // with zeros.
    for (size_t off = 0; off < bytes.size() && block < 255; off += 8, ++block) {
      std::vector<uint8_t> f{static_cast<uint8_t>(block), 130};
      for (size_t k = 0; k < 8; ++k)
        f.push_back(off + k < bytes.size() ? static_cast<uint8_t>(bytes[off + k]) : 0);
      f.push_back(131);
      frame(f, kUploadPauseMs);
    }
    // A zero block follows the data unless all 127 blocks are used; an empty file sends just this
    // frame, as block 128.
    if (block < 255)
      frame({static_cast<uint8_t>(block), 130, 0, 0, 0, 0, 0, 0, 0, 0, 131}, kUploadPauseMs);
  }
  // The last byte left during the last pause, which is longer than a byte time.
  return 0;
}

int IdealEcho() {
  termios t{};
  if (tcgetattr(0, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
  }
  const std::string update =
      "\x1b[9;25H\x1b[37m\x1b[40m      \x1b[9;32H\x1b[30m\x1b[47m      \x1b[m";
  if (write(1, "ready", 5) != 5) return 1;
  char buf[64];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    // The F10 sequence ends in a tilde, so one anywhere in the chunk ends the program without a
    // reply.
    if (std::memchr(buf, '~', static_cast<size_t>(n)) != nullptr) return 0;  // F10
    if (write(1, update.data(), update.size()) < 0) return 1;
  }
}

}  // namespace linebench
