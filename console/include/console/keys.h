// Key codes as the programs see them: 1..255 an ordinary key's code page 852 character,
// 256 + scan code for an extended key (PC keyboard scan codes).
#pragma once

#include <cstdint>

namespace rb {

using KeyCode = uint16_t;

inline constexpr uint8_t kScanF1 = 59;  // F1..F10 are 59..68
inline constexpr uint8_t kScanF10 = 68;
inline constexpr uint8_t kScanHome = 71;
inline constexpr uint8_t kScanUp = 72;
inline constexpr uint8_t kScanPgUp = 73;
inline constexpr uint8_t kScanLeft = 75;
inline constexpr uint8_t kScanRight = 77;
inline constexpr uint8_t kScanEnd = 79;
inline constexpr uint8_t kScanDown = 80;
inline constexpr uint8_t kScanPgDn = 81;
inline constexpr uint8_t kScanIns = 82;
inline constexpr uint8_t kScanDel = 83;

constexpr KeyCode Extended(uint8_t scan) {
  return static_cast<KeyCode>(256 + scan);
}

inline constexpr KeyCode kKeyBackspace = 8;
inline constexpr KeyCode kKeyTab = 9;
inline constexpr KeyCode kKeyEnter = 13;
inline constexpr KeyCode kKeyEsc = 27;
inline constexpr KeyCode kKeySpace = 32;
inline constexpr KeyCode kKeyF10 = Extended(kScanF10);      // 324
inline constexpr KeyCode kKeyUp = Extended(kScanUp);        // 328
inline constexpr KeyCode kKeyLeft = Extended(kScanLeft);    // 331
inline constexpr KeyCode kKeyRight = Extended(kScanRight);  // 333
inline constexpr KeyCode kKeyDown = Extended(kScanDown);    // 336
inline constexpr KeyCode kKeyDel = Extended(kScanDel);      // 339

// Ctrl-C / Ctrl-Break as it reaches a key source; never handed to a program.
inline constexpr KeyCode kKeyBreak = 0xFFFF;
// A time with no key, in the scripted key sources of tests; never handed to a program.
inline constexpr KeyCode kKeyIdle = 0xFFFE;

}  // namespace rb
