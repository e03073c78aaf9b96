// The Windows console's key events as the programs' key codes: what ReadConsoleInputW gives
// for each key the editor and the field editor act on, on a Polish keyboard as on others.
#include "platform/console_keys.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace rb {
namespace {

// Virtual-key codes and scan codes as the console reports them.
constexpr uint16_t kVkReturn = 0x0D, kVkBack = 0x08, kVkTab = 0x09, kVkEscape = 0x1B;
constexpr uint16_t kVkSpace = 0x20, kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12;
constexpr uint16_t kVkCapital = 0x14, kVkCancel = 0x03;
constexpr uint16_t kVkLeft = 0x25, kVkUp = 0x26, kVkRight = 0x27, kVkDown = 0x28;
constexpr uint16_t kVkPrior = 0x21, kVkNext = 0x22, kVkEnd = 0x23, kVkHome = 0x24;
constexpr uint16_t kVkInsert = 0x2D, kVkDelete = 0x2E;
constexpr uint16_t kVkF1 = 0x70, kVkF10 = 0x79, kVkF11 = 0x7A, kVkF12 = 0x7B;
constexpr uint32_t kEnhanced = 0x0100;  // ENHANCED_KEY: the grey keys beside the keypad
constexpr uint32_t kShift = 0x0010;

struct Case {
  const char* what;
  ConsoleKeyEvent event;
  KeyCode want;
};

TEST(ConsoleKeysTest, EventsGiveTheKeyCodesOfThePc) {
  const Case cases[] = {
      // The editor's keys.
      {"Up", {true, kVkUp, 0x48, 0, kEnhanced}, kKeyUp},
      {"Down", {true, kVkDown, 0x50, 0, kEnhanced}, kKeyDown},
      {"Left", {true, kVkLeft, 0x4B, 0, kEnhanced}, kKeyLeft},
      {"Right", {true, kVkRight, 0x4D, 0, kEnhanced}, kKeyRight},
      {"keypad Up (Num Lock off)", {true, kVkUp, 0x48, 0, 0}, kKeyUp},
      {"F10", {true, kVkF10, 0x44, 0, 0}, kKeyF10},
      {"F1", {true, kVkF1, 0x3B, 0, 0}, Extended(kScanF1)},
      {"F11", {true, kVkF11, 0x57, 0, 0}, Extended(133)},
      {"F12", {true, kVkF12, 0x58, 0, 0}, Extended(134)},
      {"Enter", {true, kVkReturn, 0x1C, u'\r', 0}, kKeyEnter},
      {"keypad Enter", {true, kVkReturn, 0x1C, u'\r', kEnhanced}, kKeyEnter},
      {"Space", {true, kVkSpace, 0x39, u' ', 0}, kKeySpace},
      // The field editor's keys.
      {"Backspace", {true, kVkBack, 0x0E, u'\b', 0}, kKeyBackspace},
      {"Esc", {true, kVkEscape, 0x01, 0x1B, 0}, kKeyEsc},
      {"Tab", {true, kVkTab, 0x0F, u'\t', 0}, kKeyTab},
      {"Delete", {true, kVkDelete, 0x53, 0, kEnhanced}, kKeyDel},
      {"Insert", {true, kVkInsert, 0x52, 0, kEnhanced}, Extended(kScanIns)},
      {"Home", {true, kVkHome, 0x47, 0, kEnhanced}, Extended(kScanHome)},
      {"End", {true, kVkEnd, 0x4F, 0, kEnhanced}, Extended(kScanEnd)},
      {"PgUp", {true, kVkPrior, 0x49, 0, kEnhanced}, Extended(kScanPgUp)},
      {"PgDn", {true, kVkNext, 0x51, 0, kEnhanced}, Extended(kScanPgDn)},
      {"digit", {true, '4', 0x05, u'4', 0}, '4'},
      {"point", {true, 0xBE, 0x34, u'.', 0}, '.'},
      {"comma", {true, 0xBC, 0x33, u',', 0}, ','},
      {"minus", {true, 0xBD, 0x0C, u'-', 0}, '-'},
      {"capital letter", {true, 'A', 0x1E, u'A', kShift}, 'A'},
      // Polish letters: AltGr is Right Alt with Left Ctrl, and types letters.
      {"AltGr+a", {true, 'A', 0x1E, u'ą', kRightAltPressed | kLeftCtrlPressed}, 0xA5},
      {"AltGr+Shift+l",
       {true, 'L', 0x26, u'Ł', kRightAltPressed | kLeftCtrlPressed | kShift},
       0x9D},
      {"ż from a Polish layout", {true, 0xDB, 0x1A, u'ż', 0}, 0xBE},
      {"box character", {true, 0, 0, u'═', 0}, 0xCD},
      // Alt with a key is an extended key, never the letter or an Esc.
      {"Alt+A", {true, 'A', 0x1E, u'a', kLeftAltPressed}, Extended(30)},
      {"Alt+Z", {true, 'Z', 0x2C, u'z', kLeftAltPressed}, Extended(44)},
      {"Alt+1", {true, '1', 0x02, u'1', kLeftAltPressed}, Extended(120)},
      {"Alt+0", {true, '0', 0x0B, u'0', kLeftAltPressed}, Extended(129)},
      {"Alt+point", {true, 0xBE, 0x34, u'.', kLeftAltPressed}, Extended(0)},
      // The break.
      {"Ctrl-C", {true, 'C', 0x2E, 0x03, kLeftCtrlPressed}, kKeyBreak},
      {"Ctrl-Break", {true, kVkCancel, 0x46, 0x03, kLeftCtrlPressed | kEnhanced}, kKeyBreak},
      // Nothing to act on.
      {"key let go", {false, kVkReturn, 0x1C, u'\r', 0}, 0},
      {"F10 let go", {false, kVkF10, 0x44, 0, 0}, 0},
      {"Shift alone", {true, kVkShift, 0x2A, 0, kShift}, 0},
      {"Ctrl alone", {true, kVkControl, 0x1D, 0, kLeftCtrlPressed}, 0},
      {"Alt alone", {true, kVkMenu, 0x38, 0, kLeftAltPressed}, 0},
      {"Caps Lock", {true, kVkCapital, 0x3A, 0, 0}, 0},
      {"euro sign (not in code page 852)",
       {true, 'E', 0x12, u'€', kRightAltPressed | kLeftCtrlPressed},
       0},
      {"half of a surrogate pair", {true, 0, 0, static_cast<char16_t>(0xD83D), 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyFromConsoleEvent(c.event), c.want) << c.what;
  }
}

// Ctrl with a letter other than C types the control character, as on the PC.
TEST(ConsoleKeysTest, CtrlLettersAreControlCharacters) {
  EXPECT_EQ(KeyFromConsoleEvent({true, 'H', 0x23, 0x08, kLeftCtrlPressed}), kKeyBackspace);
  EXPECT_EQ(KeyFromConsoleEvent({true, 'M', 0x32, u'\r', kLeftCtrlPressed}), kKeyEnter);
  EXPECT_EQ(KeyFromConsoleEvent({true, 'A', 0x1E, 0x01, kRightCtrlPressed}), 1);
}

}  // namespace
}  // namespace rb
