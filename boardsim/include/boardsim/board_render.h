// The full-screen picture of the simulated board as lines of UTF-8 text: large
// seven-segment digits when the terminal has room, one line per row when it has not.
// Pure; board_view.cpp puts these lines on the terminal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "boardsim/board_model.h"

namespace rb::sim {

struct ViewLine {
  enum class Style { Normal, Title, Digits, Label, Message, Status, Problem };
  struct Span {
    int column = 0;  // 0-based, in terminal columns
    std::string text;
    Style style = Style::Normal;
  };
  std::vector<Span> spans;
};

// One digit position drawn as three lines of four columns (three for the segments, one for
// the decimal point), with heavy box-drawing characters.
std::array<std::string, 3> BigDigit(const DigitCell& cell);
// Five positions side by side: three lines of 20 columns.
std::array<std::string, 3> BigGroup(const DigitCells& cells);

// The whole view for a terminal of width x height; never more lines than height, no line
// wider than width. Every character is one terminal column wide.
std::vector<ViewLine> RenderView(const Board& board, int width, int height, int64_t now_ms);

// A line's spans as plain text (for tests and the screenshot in the documentation).
std::string PlainLine(const ViewLine& line);
// Code points in a UTF-8 string: its width on the terminal for the characters used here.
size_t Columns(const std::string& utf8);

}  // namespace rb::sim
