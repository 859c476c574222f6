// A child that floods full resets (ESC c) or screen erases (CSI 2J) must cost per byte about what
// plain text costs at the same size, however large the screen: resets and erases are paid by
// what they change, not by the grid. 256 KiB of each at 80x24, 512x512 and 4096x64 (the largest
// sizes an app may set), beside 256 KiB of plain text as the anchor. Counter x_plain: the flood's
// time per byte over plain text's at the same size (the target is at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "screen/screen.hpp"
#include "support/flood_inputs.hpp"

namespace reset_flood_bench {

using qv::testing::flood::input;
using qv::testing::flood::kSizes;
using qv::testing::flood::Size;

// Feeds the input once into a screen that has already seen it (the steady state of a flood).
double seconds_per_feed(qv::screen::Emulator& emu, const std::string& bytes) {
  auto start = std::chrono::steady_clock::now();
  emu.feed(bytes);
  benchmark::DoNotOptimize(emu.screen().take_captured());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A screen at `size` that has scrolled enough to be in the steady state of long output: full
// screen, full scrollback.
qv::screen::Emulator steady_screen(const Size& size) {
  qv::screen::Emulator emu(size.rows, size.cols);
  emu.feed(std::string(size.rows + qv::screen::scrollback_limit_for(size.cols) + 1, '\n'));
  emu.feed(input(0));
  benchmark::DoNotOptimize(emu.screen().take_captured());
  return emu;
}

// Plain text's time per feed at a size, measured once per size in this process.
double plain_seconds(const Size& size) {
  static std::map<std::pair<uint16_t, uint16_t>, double> cache;
  auto key = std::make_pair(size.cols, size.rows);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  qv::screen::Emulator emu = steady_screen(size);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) best = std::min(best, seconds_per_feed(emu, input(0)));
  return cache[key] = best;
}

void BM_Flood(benchmark::State& state) {
  const Size size = kSizes[state.range(0)];
  const int kind = static_cast<int>(state.range(1));
  const std::string& bytes = input(kind);
  // Text on the screen first, so the first reset or erase has work to do.
  qv::screen::Emulator emu = steady_screen(size);
  double total = 0;
  for (auto _ : state) total += seconds_per_feed(emu, bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.SetLabel(qv::testing::flood::label(kind, size));
  if (state.iterations() > 0)
    state.counters["x_plain"] = total / static_cast<double>(state.iterations()) / plain_seconds(size);
}

BENCHMARK(BM_Flood)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->UseRealTime();

}  // namespace reset_flood_bench
