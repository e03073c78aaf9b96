// Drawing the simulated board into lines of text.
#include "boardsim/board_render.h"

#include <algorithm>
#include <cstdio>

#include "console/cp852.h"

namespace rb::sim {

namespace {

// Segment bits: a top, b top right, c bottom right, d bottom, e bottom left, f top left,
// g middle.
enum : uint8_t { SegA = 1, SegB = 2, SegC = 4, SegD = 8, SegE = 16, SegF = 32, SegG = 64 };
constexpr std::array<uint8_t, 10> kDigitSegments{
    SegA | SegB | SegC | SegD | SegE | SegF,         // 0
    SegB | SegC,                                     // 1
    SegA | SegB | SegD | SegE | SegG,                // 2
    SegA | SegB | SegC | SegD | SegG,                // 3
    SegB | SegC | SegF | SegG,                       // 4
    SegA | SegC | SegD | SegF | SegG,                // 5
    SegA | SegC | SegD | SegE | SegF | SegG,         // 6
    SegA | SegB | SegC,                              // 7
    SegA | SegB | SegC | SegD | SegE | SegF | SegG,  // 8
    SegA | SegB | SegC | SegD | SegF | SegG,         // 9
};
// A code the link never sends shows as an "E".
constexpr uint8_t kUnknownSegments = SegA | SegD | SegE | SegF | SegG;

// Heavy box-drawing junctions by their arms: up 1, down 2, left 4, right 8.
constexpr std::array<const char*, 16> kJunction{
    " ", "╹", "╻", "┃", "╸", "┛", "┓", "┫", "╺", "┗", "┏", "┣", "━", "┻", "┳", "╋",
};

const char* Junction(bool up, bool down, bool left, bool right) {
  return kJunction[(up ? 1 : 0) | (down ? 2 : 0) | (left ? 4 : 0) | (right ? 8 : 0)];
}

uint8_t SegmentsOf(const DigitCell& cell) {
  switch (cell.glyph) {
    case DigitCell::Glyph::Digit:
      return kDigitSegments[cell.digit % 10];
    case DigitCell::Glyph::Minus:
      return SegG;
    case DigitCell::Glyph::Blank:
      return 0;
    case DigitCell::Glyph::Unknown:
      return kUnknownSegments;
  }
  return 0;
}

bool Lit(const DigitCells& cells) {
  return std::any_of(cells.begin(), cells.end(), [](const DigitCell& c) {
    return c.point || c.glyph != DigitCell::Glyph::Blank;
  });
}

std::string Pad(std::string s, size_t width) {
  const size_t n = Columns(s);
  if (n < width) s += std::string(width - n, ' ');
  return s;
}

std::string PadLeft(const std::string& s, size_t width) {
  const size_t n = Columns(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

// The first `width` columns of a UTF-8 string.
std::string Cut(const std::string& s, size_t width) {
  size_t cols = 0, i = 0;
  while (i < s.size() && cols < width) {
    DecodeUtf8(s, i);
    ++cols;
  }
  return s.substr(0, i);
}

struct RowLayout {
  int lines = 1;  // terminal lines per board row
  int width = 0;  // columns per board row
  bool big = false;
  bool long_tag = false;
};

constexpr int kLabelWidth = 3;  // "24 "
constexpr int kBigGroupWidth = 20;
constexpr int kCompactGroupWidth = 10;
constexpr int kGroupGap = 2;
constexpr char kLongTag[] = " BRAK SPRZEDAŻY";
constexpr char kShortTag[] = " BRAK";

int TagWidth(bool long_tag) {
  return long_tag ? 15 : 5;
}

// How the rows go onto the terminal: the form of a row, and in how many columns.
struct Layout {
  RowLayout row;
  int columns = 1;
  int rows = 0;     // board rows shown
  int per_col = 0;  // board rows in each column
  int group_width = kCompactGroupWidth;
};

// The largest digits that fit `area` lines of `width` columns. Rows to show: the editor's 24
// (and any row above them that was addressed) in one line each; with large digits, the rows
// up to the last one with anything lit (at least 12).
Layout ChooseLayout(const Board& board, int width, int area) {
  const int all_rows = board.ShownRowCount();
  int last_lit = 0;
  for (int r = 1; r <= all_rows; ++r)
    if (Lit(board.ShownBuy(r)) || Lit(board.ShownSell(r))) last_lit = r;
  const int big_rows = std::max(12, last_lit);

  const std::array<RowLayout, 3> layouts{{
      {3, kLabelWidth + kBigGroupWidth + kGroupGap + kBigGroupWidth + TagWidth(true), true, true},
      {3, kLabelWidth + kBigGroupWidth + kGroupGap + kBigGroupWidth + TagWidth(false), true, false},
      {1, kLabelWidth + kCompactGroupWidth + kGroupGap + kCompactGroupWidth + TagWidth(true), false,
       true},
  }};
  Layout chosen;
  chosen.row = layouts[2];
  chosen.rows = all_rows;
  bool fitted = false;
  for (const RowLayout& l : layouts) {
    // The fewest columns of rows that fit the height, if the width has room for them.
    const int n = l.big ? big_rows : all_rows;
    const int max_cols = (width + kGroupGap) / (l.width + kGroupGap);
    const int per_col_max = std::max(0, area) / l.lines;
    if (max_cols < 1 || per_col_max < 1) continue;
    const int cols = (n + per_col_max - 1) / per_col_max;
    if (cols <= max_cols) {
      chosen.row = l;
      chosen.columns = std::max(1, cols);
      chosen.rows = n;
      fitted = true;
      break;
    }
  }
  if (!fitted) {
    // Too small even for one line a row: as many compact rows as fit, short tag.
    chosen.row = layouts[2];
    chosen.row.long_tag = width >= chosen.row.width;
    chosen.row.width = kLabelWidth + kCompactGroupWidth + kGroupGap + kCompactGroupWidth +
                       TagWidth(chosen.row.long_tag);
    chosen.columns = std::max(1, (width + kGroupGap) / (chosen.row.width + kGroupGap));
    chosen.rows = std::min(all_rows, std::max(0, area) * chosen.columns);
  }
  chosen.per_col = chosen.columns > 0 ? (chosen.rows + chosen.columns - 1) / chosen.columns : 0;
  chosen.group_width = chosen.row.big ? kBigGroupWidth : kCompactGroupWidth;
  return chosen;
}

}  // namespace

size_t Columns(const std::string& utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size(); ++n) DecodeUtf8(utf8, i);
  return n;
}

std::array<std::string, 3> BigDigit(const DigitCell& cell) {
  const uint8_t s = SegmentsOf(cell);
  auto on = [s](uint8_t seg) { return (s & seg) != 0; };
  std::array<std::string, 3> lines;
  // The digit is drawn on a grid of six nodes (three lines, left and right); a segment is a
  // line between two nodes, and each node shows the junction of its segments.
  lines[0] = std::string(Junction(false, on(SegF), false, on(SegA))) + (on(SegA) ? "━" : " ") +
             Junction(false, on(SegB), on(SegA), false);
  lines[1] = std::string(Junction(on(SegF), on(SegE), false, on(SegG))) + (on(SegG) ? "━" : " ") +
             Junction(on(SegB), on(SegC), on(SegG), false);
  lines[2] = std::string(Junction(on(SegE), false, false, on(SegD))) + (on(SegD) ? "━" : " ") +
             Junction(on(SegC), false, on(SegD), false);
  lines[0] += " ";
  lines[1] += " ";
  lines[2] += cell.point ? "•" : " ";
  return lines;
}

std::array<std::string, 3> BigGroup(const DigitCells& cells) {
  std::array<std::string, 3> lines;
  for (const DigitCell& c : cells) {
    const auto d = BigDigit(c);
    for (size_t i = 0; i < 3; ++i) lines[i] += d[i];
  }
  return lines;
}

std::string PlainLine(const ViewLine& line) {
  std::string out;
  size_t col = 0;
  for (const ViewLine::Span& s : line.spans) {
    if (static_cast<size_t>(s.column) > col) {
      out += std::string(static_cast<size_t>(s.column) - col, ' ');
      col = static_cast<size_t>(s.column);
    }
    out += s.text;
    col += Columns(s.text);
  }
  return out;
}

namespace {

// The heads above each column's buy and sell groups.
std::vector<ViewLine::Span> ColumnHeads(const Layout& layout) {
  using Style = ViewLine::Style;
  const int group_width = layout.group_width;
  std::vector<ViewLine::Span> spans;
  for (int c = 0; c < layout.columns; ++c) {
    const int x = c * (layout.row.width + kGroupGap);
    // Each head ends above its group's last digit (the column after it is the point's).
    const size_t head_width = static_cast<size_t>(group_width - 1);
    spans.push_back({x + kLabelWidth, PadLeft("kupno", head_width), Style::Label});
    spans.push_back(
        {x + kLabelWidth + group_width + kGroupGap, PadLeft("sprzedaż", head_width), Style::Label});
  }
  return spans;
}

// The rows drawn in the chosen layout, column by column: the spans of each terminal line
// of the row area.
std::vector<std::vector<ViewLine::Span>> RowLines(const Board& board, const Layout& layout) {
  using Style = ViewLine::Style;
  const int rows = layout.rows, per_col = layout.per_col, group_width = layout.group_width;
  std::vector<std::vector<ViewLine::Span>> area_lines(
      static_cast<size_t>(std::max(0, per_col * layout.row.lines)));
  for (int i = 0; i < rows; ++i) {
    const int r = i + 1;
    const int c = i / std::max(1, per_col);
    const int line0 = (i % std::max(1, per_col)) * layout.row.lines;
    const int x = c * (layout.row.width + kGroupGap);
    const DigitCells buy = board.ShownBuy(r), sell = board.ShownSell(r);
    char label[16];
    std::snprintf(label, sizeof label, "%2d", r);
    const std::string tag =
        NoSale(sell) && !board.TestOn() ? (layout.row.long_tag ? kLongTag : kShortTag) : "";
    const int tag_x = x + kLabelWidth + 2 * group_width + kGroupGap;
    if (layout.row.big) {
      const auto b = BigGroup(buy), s = BigGroup(sell);
      for (int k = 0; k < 3; ++k) {
        auto& spans = area_lines[static_cast<size_t>(line0 + k)];
        if (k == 1) spans.push_back({x, label, Style::Label});
        spans.push_back({x + kLabelWidth, b[static_cast<size_t>(k)], Style::Digits});
        spans.push_back(
            {x + kLabelWidth + group_width + kGroupGap, s[static_cast<size_t>(k)], Style::Digits});
        if (k == 1 && !tag.empty()) spans.push_back({tag_x, tag, Style::Problem});
      }
    } else {
      auto& spans = area_lines[static_cast<size_t>(line0)];
      spans.push_back({x, label, Style::Label});
      spans.push_back({x + kLabelWidth, AlignedGroupText(buy), Style::Digits});
      spans.push_back(
          {x + kLabelWidth + group_width + kGroupGap, AlignedGroupText(sell), Style::Digits});
      if (!tag.empty()) spans.push_back({tag_x, tag, Style::Problem});
    }
  }
  return area_lines;
}

}  // namespace

std::vector<ViewLine> RenderView(const Board& board, int width, int height, int64_t now_ms) {
  using Style = ViewLine::Style;
  std::vector<ViewLine> out;
  if (width <= 0 || height <= 0) return out;
  const size_t w = static_cast<size_t>(width);
  auto add = [&](std::vector<ViewLine::Span> spans) {
    ViewLine line;
    for (auto& s : spans) {
      if (s.column >= width) continue;
      s.text = Cut(s.text, w - static_cast<size_t>(s.column));
      line.spans.push_back(std::move(s));
    }
    out.push_back(std::move(line));
  };

  // Title and clock.
  const std::string clock = board.ClockText(now_ms);
  std::string title = " TABLICA KURSÓW WALUT (boardsim)";
  std::string right = clock.empty() ? "zegar: --:--:-- " : clock + " ";
  if (Columns(title) + Columns(right) + 1 > w) title = " boardsim";
  const size_t right_x = w > Columns(right) ? w - Columns(right) : 0;
  add({{0, Pad(Cut(title, right_x), right_x), Style::Title},
       {static_cast<int>(right_x), right, Style::Title}});
  if (height == 1) return out;

  // The message display.
  const int message_width = std::max(0, width - 2);
  if (width >= 3) {
    add({{0, "▕", Style::Label},
         {1, board.MessageWindow(message_width, now_ms), Style::Message},
         {width - 1, "▏", Style::Label}});
  } else {
    add({{0, board.MessageWindow(width, now_ms), Style::Message}});
  }

  const bool show_problem = !board.Problems().empty();
  const int reserved =
      2 /* title, message */ + 1 /* status */ + (show_problem ? 1 : 0) + 1 /* column heads */;

  const Layout layout = ChooseLayout(board, width, height - reserved);
  add(ColumnHeads(layout));
  std::vector<std::vector<ViewLine::Span>> area_lines = RowLines(board, layout);
  for (auto& spans : area_lines) {
    if (static_cast<int>(out.size()) >= height - 1 - (show_problem ? 1 : 0)) break;
    add(std::move(spans));
  }
  while (static_cast<int>(out.size()) < height - 1 - (show_problem ? 1 : 0)) add({});

  if (show_problem) add({{0, board.Problems().back(), Style::Problem}});
  add({{0, Pad(" " + board.StatusText(now_ms), w), Style::Status}});
  if (static_cast<int>(out.size()) > height) out.resize(static_cast<size_t>(height));
  return out;
}

}  // namespace rb::sim
