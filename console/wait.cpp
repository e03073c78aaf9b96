// The wait in force.
#include "console/wait.h"

namespace rb {

Wait& ActiveWait() {
  Wait* wait = WaitInstaller::Current();
  // NothingInstalled aborts through InternalError, so the null pointer is never dereferenced
  // below.
  if (wait == nullptr) NothingInstalled("wait");
  return *wait;
}

WaitEnd WaitFor(std::span<Watched> watched, std::optional<std::chrono::nanoseconds> deadline) {
  return ActiveWait().For(watched, deadline);
}

}  // namespace rb
