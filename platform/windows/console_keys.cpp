// The Windows console's keys as the programs' key codes.
#include "platform/console_keys.h"

#include <optional>

#include "console/cp852.h"

namespace rb {
namespace {

// Virtual-key codes of the keys that give an extended key code.
constexpr uint16_t kVkPrior = 0x21, kVkNext = 0x22, kVkEnd = 0x23, kVkHome = 0x24;
constexpr uint16_t kVkLeft = 0x25, kVkUp = 0x26, kVkRight = 0x27, kVkDown = 0x28;
constexpr uint16_t kVkInsert = 0x2D, kVkDelete = 0x2E;
constexpr uint16_t kVkF1 = 0x70, kVkF10 = 0x79, kVkF11 = 0x7A, kVkF12 = 0x7B;
constexpr uint16_t kVkCancel = 0x03;  // Ctrl-Break
constexpr uint8_t kScanF11 = 133, kScanF12 = 134;

// The PC scan code of a key that has no character, or 0.
uint8_t ExtendedScanOf(uint16_t vk) {
  switch (vk) {
    case kVkUp:
      return kScanUp;
    case kVkDown:
      return kScanDown;
    case kVkLeft:
      return kScanLeft;
    case kVkRight:
      return kScanRight;
    case kVkHome:
      return kScanHome;
    case kVkEnd:
      return kScanEnd;
    case kVkPrior:
      return kScanPgUp;
    case kVkNext:
      return kScanPgDn;
    case kVkInsert:
      return kScanIns;
    case kVkDelete:
      return kScanDel;
    case kVkF11:
      return kScanF11;
    case kVkF12:
      return kScanF12;
    default:
      break;
  }
  if (vk >= kVkF1 && vk <= kVkF10) return static_cast<uint8_t>(kScanF1 + (vk - kVkF1));
  return 0;
}

// The PC's Alt codes: Alt with a letter gives the letter key's scan code, Alt with a digit
// 120..129 (Alt+1 .. Alt+0); other keys with Alt the extended code 256, which no program acts on.
KeyCode AltKeyOf(char16_t c) {
  static constexpr uint8_t kLetterScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                              49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  if (c >= u'a' && c <= u'z') return Extended(kLetterScan[c - u'a']);
  if (c >= u'A' && c <= u'Z') return Extended(kLetterScan[c - u'A']);
  if (c >= u'1' && c <= u'9') return Extended(static_cast<uint8_t>(120 + (c - u'1')));
  if (c == u'0') return Extended(129);
  return Extended(0);
}

}  // namespace

KeyCode KeyFromConsoleEvent(const ConsoleKeyEvent& event) {
  if (!event.key_down) return 0;
  if (event.virtual_key == kVkCancel) return kKeyBreak;
  if (const uint8_t scan = ExtendedScanOf(event.virtual_key); scan != 0) return Extended(scan);
  const char16_t c = event.character;
  if (c == 0) return 0;                      // Shift, Ctrl, Alt, Caps Lock alone
  if (c >= 0xD800 && c <= 0xDFFF) return 0;  // a character beyond code page 852
  const bool alt = (event.control_keys & (kLeftAltPressed | kRightAltPressed)) != 0;
  const bool ctrl = (event.control_keys & (kLeftCtrlPressed | kRightCtrlPressed)) != 0;
  // AltGr is Right Alt with Left Ctrl: the letters it types (ą, ł, ż) are letters.
  if (alt && !ctrl) return AltKeyOf(c);
  switch (c) {
    case u'\r':
    case u'\n':
      return kKeyEnter;
    case 0x7F:
    case u'\b':
      return kKeyBackspace;
    case 0x03:
      return kKeyBreak;
    default:
      break;
  }
  if (c < 0x20) return c;  // Tab, Esc and the other control keys as themselves
  const std::optional<uint8_t> byte = UnicodeToCp852(c);
  return byte && *byte != 0 ? *byte : 0;
}

}  // namespace rb
