// The active object of a seam (the console, the clock, the line, the wait, the data files
// and the file calls under them, the key wait's watch, the program's run): installed by an
// Installer for as long as it lives, the previous one back when it goes.
// Installers nest; they cannot be copied or moved.
//
//   rb::StreamConsole console;
//   rb::ConsoleInstaller console_in(console);  // until the end of the scope
//
// A seam that is used with nothing installed ends the program at once with a message on
// standard error (NothingInstalled): a program or a test that forgot to install an object
// fails where it uses it, never carries on writing nowhere.
#pragma once

#include <utility>

namespace rb {

// "<program>: internal error: <what>" on standard error, then abort(): a fault of the
// program itself, which no user can mend.
[[noreturn]] void InternalError(const char* what);
// The same for a seam used with nothing installed: "no <seam> installed".
[[noreturn]] void NothingInstalled(const char* seam);

template <typename Seam>
class Installer {
 public:
  explicit Installer(Seam& object)
      : object_(&object), previous_(std::exchange(in_force, &object)) {}
  ~Installer() {
    // Installers nest: the one that goes is the one in force.
    if (in_force != object_) InternalError("installers ended out of order");
    in_force = previous_;
  }
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // The object in force, or nullptr when none is installed.
  static Seam* Current() { return in_force; }

 private:
  inline static Seam* in_force = nullptr;
  Seam* object_;
  Seam* previous_;
};

}  // namespace rb
