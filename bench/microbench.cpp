// Regression guard for the pure hot paths: the board's digit groups and frames, the text
// upload's frames, and writes into the 80x25 screen model. None of them touches a device.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "boardlink/boardlink.h"
#include "console/screen.h"

namespace {

// Rate texts as the editor stores them (six characters and the mark) and as the command
// tool passes them, the long and the odd ones included.
constexpr std::array<std::string_view, 8> kRates{"  3.85 ", "  3.85.", "4.1234 ", "-1.5",
                                                 "99.9999", "12 34",   "",        "4x.5"};

void BM_DigitGroupOf(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto group = rb::DigitGroupOf(kRates[i++ % kRates.size()]);
    benchmark::DoNotOptimize(group);
  }
}
BENCHMARK(BM_DigitGroupOf);

void BM_RowFrameOf(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++;
    auto frame = rb::RowFrameOf(static_cast<uint8_t>(k % 24 + 1), kRates[k % kRates.size()],
                                kRates[(k + 3) % kRates.size()]);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_RowFrameOf);

void BM_TextUploadFrames(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "Kursy walut - zapraszamy! ";
  text.resize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto frames = rb::TextUploadFrames(text);
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TextUploadFrames)->Arg(9)->Arg(1016)->Arg(4096);

// One grid cell drawn: the cursor to the cell, six characters with width 6.
void BM_ScreenPutTextCell(benchmark::State& state) {
  rb::Screen screen;
  int row = 0;
  for (auto _ : state) {
    screen.MoveCursor(25, 9 + row);
    row = (row + 1) % 12;
    screen.PutText("  4.15", 6);
    benchmark::DoNotOptimize(screen.At(25, 9));
  }
}
BENCHMARK(BM_ScreenPutTextCell);

// A whole screen written line by line, as the template drawing does.
void BM_ScreenFullScreen(benchmark::State& state) {
  rb::Screen screen;
  const std::string line(79, '\xc4');
  for (auto _ : state) {
    screen.SetWindow(1, 1, 80, 25);
    screen.ClearWindow();
    screen.SetWindow(1, 2, 80, 25);
    for (int y = 0; y < 22; ++y) {
      screen.PutText(line);
      screen.NewLine();
    }
    benchmark::DoNotOptimize(screen.At(40, 12));
  }
}
BENCHMARK(BM_ScreenFullScreen);

// Writing past the window's bottom: every line scrolls the window up.
void BM_ScreenScroll(benchmark::State& state) {
  rb::Screen screen;
  screen.SetWindow(1, 2, 80, 25);
  screen.MoveCursor(1, 24);
  for (auto _ : state) {
    screen.PutText("Procedura wymaga nastepujacych parametrow : ");
    screen.NewLine();
    benchmark::DoNotOptimize(screen.At(1, 25));
  }
}
BENCHMARK(BM_ScreenScroll);

}  // namespace

BENCHMARK_MAIN();
