#include <string>

#include "console/console.h"
#include "editor/editor.h"
#include "editor_state.h"
#include "owed_rows.h"

namespace rb {

namespace {

constexpr size_t kFieldCells = 6;

// The field text from x, then blanks to the sixth cell and never past it.
void Paint(uint8_t x, uint8_t y, const std::string& text) {
  MoveCursor(x, y);
  PutGlyphs(text);
  for (size_t i = text.size(); i < kFieldCells; ++i) PutText(" ");
}

// The next key whole; the board's feed goes on while the field waits for it.
KeyCode ReadFieldKey(EditorState& state) {
  AwaitKeyOrCatchUp(state);
  return ReadKey();
}

}  // namespace

std::string EditField(EditorState& state, uint8_t x, uint8_t y, std::string_view start) {
  const std::string original(start.substr(0, kFieldCells));
  std::string text = original;
  bool first_key = true;
  // The edit position counts from 1; a typed character goes in there.
  size_t pos = text.size() + 1;

  Paint(x, y, text);
  MoveCursor(x + static_cast<int>(text.size()), y);
  KeyCode key;
  do {
    key = ReadFieldKey(state);
    state.last_key = key;
    switch (key) {
      case kKeyLeft:
        if (pos > 1) --pos;
        break;
      case kKeyRight:
        if (pos <= text.size()) ++pos;
        break;
      case kKeyBackspace:
        if (pos > 1) {
          text.erase(pos - 2, 1);
          --pos;
          Paint(x, y, text);
        }
        break;
      case kKeyDel:
        if (pos <= text.size()) {
          text.erase(pos - 1, 1);
          Paint(x, y, text);
        }
        break;
      default:
        if (key >= 32 && key <= 255 && (pos <= kFieldCells || first_key)) {
          if (first_key) {
            // A character as the very first key replaces the whole starting value.
            text.clear();
            pos = 1;
          }
          text.insert(pos - 1, 1, static_cast<char>(key));
          // In a full field the last character falls off.
          if (text.size() > kFieldCells) text.resize(kFieldCells);
          ++pos;
          Paint(x, y, text);
        }
        break;
    }
    MoveCursor(x + static_cast<int>(pos) - 1, y);
    first_key = false;
  } while (key != kKeyEnter && key != kKeyEsc);

  if (key == kKeyEsc) text = original;
  Paint(x, y, text);
  MoveCursor(x + static_cast<int>(pos) - 1, y);
  return text;
}

}  // namespace rb
