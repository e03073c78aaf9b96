// The font of the Linux text console, as the kernel tells it: the Unicode map of the font
// loaded on the virtual console that standard output is (GIO_UNIMAP), and standard error
// for the advice when it is not that console. On any other terminal Characters() says
// nothing.
//
// The kernel is reached through ConsoleFontCalls, so that tests give a map of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "console/screen_font.h"

namespace rb {

// One entry of a console font's Unicode map: a character and the font position that shows it.
struct UnicodePair {
  uint16_t unicode;
  uint16_t font_position;
};

// The kernel's answers about a descriptor.
class ConsoleFontCalls {
 public:
  virtual ~ConsoleFontCalls() = default;
  // Whether fd is a Linux virtual console (a tty of major 4, minor 1..63, that answers as
  // a keyboard).
  virtual bool IsVirtualConsole(int fd);
  // The Unicode map of the font loaded on the console fd; none when the kernel refuses.
  virtual std::optional<std::vector<UnicodePair>> UnicodeMap(int fd);
  // Whether the two descriptors are the same terminal.
  virtual bool SameTerminal(int fd, int other);
  // Writes the whole text to fd, as far as it goes.
  virtual void Write(int fd, std::string_view text);
};

class LinuxConsoleFont : public ScreenFont {
 public:
  // The kernel itself.
  LinuxConsoleFont();
  explicit LinuxConsoleFont(ConsoleFontCalls& calls, int screen_fd = 1, int error_fd = 2)
      : calls_(&calls), screen_fd_(screen_fd), error_fd_(error_fd) {}

  std::optional<FontCharacters> Characters() override;
  // On standard error, unless standard error is the console the editor draws on.
  void Advise(std::string_view text) override;

 private:
  ConsoleFontCalls own_calls_;
  ConsoleFontCalls* calls_;
  int screen_fd_;
  int error_fd_;
};

}  // namespace rb
