// Screen line 1, which the template leaves blank: the progress of the start-up refresh,
// and the notice of a board that cannot be reached (port, device, cause), shown after a
// failed frame and taken away once a frame goes through.
#pragma once

#include <string>
#include <string_view>

#include "boardlink/uart.h"

namespace rb {

// "Wysyłanie kursów na tablicę: wiersz 3 z 20" on line 1, shown at once.
void ShowRefreshProgress(int current, int total);
// After a frame: the notice when it failed, a blank line 1 when it went through after a
// failure.
void ShowLinkState();
// After the screen was cleared: the notice again if the last frame failed.
void RedrawLinkNotice();
// Forgets the notice (program start).
void ClearLinkNotice();

// The notice for a failure, in code page 852, at most 79 characters.
std::string LinkNoticeText(const LinkFailure& failure);
// UTF-8 (a device path, the OS's words) as code page 852 bytes that are safe to show:
// control characters, malformed bytes and characters the code page lacks become "?".
std::string SafeCp852(std::string_view utf8);

}  // namespace rb
