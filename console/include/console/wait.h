// The one wait of the core: over a set of sources (the keyboard, the board's line, an
// upload's input) with a deadline on the active clock, ended at once by the break. A source
// is whatever the platform waits on (a descriptor on Linux, a handle on Windows); only the
// platform's wait looks inside one. The programs install the platform's wait (PollWait of
// platform/posix on Linux); with none installed a wait stops the program.
//
//   Watched sources[] = {{keys, kInput}, {line, kGone}};
//   switch (WaitFor(sources, deadline)) { case WaitEnd::Ready: ... }
//
// The break (Ctrl-C, a hang-up, SIGTERM; console/process.h) is the core's own flag: the
// platform notices it (signal handlers on Linux, a console control handler on Windows) and
// calls RaiseBreak, which sets the flag and wakes the wait in force (Wait::Wake).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "console/installer.h"

namespace rb {

// What the platform waits on. Made by the platform from its own object (FromNative); the
// core only carries it.
class WaitSource {
 public:
  constexpr WaitSource() = default;
  static constexpr WaitSource FromNative(intptr_t native) { return WaitSource(native); }
  constexpr intptr_t Native() const { return native_; }
  constexpr bool Valid() const { return native_ != kNone; }
  friend constexpr bool operator==(WaitSource, WaitSource) = default;

 private:
  static constexpr intptr_t kNone = -1;
  constexpr explicit WaitSource(intptr_t native) : native_(native) {}
  intptr_t native_ = kNone;
};

// What a source shows, as a set of bits: input to read, room to write (a connection that
// has bytes queued for its peer), or the source gone (its end, a hang-up, an error). Gone
// is always reported, also when only input is watched. A platform whose sources cannot
// show room to write never reports kOutput.
using SourceEvents = uint8_t;
inline constexpr SourceEvents kNoEvents = 0;
inline constexpr SourceEvents kInput = 1;
inline constexpr SourceEvents kGone = 2;
inline constexpr SourceEvents kOutput = 4;

struct Watched {
  WaitSource source;  // an invalid source is left out
  SourceEvents want = kInput;
  SourceEvents seen = kNoEvents;  // set by the wait
};

enum class WaitEnd {
  Ready,     // a source showed an event (its `seen`)
  Break,     // the break is pending (PendingBreak() != 0)
  Deadline,  // the deadline passed
  Failed,    // the platform could not wait; what was watched is read as it stands
};

// The platform's wait. A backend is these two functions.
class Wait {
 public:
  virtual ~Wait() = default;
  // Sleeps until a watched source shows an event, the break is pending or `deadline` (a
  // moment of the active clock; empty: none) has passed; never spins. A pending break
  // returns Break at once, before anything is looked at.
  virtual WaitEnd For(std::span<Watched> watched,
                      std::optional<std::chrono::nanoseconds> deadline) = 0;
  // The break was raised: a wait in progress, or the next one, returns at once. Called from
  // a signal handler: only async-signal-safe work.
  virtual void Wake() = 0;
};

using WaitInstaller = Installer<Wait>;
Wait& ActiveWait();

// The wait in force over these sources (see Wait::For).
WaitEnd WaitFor(std::span<Watched> watched, std::optional<std::chrono::nanoseconds> deadline);

}  // namespace rb
