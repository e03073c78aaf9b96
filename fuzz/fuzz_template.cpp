// The screen template decoder: DrawTemplate on a well-formed template built from arbitrary
// bytes (at most 22 lines of 1..90 stored bytes, every run inside its line) draws exactly
// what an independent walk of the format draws on a second screen model: same cells,
// attributes, cursor, window, final attribute and bells. Runs of any character (27 and 42
// included), intensity switches carried across lines, bytes the console acts on (BEL, BS,
// LF, CR) and lines that wrap are all in the input space.
#include <cstddef>
#include <cstdint>

#include "check.h"
#include "console/console.h"
#include "console/screen.h"
#include "template.h"

namespace {

uint8_t Plain(uint8_t stored) {
  return static_cast<uint8_t>(~stored);
}

void ReferenceDraw(const rb::TemplateData& t, rb::Screen& s) {
  s.ClearWindow();
  s.SetWindow(1, 2, 80, 25);
  bool high = false;
  const int n = Plain(t[0].chars[0]);
  for (int k = 1; k <= n; k++) {
    const rb::TemplateLine& line = t[static_cast<size_t>(k)];
    for (int p = 1; p <= line.length; p++) {
      const uint8_t b = Plain(line.chars[static_cast<size_t>(p - 1)]);
      if (b == 27) {
        const int count = Plain(line.chars[static_cast<size_t>(p)]);
        const uint8_t ch = Plain(line.chars[static_cast<size_t>(p + 1)]);
        for (int i = 0; i < count; i++) s.PutChar(ch);
        p += 2;
      } else if (b == 42) {
        if (high)
          s.SetDim();
        else
          s.SetBright();
        high = !high;
      } else {
        s.PutChar(b);
      }
    }
    s.NewLine();
  }
  s.SetWindow(1, 1, 80, 25);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 3000) return 0;
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  const uint8_t start_attr = next();
  rb::TemplateData t{};
  const int lines = next() % (rb::kTemplateMaxLines + 1);
  t[0].length = 1;
  t[0].chars[0] = static_cast<uint8_t>(~lines);
  for (int k = 1; k <= lines; k++) {
    rb::TemplateLine& line = t[static_cast<size_t>(k)];
    line.length = static_cast<uint8_t>(1 + next() % rb::kTemplateLineLength);
    for (size_t i = 0; i < line.length; i++) line.chars[i] = next();
    // A run must lie inside its line: an opening too close to the end becomes a blank.
    for (int p = 1; p <= line.length; p++) {
      if (Plain(line.chars[static_cast<size_t>(p - 1)]) != 27) continue;
      if (p + 2 > line.length)
        line.chars[static_cast<size_t>(p - 1)] = static_cast<uint8_t>(~' ');
      else
        p += 2;
    }
  }

  rb::ScriptedKeys keys;
  rb::ScreenConsole console(keys, nullptr);
  {
    const rb::ConsoleInstaller console_in(console);
    console.SetCurrentAttribute(start_attr);
    rb::DrawTemplate(t);
  }

  rb::Screen want;
  want.SetCurrentAttribute(start_attr);
  ReferenceDraw(t, want);
  const rb::Screen& got = console.screen();
  for (int y = 1; y <= rb::kScreenLines; y++)
    for (int x = 1; x <= rb::kScreenColumns; x++)
      FUZZ_CHECK(got.At(x, y) == want.At(x, y), "cell %d,%d holds %u/%u, expected %u/%u", x, y,
                 got.At(x, y).ch, got.At(x, y).attr, want.At(x, y).ch, want.At(x, y).attr);
  FUZZ_CHECK(got.CurrentAttribute() == want.CurrentAttribute(), "attribute %u, expected %u",
             got.CurrentAttribute(), want.CurrentAttribute());
  FUZZ_CHECK(got.ScreenCursorX() == 1 && got.ScreenCursorY() == 1, "cursor at %d,%d",
             got.ScreenCursorX(), got.ScreenCursorY());
  FUZZ_CHECK(got.WindowLeft() == 1 && got.WindowTop() == 1 && got.WindowRight() == 80 &&
                 got.WindowBottom() == 25,
             "window not the whole screen");
  FUZZ_CHECK(got.Bells() == want.Bells(), "%u bells, expected %u", got.Bells(), want.Bells());
  return 0;
}
