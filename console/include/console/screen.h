// The PC text screen as a value: 80 by 25 cells of a code page 852 byte and an attribute
// byte, a window, a cursor and the current attribute. Pure: no I/O. The console procedures
// write into one of these; a terminal backend shows it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rb {

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenLines = 25;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 7;
  bool operator==(const Cell&) const = default;
};

class Screen {
 public:
  Screen();

  // Window in screen coordinates, 1-based, inclusive. Ignored unless
  // 1 <= left <= right <= 80 and 1 <= top <= bottom <= 25; the cursor goes to (1, 1).
  void SetWindow(int left, int top, int right, int bottom);
  // Blanks in the current attribute; cursor to (1, 1).
  void ClearWindow();
  // Window-relative, 1-based; ignored outside the window.
  void MoveCursor(int column, int line);
  void SetBright() { attribute_ |= 0x08; }
  void SetDim() { attribute_ &= static_cast<uint8_t>(~0x08); }
  uint8_t CurrentAttribute() const { return attribute_; }
  void SetCurrentAttribute(uint8_t a) { attribute_ = a; }

  // One byte at the cursor with the console's rules: BEL sounds, CR to column 1, LF one
  // line down (scrolling at the window's bottom), BS one column left but not past the edge;
  // every other byte is shown, then the cursor moves on, wrapping at the right edge.
  void PutChar(uint8_t ch);
  // Blanks first up to width (0: none), then the text.
  void PutText(std::string_view text, int width = 0);
  void NewLine();  // CR LF
  // Blanks first up to width, then every byte of the text as the character it shows: data
  // (a currency name, a rate read from a file) never rings, moves the cursor or goes back.
  void PutGlyphs(std::string_view text, int width = 0);

  // Window-relative cursor, as MoveCursor takes it.
  int CursorColumn() const { return cursor_x_ - left_ + 1; }
  int CursorLine() const { return cursor_y_ - top_ + 1; }
  // Screen cursor, 1-based.
  int ScreenCursorX() const { return cursor_x_; }
  int ScreenCursorY() const { return cursor_y_; }
  int WindowLeft() const { return left_; }
  int WindowTop() const { return top_; }
  int WindowRight() const { return right_; }
  int WindowBottom() const { return bottom_; }

  const Cell& At(int x, int y) const { return cells_[Index(x, y)]; }  // screen coords, 1-based
  Cell& At(int x, int y) { return cells_[Index(x, y)]; }
  // How many times BEL has sounded; a backend beeps when it grows.
  unsigned Bells() const { return bells_; }
  // Whether screen line y (1-based) holds the same characters and attributes as on `other`:
  // a backend redraws only the lines that differ.
  bool SameLine(const Screen& other, int y) const;

  // Screen line y (1-based) as its 80 code page 852 bytes.
  std::string LineBytes(int y) const;
  // The whole screen as 25 lines of 80 bytes, each followed by '\n' (code page 852 bytes).
  std::string TextDump() const;
  // Attributes as two hex digits per cell, 25 lines, each followed by '\n'.
  std::string AttrDump() const;

 private:
  static int Index(int x, int y) { return (y - 1) * kScreenColumns + (x - 1); }
  void LineFeed();
  void ScrollUp();

  std::array<Cell, kScreenColumns * kScreenLines> cells_{};
  int left_ = 1, top_ = 1, right_ = kScreenColumns, bottom_ = kScreenLines;
  int cursor_x_ = 1, cursor_y_ = 1;
  uint8_t attribute_ = 7;
  unsigned bells_ = 0;
};

}  // namespace rb
