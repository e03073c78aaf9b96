// The terminal's keys as the programs' key codes, without a terminal: function keys are
// found by the terminal library's own names for them.
#include "platform/keymap.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace rb {
namespace {

std::map<std::string, int> FunctionKeysByName() {
  std::map<std::string, int> keys;
  for (int code = 0401; code <= TerminalKeyMax(); ++code) {
    const std::string name = TerminalKeyName(code);
    if (name.rfind("KEY_", 0) == 0) keys.emplace(name, code);
  }
  return keys;
}

TEST(KeyMap, FunctionKeysGiveTheirPcScanCodes) {
  const std::map<std::string, int> codes = FunctionKeysByName();
  struct Case {
    const char* name;
    KeyCode key;
  };
  const std::vector<Case> cases = {
      {"KEY_UP", Extended(72)},
      {"KEY_DOWN", Extended(80)},
      {"KEY_LEFT", Extended(75)},
      {"KEY_RIGHT", Extended(77)},
      {"KEY_HOME", Extended(71)},
      {"KEY_END", Extended(79)},
      {"KEY_PPAGE", Extended(73)},
      {"KEY_NPAGE", Extended(81)},
      {"KEY_IC", Extended(82)},
      {"KEY_DC", Extended(83)},
      {"KEY_F(1)", Extended(59)},
      {"KEY_F(2)", Extended(60)},
      {"KEY_F(9)", Extended(67)},
      {"KEY_F(10)", kKeyF10},
      {"KEY_A1", Extended(71)},
      {"KEY_C1", Extended(79)},
      {"KEY_A3", Extended(73)},
      {"KEY_C3", Extended(81)},
      {"KEY_FIND", Extended(71)},
      {"KEY_SELECT", Extended(79)},
      {"KEY_ENTER", kKeyEnter},
      {"KEY_BACKSPACE", kKeyBackspace},
      // keys the programs have no use for are dropped
      {"KEY_B2", 0},
      {"KEY_MOUSE", 0},
      {"KEY_BTAB", 0},
      {"KEY_F(13)", 0},
      {"KEY_PRINT", 0},
  };
  for (const Case& c : cases) {
    const auto it = codes.find(c.name);
    ASSERT_NE(it, codes.end()) << c.name;
    EXPECT_EQ(KeyFromFunctionKey(it->second), c.key) << c.name;
  }
}

TEST(KeyMap, TypedCharacters) {
  struct Case {
    char32_t c;
    KeyCode key;
  };
  const std::vector<Case> cases = {
      {U'\r', kKeyEnter},
      {U'\n', kKeyEnter},
      {127, kKeyBackspace},
      {8, kKeyBackspace},
      {U'\t', kKeyTab},
      {27, kKeyEsc},
      {3, kKeyBreak},
      {0, 0},
      {1, 1},
      {26, 26},
      {U' ', kKeySpace},
      {U'a', 'a'},
      {U'~', '~'},
      {U'ą', 0xA5},
      {U'Ż', 0xBD},
      {U'ó', 0xA2},
      {U'Ł', 0x9D},
      {U'ß', 0xE1},
      {U'\u00A0', 0xFF},
      {U'€', 0},
      {U'ñ', 0},
      {U'\u2302', 0},
      {U'\u263A', 0},
      {0x1F600, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyFromCharacter(c.c), c.key) << "U+" << std::hex << static_cast<unsigned>(c.c);
  }
}

// Alt with a key reaches the program as Esc and the key: it is an extended key (the PC's
// Alt codes for letters and digits), never an Esc that would cancel an edit.
TEST(KeyMap, AltWithAKeyIsAnExtendedKey) {
  struct Case {
    char32_t c;
    KeyCode key;
  };
  const std::vector<Case> cases = {
      {U'a', Extended(30)},   {U'A', Extended(30)},  {U'q', Extended(16)}, {U'z', Extended(44)},
      {U'm', Extended(50)},   {U'p', Extended(25)},  {U'l', Extended(38)}, {U'1', Extended(120)},
      {U'9', Extended(128)},  {U'0', Extended(129)}, {U'.', Extended(0)},  {U'ą', Extended(0)},
      {U'\x1b', Extended(0)},
  };
  for (const Case& c : cases) {
    const KeyCode key = KeyFromAltCharacter(c.c);
    EXPECT_EQ(key, c.key) << static_cast<unsigned>(c.c);
    EXPECT_GE(key, 256) << "never an ordinary key, Esc included";
  }
}

// Keys typed ahead (a paste while a row goes out) wait in order, thousands of them; one
// past the limit is refused, and the waiting ones are still handed out whole.
TEST(KeyMap, TypedKeysWaitInOrderUpToTheLimit) {
  TypedKeys typed;
  for (size_t i = 0; i < kTypedKeyLimit; ++i) {
    ASSERT_TRUE(typed.Push(static_cast<KeyCode>(1 + i % 300)));
  }
  EXPECT_GE(kTypedKeyLimit, 4096u);
  EXPECT_FALSE(typed.Push(kKeyEnter)) << "past the limit";
  EXPECT_EQ(typed.Size(), kTypedKeyLimit);
  for (size_t i = 0; i < kTypedKeyLimit; ++i) {
    ASSERT_EQ(typed.Pop(), static_cast<KeyCode>(1 + i % 300)) << "key " << i;
  }
  EXPECT_TRUE(typed.Empty());
  EXPECT_TRUE(typed.Push(kKeyEnter)) << "room again";
}

}  // namespace
}  // namespace rb
