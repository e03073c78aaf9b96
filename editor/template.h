// The editor's screen template: the fixed background (frame, title, headings, key help)
// held as 23 slots of 91 bytes, character bytes complemented, in a run-length form.
//
// Element 0 holds the number N of lines (at most 22); elements 1..N are the lines drawn on
// screen lines 2 and down. Within a line (after complementing) 27 n ch writes ch n times,
// 42 switches the intensity, and every other byte is written as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console/cp852_literal.h"
#include "console/screen.h"
#include "editor/tables.h"

namespace rb {

inline constexpr size_t kTemplateLineLength = 90;
inline constexpr int kTemplateMaxLines = 22;
inline constexpr uint8_t kTemplateRun = 27;
inline constexpr uint8_t kTemplateSwitch = 42;

using TemplateLine = BoundedString<kTemplateLineLength>;
using TemplateData = std::array<TemplateLine, kTemplateMaxLines + 1>;

extern const TemplateData TemplateTable;

// Draws a template: clears the screen, draws the lines from screen line 2 with the
// intensity state starting low and carrying from line to line, and leaves the window as
// the whole screen, the cursor at (1, 1) and the attribute as the last switch set it.
void DrawTemplate(const TemplateData& table);
void DrawTemplate();  // the editor's own TemplateTable
// The characters a template draws, in order, without its runs and switches.
std::string TemplateCharacters(const TemplateData& table);

// Builds the stored form from lines of code page 852 bytes in which 42 ("*") switches the
// intensity: repeats become runs, a 27 becomes a run of one, every byte is complemented.
// Throws (a build error when evaluated at compile time) when a line does not fit its slot,
// would reach column 80, holds a byte the console acts on (7, 8, 10, 13) or is empty.
constexpr TemplateData EncodeTemplate(const std::string_view* lines, size_t count) {
  if (count > kTemplateMaxLines) throw std::length_error("too many template lines");
  TemplateData table{};
  table[0].length = 1;
  table[0].chars[0] = static_cast<uint8_t>(~count);
  for (size_t k = 0; k < count; ++k) {
    std::string_view line = lines[k];
    if (line.empty()) throw std::length_error("empty template line");
    TemplateLine& slot = table[k + 1];
    size_t out = 0;
    size_t width = 0;
    auto put = [&](uint8_t b) {
      if (out == kTemplateLineLength) throw std::length_error("template line over 90 bytes");
      slot.chars[out++] = static_cast<uint8_t>(~b);
    };
    for (size_t i = 0; i < line.size();) {
      auto b = static_cast<uint8_t>(line[i]);
      if (b == 7 || b == 8 || b == 10 || b == 13) throw std::domain_error("control byte");
      if (b == kTemplateSwitch) {
        put(b);
        ++i;
        continue;
      }
      size_t n = 1;
      while (i + n < line.size() && static_cast<uint8_t>(line[i + n]) == b && n < 255) ++n;
      if (n >= 4 || b == kTemplateRun) {
        put(kTemplateRun);
        put(static_cast<uint8_t>(n));
        put(b);
      } else {
        for (size_t j = 0; j < n; ++j) put(b);
      }
      i += n;
      width += n;
    }
    if (width >= static_cast<size_t>(kScreenColumns))
      throw std::length_error("template line too wide");
    slot.length = static_cast<uint8_t>(out);
  }
  return table;
}

}  // namespace rb
