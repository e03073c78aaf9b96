// The field line editor on its own: every key of its table, the first-key rule, the full
// field, Esc, and the painting that never goes past the sixth cell.
#include "editor_env.h"

namespace rb::test {
namespace {

// Drives EditField with scripted keys against an in-memory screen and checks what it returns,
// paints and leaves behind. EditField is given no console, so each test builds a key source, then
// a ScreenConsole reading from it, then a ConsoleInstaller, all before the call. A table covers
// the final outcome of key sequences; a key source that looks at the screen covers the cursor
// between keys; the last test covers the colour attribute.
constexpr uint8_t kX = 25;
constexpr uint8_t kY = 10;
constexpr KeyCode kL = kKeyLeft, kR = kKeyRight, kBs = kKeyBackspace, kDel = kKeyDel,
                  kEnt = kKeyEnter, kEsc = kKeyEsc;

struct FieldCase {
  const char* label;
  std::string start;
  std::vector<KeyCode> keys;  // the last one ends the edit
  std::string result;
  int cursor;  // the cursor column at the end, relative to x (0..6)
};

// Goes through uint8_t so that a byte above 127 stays positive where char is signed: '\xA5' gives
// 165, not -91.
KeyCode K(char c) {
  return static_cast<uint8_t>(c);
}

TEST(EditFieldTest, KeysOfTheFieldEditor) {
  // Labels count positions from 1, the cursor column from 0, so position 1 is cursor 0. A
  // character as the very first key replaces the value; any other key, even an ignored one, ends
  // that rule. That is why the full-field case starts with Left and Right: without them '9' would
  // replace "123456". Esc restores the text but not the cursor: "1.5", Backspace, '7', '7' moves
  // it 3, 2, 3, 4, and it stays at 4, past the restored text.
  const std::vector<FieldCase> cases = {
      {"Enter first gives the start back", "  4.15", {kEnt}, "  4.15", 6},
      {"Esc first gives the start back", "  4.15", {kEsc}, "  4.15", 6},
      {"first character replaces a full field", "123456", {K('7'), kEnt}, "7", 1},
      {"second character appended behind it", "123456", {K('7'), K('8'), kEnt}, "78", 2},
      {"first character replaces a short value", "1.5", {K('2'), kEnt}, "2", 1},
      {"Left six times, then a character: sixth falls off",
       "123456",
       {kL, kL, kL, kL, kL, kL, K('9'), kEnt},
       "912345",
       1},
      {"insertion in the middle pushes out the sixth",
       "123456",
       {kL, kL, kL, K('x'), kEnt},
       "123x45",
       4},
      {"full field at its end ignores characters",
       "123456",
       {kL, kR, K('9'), K('8'), kEnt},
       "123456",
       6},
      {"Left first, then characters are inserted", "1.5", {kL, K('2'), kEnt}, "1.25", 3},
      {"Right first keeps the value, then appends", "1.5", {kR, K('0'), kEnt}, "1.50", 4},
      {"Backspace removes the character before", "1.25", {kBs, kEnt}, "1.2", 3},
      {"Backspace in the middle", "1.25", {kL, kBs, kEnt}, "1.5", 2},
      {"Backspace at position 1 does nothing", "12", {kL, kL, kBs, K('3'), kEnt}, "312", 1},
      {"Del removes the character at the position", "1.25", {kL, kL, kDel, kEnt}, "1.5", 2},
      {"Del after the end does nothing", "12", {kDel, K('3'), kEnt}, "123", 3},
      {"Left at 1 and Right at the end do nothing",
       "12",
       {kL, kL, kL, kR, kR, kR, K('3'), kEnt},
       "123",
       3},
      {"all removed, Enter: empty", "123", {kBs, kBs, kBs, kEnt}, "", 0},
      {"all removed with Del", "123", {kL, kL, kL, kDel, kDel, kDel, kEnt}, "", 0},
      {"typed and removed, Esc puts the start back", "1.5", {kBs, K('7'), K('7'), kEsc}, "1.5", 4},
      {"Esc keeps the edit position", "123456", {kL, kL, kL, kL, K('a'), kEsc}, "123456", 3},
      {"lowercase, blank and code page 852 bytes as typed",
       "",
       {K('a'), K(' '), 0xA5, kEnt},
       "a \xA5",
       3},
      {"start longer than six: six shown", "1234567", {kEnt}, "123456", 6},
      {"start longer than six: Esc gives six", "1234567", {kBs, kEsc}, "123456", 5},
      {"F10, Up, Down and other function keys ignored",
       "1.5",
       {kKeyF10, kKeyUp, kKeyDown, Extended(kScanF1), Extended(kScanHome), K('7'), kEnt},
       "1.57",
       4},
      {"control codes ignored but end the first key",
       "1.5",
       {kKeyTab, 1, 31, K('7'), kEnt},
       "1.57",
       4},
      {"empty start, typing up to six and a seventh ignored",
       "",
       {K('1'), K('2'), K('3'), K('4'), K('5'), K('6'), K('7'), kEnt},
       "123456",
       6},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.label);
    EditorState state;
    ScriptedKeys keys;
    for (KeyCode k : c.keys) keys.Push(k);
    ScreenConsole console(keys, nullptr);
    ConsoleInstaller console_in(console);
    // Sentinels around the field: painting must stay within its six cells.
    console.screen().At(kX - 1, kY).ch = '[';
    console.screen().At(kX + 6, kY).ch = ']';
    std::string result = EditField(state, kX, kY, c.start);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(keys.Remaining(), 0u);
    EXPECT_EQ(state.last_key, c.keys.back());
    // Padding to six makes leftovers of a longer start fail: "7" typed over "123456" must show as
    // "7" and five blanks.
    std::string shown = (c.result + "      ").substr(0, 6);
    // Columns count from 1 and string bytes from 0, so the left sentinel in column kX - 1 is byte
    // kX - 2; eight bytes take in both sentinels.
    EXPECT_EQ(console.screen().LineBytes(kY).substr(kX - 2, 8), "[" + shown + "]");
    // With six characters the cursor may stand on the right sentinel's column, though nothing is
    // painted there.
    EXPECT_EQ(console.screen().ScreenCursorX(), kX + c.cursor);
    EXPECT_EQ(console.screen().ScreenCursorY(), kY);
  }
}

TEST(EditFieldTest, CursorFollowsTheEditPositionWhileEditing) {
  EditorState state;
  std::vector<int> seen;
  class Watch : public KeySource {
   public:
    // Takes the pointer by reference because the console needs its key source first; the address
    // filled in later is then seen here.
    Watch(ScreenConsole*& c, std::vector<int>& s) : console_(c), seen_(s) {}
    KeyCode NextKey() override {
      seen_.push_back(console_->screen().ScreenCursorX() - kX);
      // Enter must stay last: n_ is not checked against the array's length, so the edit has to end
      // with the sixth read.
      static const KeyCode kEys[] = {kKeyLeft, kKeyLeft, '9', kKeyRight, kKeyDel, kKeyEnter};
      return kEys[n_++];
    }
    ScreenConsole*& console_;
    std::vector<int>& seen_;
    size_t n_ = 0;
  };
  ScreenConsole* console = nullptr;
  Watch keys(console, seen);
  ScreenConsole c(keys, nullptr);
  // Must come before EditField, whose first key read goes through this pointer.
  console = &c;
  ConsoleInstaller console_in(c);
  // Two Lefts go to column 2, '9' makes "1.925", Right steps over the '2' and Del takes the '5'.
  EXPECT_EQ(EditField(state, kX, kY, "1.25"), "1.92");
  // Before each key: end (4), after Left (3), Left (2), '9' inserted (3), Right (4), Del (4).
  EXPECT_EQ(seen, (std::vector<int>{4, 3, 2, 3, 4, 4}));
}

TEST(EditFieldTest, WritesInTheAttributeInForce) {
  EditorState state;
  ScriptedKeys keys{'1', kKeyEnter};
  ScreenConsole console(keys, nullptr);
  ConsoleInstaller console_in(console);
  SetCurrentAttribute(7);
  EditField(state, kX, kY, "  4.15");
  // The typed '1' fills one cell only, so this also covers the five blanks painted over the old
  // value.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(console.screen().At(kX + i, kY).attr, 7);
  EXPECT_EQ(CurrentAttribute(), 7);
}

}  // namespace
}  // namespace rb::test
