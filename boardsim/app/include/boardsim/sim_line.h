// The line the simulator listens on: a pseudo-terminal with a symbolic link to it, or a real
// serial device, set to the board's 1200 baud 8N1, raw.
#pragma once

#include <string>

#include "boardsim/sim_loop.h"

namespace rb::sim {

class Line : public LineSource {
 public:
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() override { Close(); }

  // A pseudo-terminal; the writer opens its slave through the symbolic link. A link in the
  // way is replaced only when a simulator that is no longer running left it there. False
  // with a message on standard error.
  bool OpenPty(const std::string& link);
  // A serial device. False with a message on standard error.
  bool OpenDevice(const std::string& device);
  // Removes the link if it still points to this simulator's pseudo-terminal.
  void Close();

  int fd() const override { return fd_; }
  // The device ("/dev/pts/3").
  const std::string& Name() const { return device_; }
  bool Take(short revents, std::vector<uint8_t>& bytes, std::string& failure) override;

 private:
  int fd_ = -1;
  int hold_fd_ = -1;
  std::string device_;
  std::string link_;
};

}  // namespace rb::sim
