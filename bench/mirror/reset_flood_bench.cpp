// Reset and erase floods through the whole mirror (parse, screen, diff, patches) as the session
// feeds it, 8 KiB reads at a time: 256 KiB of ESC c and of CSI 2J at 80x24, 512x512 and 4096x64
// beside 256 KiB of plain text at the same size (the anchor). Counter x_plain: the flood's time
// per byte over plain text's at that size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "mirror/terminal_sync.hpp"
#include "support/flood_inputs.hpp"

namespace reset_flood_bench {

using qv::testing::flood::input;
using qv::testing::flood::kSizes;
using qv::testing::flood::Size;

constexpr size_t kRead = 8192;  // one pty read

qv::mirror::TerminalCore make_core(const Size& size) {
  qv::mirror::TerminalCoreConfig cfg{"ab12", 4096, size.cols, size.rows};
  return qv::mirror::new_terminal_core_with_default_palette(cfg);
}

bool feed(qv::mirror::TerminalCore& core, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size(); off += kRead) {
    size_t n = std::min(kRead, bytes.size() - off);
    auto r = qv::mirror::feed_pty_bytes(
        core, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + off, n));
    if (!r) return false;
    benchmark::DoNotOptimize(r->patches.data());
  }
  return true;
}

double seconds_per_feed(qv::mirror::TerminalCore& core, const std::string& bytes) {
  auto start = std::chrono::steady_clock::now();
  feed(core, bytes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double plain_seconds(const Size& size) {
  static std::map<std::pair<uint16_t, uint16_t>, double> cache;
  auto key = std::make_pair(size.cols, size.rows);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto core = make_core(size);
  feed(core, input(0));
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, seconds_per_feed(core, input(0)));
  return cache[key] = best;
}

void BM_MirrorFlood(benchmark::State& state) {
  const Size size = kSizes[state.range(0)];
  const int kind = static_cast<int>(state.range(1));
  const std::string& bytes = input(kind);
  auto core = make_core(size);
  if (!feed(core, input(0))) {
    state.SkipWithError("feed failed");
    return;
  }
  double total = 0;
  for (auto _ : state) total += seconds_per_feed(core, bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.SetLabel(qv::testing::flood::label(kind, size));
  if (state.iterations() > 0)
    state.counters["x_plain"] = total / static_cast<double>(state.iterations()) / plain_seconds(size);
}

BENCHMARK(BM_MirrorFlood)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace reset_flood_bench
