// The PC text screen model: window, cursor, current attribute and the console's writing
// rules (wrap at the window's right edge, scroll the window at its bottom).
#include "console/screen.h"

#include <cstring>
#include <type_traits>

namespace rb {

Screen::Screen() = default;

// Edges are 1-based and inclusive. A window that is inverted or off the screen is ignored whole,
// leaving the old window and cursor; a valid one sends the cursor to its top left corner and
// leaves the cells as they are.
void Screen::SetWindow(int left, int top, int right, int bottom) {
  if (left < 1 || left > right || right > kScreenColumns) return;
  if (top < 1 || top > bottom || bottom > kScreenLines) return;
  left_ = left;
  top_ = top;
  right_ = right;
  bottom_ = bottom;
  cursor_x_ = left_;
  cursor_y_ = top_;
}

// The blanks take the current attribute, so the background colour must be set before clearing.
void Screen::ClearWindow() {
  for (int y = top_; y <= bottom_; ++y) {
    for (int x = left_; x <= right_; ++x) At(x, y) = Cell{' ', attribute_};
  }
  cursor_x_ = left_;
  cursor_y_ = top_;
}

// Column and line count from 1 inside the window: with the left edge at 11, column 5 is screen
// column 15. A target outside the window leaves the cursor where it was.
void Screen::MoveCursor(int column, int line) {
  const int x = left_ + column - 1;
  const int y = top_ + line - 1;
  if (column < 1 || line < 1 || x > right_ || y > bottom_) return;
  cursor_x_ = x;
  cursor_y_ = y;
}

void Screen::ScrollUp() {
  // Goes from the top down, as each line takes the one below it; the other way round the bottom
  // line would be copied into all of them. Cells outside the window stay put.
  for (int y = top_; y < bottom_; ++y) {
    for (int x = left_; x <= right_; ++x) At(x, y) = At(x, y + 1);
  }
  for (int x = left_; x <= right_; ++x) At(x, bottom_) = Cell{' ', attribute_};
}

// Keeps the column; only the line changes, or the window scrolls under a cursor that stays on the
// bottom line.
void Screen::LineFeed() {
  if (cursor_y_ < bottom_) {
    ++cursor_y_;
  } else {
    ScrollUp();
  }
}

// Only 7, 8, 10 and 13 act as controls; other codes below 32 are stored as characters. Backspace
// moves the cursor without erasing.
void Screen::PutChar(uint8_t ch) {
  switch (ch) {
    case 7:
      ++bells_;
      return;
    case 13:
      cursor_x_ = left_;
      return;
    case 10:
      LineFeed();
      return;
    case 8:
      if (cursor_x_ > left_) --cursor_x_;
      return;
    default:
      break;
  }
  At(cursor_x_, cursor_y_) = Cell{ch, attribute_};
  if (cursor_x_ < right_) {
    ++cursor_x_;
  } else {
    // The wrap comes right after the last column is filled, not with the next character, so
    // writing the bottom right cell scrolls the window at once.
    cursor_x_ = left_;
    LineFeed();
  }
}

// Right-aligns: "42" with width 5 gets three blanks in front. Longer text is not cut. The size is
// made signed so that a negative width simply adds no blanks.
void Screen::PutText(std::string_view text, int width) {
  for (int i = static_cast<int>(text.size()); i < width; ++i) PutChar(' ');
  for (char c : text) PutChar(static_cast<uint8_t>(c));
}

void Screen::PutGlyphs(std::string_view text, int width) {
  for (int i = static_cast<int>(text.size()); i < width; ++i) PutChar(' ');
  for (char c : text) {
    // Stores the byte directly, so 7, 8, 10 and 13 appear as characters here instead of acting as
    // in PutChar. The wrap rule is the same.
    At(cursor_x_, cursor_y_) = Cell{static_cast<uint8_t>(c), attribute_};
    if (cursor_x_ < right_) {
      ++cursor_x_;
    } else {
      cursor_x_ = left_;
      LineFeed();
    }
  }
}

void Screen::NewLine() {
  PutChar(13);
  PutChar(10);
}

// A cell is its two bytes and nothing else, so a line compares as 160 bytes.
static_assert(std::has_unique_object_representations_v<Cell>);

// Compares the full screen line, attributes included, whatever the window is.
bool Screen::SameLine(const Screen& other, int y) const {
  const size_t first = static_cast<size_t>(Index(1, y));
  return std::memcmp(&cells_[first], &other.cells_[first], kScreenColumns * sizeof(Cell)) == 0;
}

// Gives the raw stored bytes, so a cell holding 10 puts a line feed inside the line; TextDump
// passes it on.
std::string Screen::LineBytes(int y) const {
  std::string line;
  line.reserve(kScreenColumns);
  for (int x = 1; x <= kScreenColumns; ++x) line += static_cast<char>(At(x, y).ch);
  return line;
}

std::string Screen::TextDump() const {
  std::string out;
  out.reserve((kScreenColumns + 1) * kScreenLines);
  for (int y = 1; y <= kScreenLines; ++y) {
    out += LineBytes(y);
    out += '\n';
  }
  return out;
}

// Two hex digits a cell, high half first: attribute 0x1F gives "1F".
std::string Screen::AttrDump() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve((kScreenColumns * 2 + 1) * kScreenLines);
  for (int y = 1; y <= kScreenLines; ++y) {
    for (int x = 1; x <= kScreenColumns; ++x) {
      const uint8_t a = At(x, y).attr;
      out += kHex[a >> 4];
      out += kHex[a & 15];
    }
    out += '\n';
  }
  return out;
}

}  // namespace rb
