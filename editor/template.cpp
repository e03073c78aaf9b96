/*
 * Composes the fixed screen picture at compile time and paints it at run time. Small builders join
 * borders, centred texts and paired halves into 22 lines of code page 852 bytes, which are encoded
 * into a constant table. The decoder complements each stored byte, expands runs and treats switch
 * bytes as intensity changes. Drawing sends the result to the console, while TemplateCharacters
 * walks the table in the same way but collects only the visible characters.
 */
#include "template.h"

#include "console/console.h"

namespace rb {

namespace {

// One template line as code page 852 bytes, put together at compile time.
struct LineBuilder {
  // The capacity counts bytes, including the "*" switches: the key help line needs 79 columns plus
  // 8 switches, so 87. Push has no bounds check of its own, but an index past the array during
  // constant evaluation stops the build.
  std::array<char, 160> bytes{};
  size_t size = 0;

  constexpr LineBuilder& Text(std::string_view utf8) {
    // NextUtf8 moves i past the character it decodes, which is why the loop has no increment.
    for (size_t i = 0; i < utf8.size();) Push(Cp852Of(NextUtf8(utf8, i)));
    return *this;
  }
  constexpr LineBuilder& Repeat(std::string_view utf8_char, size_t count) {
    for (size_t k = 0; k < count; ++k) Text(utf8_char);
    return *this;
  }
  constexpr LineBuilder& Spaces(size_t count) { return Repeat(" ", count); }
  constexpr LineBuilder& Append(const LineBuilder& other) {
    for (size_t i = 0; i < other.size; ++i) Push(static_cast<uint8_t>(other.bytes[i]));
    return *this;
  }
  constexpr void Push(int b) {
    // Reaching a throw during constant evaluation is a compile error, so a character without a
    // code page 852 byte stops the build instead of showing up wrong on the screen.
    if (b < 0) throw "character not in code page 852";
    bytes[size++] = static_cast<char>(b);
  }
  constexpr std::string_view view() const { return {bytes.data(), size}; }
};

// The frame stands in columns 3..79: two halves of 37 columns (4..40 and 42..78) either
// side of the middle bar in column 41. The grid lines (screen lines 9..20) are blank
// inside the halves, so names, marks and values are written over spaces. "*" switches the
// intensity: the title, the headings and the key names are bright.
constexpr size_t kHalf = 37;
constexpr size_t kInner = 2 * kHalf + 1;

constexpr LineBuilder Border(std::string_view left, std::string_view middle,
                             std::string_view right) {
  LineBuilder b;
  b.Spaces(2).Text(left).Repeat("═", kHalf);
  if (middle.empty()) {
    // Without a middle piece, one more bar fills column 41, so both forms have kInner = 75
    // characters between their ends.
    b.Repeat("═", kHalf + 1);
  } else {
    b.Text(middle).Repeat("═", kHalf);
  }
  b.Text(right);
  return b;
}

// Characters shown: the switches take no column.
constexpr size_t Width(std::string_view utf8) {
  size_t w = 0;
  for (size_t i = 0; i < utf8.size();) w += NextUtf8(utf8, i) != U'*';
  return w;
}

// An odd space left over goes to the right: the title is 20 characters wide, leaving 55, so 27
// stand before it and 28 after. The text may be at most kInner wide, because the unsigned
// subtraction would wrap round.
constexpr LineBuilder Centred(std::string_view utf8) {
  const size_t width = Width(utf8);
  LineBuilder b;
  b.Spaces(2).Text("║").Spaces((kInner - width) / 2).Text(utf8);
  b.Spaces(kInner - width - (kInner - width) / 2).Text("║");
  return b;
}

constexpr LineBuilder Halves(const LineBuilder& half) {
  LineBuilder b;
  b.Spaces(2).Text("║").Append(half).Text("║").Append(half).Text("║");
  return b;
}

constexpr LineBuilder BlankHalf() {
  LineBuilder h;
  h.Spaces(kHalf);
  return h;
}

// Columns within a half: name from its 3rd column, buy value from its 22nd, sell from 29th.
constexpr LineBuilder HeadingHalf() {
  // The pieces must add up to kHalf, since Halves pads nothing: 2 + 6 + 13 + 14 + 2 = 37, with the
  // two switches not counted. A different sum would shift the middle and right bars on this line.
  LineBuilder h;
  h.Spaces(2).Text("*Waluta").Spaces(13).Text("Kupno Sprzedaż*").Spaces(2);
  return h;
}

constexpr LineBuilder RuleHalf() {
  LineBuilder h;
  h.Spaces(1).Repeat("─", kHalf - 2).Spaces(1);
  return h;
}

constexpr int kLineCount = 22;

constexpr std::array<LineBuilder, kLineCount> MakeLines() {
  std::array<LineBuilder, kLineCount> lines{};
  int k = 0;
  lines[k++] = Border("╔", "", "╗");                                     // screen line 2
  lines[k++] = Centred("*TABLICA KURSÓW WALUT*");                        // 3
  lines[k++] = Centred("Kursy kupna i sprzedaży w złotych");             // 4
  lines[k++] = Border("╠", "╦", "╣");                                    // 5
  lines[k++] = Halves(BlankHalf());                                      // 6
  lines[k++] = Halves(HeadingHalf());                                    // 7
  lines[k++] = Halves(RuleHalf());                                       // 8
  for (int row = 1; row <= 12; ++row) lines[k++] = Halves(BlankHalf());  // 9..20: the grid
  lines[k++] = Border("╠", "╩", "╣");                                    // 21
  lines[k++] =
      Centred("*↑↓←→* wybór   *Enter* zmiana kursu   *Spacja* brak kursu   *F10* koniec");  // 22
  lines[k++] = Border("╚", "", "╝");                                                        // 23
  return lines;
}

// The views made below point into these bytes, so the lines need static storage and cannot be a
// temporary.
constexpr std::array<LineBuilder, kLineCount> kLines = MakeLines();

constexpr std::array<std::string_view, kLineCount> LineViews() {
  std::array<std::string_view, kLineCount> v{};
  for (int k = 0; k < kLineCount; ++k)
    v[static_cast<size_t>(k)] = kLines[static_cast<size_t>(k)].view();
  return v;
}

constexpr std::array<std::string_view, kLineCount> kLineViews = LineViews();

}  // namespace

// constinit makes the compiler reject any encoding left to run time, so the table is ready before
// any dynamic initialisation could use it.
constinit const TemplateData TemplateTable = EncodeTemplate(kLineViews.data(), kLineViews.size());

void DrawTemplate(const TemplateData& table) {
  ClearWindow();
  SetWindow(1, 2, kScreenColumns, kScreenLines);
  // The intensity carries over from line to line, so switches must come in pairs; an unpaired one
  // would invert everything after it. Starting at false assumes the console is dim on entry.
  bool bright = false;
  // Entry 0 holds the line count, complemented like the text, and the lines start at entry 1. The
  // cast drops the high bits that ~ sets through integer promotion. The loop also stops at
  // kTemplateMaxLines, whatever the count says.
  const int count = static_cast<uint8_t>(~table[0].chars[0]);
  for (int k = 1; k <= count && k <= kTemplateMaxLines; ++k) {
    const TemplateLine& line = table[static_cast<size_t>(k)];
    // Unlike the characters, the length is stored uncomplemented. It is capped to the slot before
    // it bounds the loop.
    const int length = std::min<int>(line.length, static_cast<int>(kTemplateLineLength));
    auto at = [&](int p) -> uint8_t {
      // A run that claims bytes past the slot's end takes them as zero.
      return p <= static_cast<int>(kTemplateLineLength) ? static_cast<uint8_t>(~line.At(p)) : 0;
    };
    for (int p = 1; p <= length; ++p) {
      uint8_t b = at(p);
      // A run takes three bytes: marker, count, character. Marker, 37, "─" puts out 37 of them,
      // and a count of 0 puts out nothing. Adding 2 to p, with the loop's own step, moves past all
      // three.
      if (b == kTemplateRun) {
        uint8_t n = at(p + 1);
        uint8_t ch = at(p + 2);
        for (int i = 0; i < n; ++i) PutChar(ch);
        p += 2;
      } else if (b == kTemplateSwitch) {
        if (bright) {
          SetDim();
        } else {
          SetBright();
        }
        bright = !bright;
      } else {
        PutChar(b);
      }
    }
    NewLine();
  }
  SetWindow(1, 1, kScreenColumns, kScreenLines);
}

void DrawTemplate() {
  DrawTemplate(TemplateTable);
}

// No separator is put between lines, so a position in the result maps to a screen place only
// through the line widths. Switches are left out, as they occupy no column.
std::string TemplateCharacters(const TemplateData& table) {
  std::string out;
  const int count = static_cast<uint8_t>(~table[0].chars[0]);
  for (int k = 1; k <= count && k <= kTemplateMaxLines; ++k) {
    const TemplateLine& line = table[static_cast<size_t>(k)];
    const int length = std::min<int>(line.length, static_cast<int>(kTemplateLineLength));
    auto at = [&](int p) -> uint8_t {
      return p <= static_cast<int>(kTemplateLineLength) ? static_cast<uint8_t>(~line.At(p)) : 0;
    };
    for (int p = 1; p <= length; ++p) {
      const uint8_t b = at(p);
      if (b == kTemplateRun) {
        out.append(at(p + 1), static_cast<char>(at(p + 2)));
        p += 2;
      } else if (b != kTemplateSwitch) {
        out += static_cast<char>(b);
      }
    }
  }
  return out;
}

}  // namespace rb
