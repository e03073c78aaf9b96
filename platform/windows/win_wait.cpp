// The core's wait and the break on Windows.
#include "platform/win_wait.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "console/clock.h"
#include "console/process.h"

namespace rb {

WaitSource WaitSourceOf(void* handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  return WaitSource::FromNative(reinterpret_cast<intptr_t>(handle));
}

WinWait::WinWait() : wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

WinWait::~WinWait() {
  if (wake_ != nullptr) CloseHandle(wake_);
}

void WinWait::Wake() {
  if (wake_ != nullptr) SetEvent(wake_);
}

WaitEnd WinWait::For(std::span<Watched> watched, std::optional<std::chrono::nanoseconds> deadline) {
  for (Watched& w : watched) w.seen = kNoEvents;
  if (PendingBreak() != 0) return WaitEnd::Break;
  if (wake_ == nullptr) return WaitEnd::Failed;
  ResetEvent(wake_);
  if (PendingBreak() != 0) return WaitEnd::Break;  // raised between the look and the reset

  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  size_t index_of[MAXIMUM_WAIT_OBJECTS];
  DWORD count = 0;
  handles[count++] = wake_;
  for (size_t i = 0; i < watched.size() && count < MAXIMUM_WAIT_OBJECTS; ++i) {
    if (!watched[i].source.Valid()) continue;
    index_of[count] = i;
    handles[count++] = reinterpret_cast<HANDLE>(watched[i].source.Native());
  }
  for (;;) {
    DWORD timeout = INFINITE;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - ActiveClock().Now());
      if (left.count() <= 0) return WaitEnd::Deadline;
      // Long waits are cut into pieces; the loop looks at the clock again.
      timeout = static_cast<DWORD>(std::min<int64_t>(left.count(), 60000));
    }
    const DWORD got = WaitForMultipleObjects(count, handles, FALSE, timeout);
    if (got == WAIT_TIMEOUT) continue;
    if (got == WAIT_FAILED) return WaitEnd::Failed;
    const DWORD first = got >= WAIT_ABANDONED_0 && got < WAIT_ABANDONED_0 + count
                            ? got - WAIT_ABANDONED_0
                            : got - WAIT_OBJECT_0;
    if (first >= count) return WaitEnd::Failed;
    if (first == 0 || PendingBreak() != 0) {
      if (PendingBreak() != 0) return WaitEnd::Break;
      ResetEvent(wake_);  // a wake with no break pending (a test): wait on
      continue;
    }
    // Every source that is signalled now, not only the first.
    for (DWORD i = 1; i < count; ++i) {
      if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) {
        Watched& w = watched[index_of[i]];
        w.seen = static_cast<SourceEvents>(w.want & kInput);
      }
    }
    return WaitEnd::Ready;
  }
}

namespace {

HANDLE g_done = nullptr;  // set when the program has put everything back

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      RaiseBreak(255);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process when this returns: the program first gets its chance to
      // end at a safe point, with the line drained.
      RaiseBreak(129);
      if (g_done != nullptr) WaitForSingleObject(g_done, static_cast<DWORD>(kCloseGrace.count()));
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallBreakHandler() {
  if (g_done == nullptr) g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void ProgramDone() {
  if (g_done != nullptr) SetEvent(g_done);
}

}  // namespace rb
