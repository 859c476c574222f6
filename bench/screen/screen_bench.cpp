// Parse+apply throughput of child output into the screen model, beside a plain memcpy of
// the same bytes as the floor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "screen/screen.hpp"

namespace screen_bench {

// The ctest smoke run (sanitizers, one iteration) only checks that the benchmarks run.
const size_t kInputBytes = std::getenv("QV_BENCH_SMOKE") ? (32 << 10) : (1 << 20);

std::string plain_text() {
  std::string s;
  for (int i = 0; s.size() < kInputBytes; ++i)
    s += "The quick brown fox jumps over the lazy dog; line " + std::to_string(i) + " of plain output\r\n";
  return s;
}

std::string compiler_output() {
  std::string s;
  for (int i = 0; s.size() < kInputBytes; ++i) {
    s += "\x1b[1msrc/widget/frame_" + std::to_string(i % 97) + ".cpp:" + std::to_string(i % 500) + ":17: \x1b[0m";
    s += (i % 3 == 0) ? "\x1b[1;31merror: \x1b[0m" : "\x1b[1;35mwarning: \x1b[0m";
    s += "\x1b[1mno matching function for call to 'draw(int, const Frame&)'\x1b[0m\r\n";
    s += "  " + std::to_string(i % 500) + " |     draw(\x1b[32mcount\x1b[0m, frame);\r\n";
    s += "      |     \x1b[1;32m^~~~~\x1b[0m\r\n";
  }
  return s;
}

// A full-screen program repainting a 50x200 screen: every row positioned, coloured and written.
std::string full_redraws() {
  std::string s;
  for (int frame = 0; s.size() < kInputBytes; ++frame) {
    s += "\x1b[?25l\x1b[H";
    for (int row = 1; row <= 50; ++row) {
      s += "\x1b[" + std::to_string(row) + ";1H";
      for (int col = 0; col < 200; col += 20)
        s += "\x1b[38;5;" + std::to_string((row * 7 + col + frame) % 256) + ";48;2;10;20;" +
             std::to_string((col + frame) % 256) + "m" + "cell " + std::to_string(row) + "," + std::to_string(col) +
             "      ";
      s += "\x1b[0m\x1b[K";
    }
    s += "\x1b[50;1H\x1b[?25h";
  }
  return s;
}

const std::vector<std::string>& inputs() {
  static const std::vector<std::string> all = {plain_text(), compiler_output(), full_redraws()};
  return all;
}

const char* const kNames[] = {"plain_text", "compiler_output", "full_redraws"};

void BM_ParseApply(benchmark::State& state) {
  const std::string& input = inputs()[static_cast<size_t>(state.range(0))];
  qv::screen::Emulator emu(50, 200);
  for (auto _ : state) {
    emu.feed(input);
    // The mirror drains the captured rows after every chunk; do the same.
    benchmark::DoNotOptimize(emu.screen().take_captured());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& input = inputs()[static_cast<size_t>(state.range(0))];
  std::vector<char> out(input.size());
  for (auto _ : state) {
    std::memcpy(out.data(), input.data(), input.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.SetLabel(kNames[state.range(0)]);
}

// Typical pty reads are a few KiB: feed in 4 KiB chunks to include per-call overhead.
void BM_ParseApplyChunked(benchmark::State& state) {
  const std::string& input = inputs()[static_cast<size_t>(state.range(0))];
  qv::screen::Emulator emu(50, 200);
  for (auto _ : state) {
    for (size_t pos = 0; pos < input.size(); pos += 4096) {
      emu.feed(std::string_view(input).substr(pos, 4096));
      benchmark::DoNotOptimize(emu.screen().take_captured());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.SetLabel(kNames[state.range(0)]);
}

BENCHMARK(BM_Memcpy)->DenseRange(0, 2);
BENCHMARK(BM_ParseApply)->DenseRange(0, 2);
BENCHMARK(BM_ParseApplyChunked)->DenseRange(0, 2);

}  // namespace screen_bench
