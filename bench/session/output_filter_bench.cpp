#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "session/codex_card.hpp"
#include "session/output_filter.hpp"

namespace output_filter_bench {

// 8 KiB of what an agent's full-screen redraw looks like: cursor moves, colours, text.
std::string redraw_chunk() {
  std::string s;
  int row = 1;
  while (s.size() < 8192) {
    s += "\x1b[" + std::to_string(row % 40 + 1) + ";1H\x1b[38;5;" + std::to_string(row % 256) + "m";
    s += "  src/session/output_filter.cpp:42: note: routed \xE2\x94\x82 text \x1b[0m\x1b[K";
    ++row;
  }
  s.resize(8192);
  return s;
}

void BM_SplitPtyOutput(benchmark::State& state) {
  const std::string chunk = redraw_chunk();
  qv::session::OutputFilterState st;
  st.tui_agent = true;
  st.cols = 120;
  st.rows = 40;
  for (auto _ : state) {
    auto out = qv::session::split_pty_output(st, chunk);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_SplitPtyOutput);

void BM_ReflowCodexWelcomePassThrough(benchmark::State& state) {
  const std::string chunk = redraw_chunk();
  qv::session::CodexCardState st;
  st.enabled = true;
  for (auto _ : state) {
    auto out = qv::session::reflow_codex_welcome(st, chunk, 120);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_ReflowCodexWelcomePassThrough);

// Reference: copying the same bytes twice, as the filter's two outputs do at best.
void BM_CopyTwiceReference(benchmark::State& state) {
  const std::string chunk = redraw_chunk();
  for (auto _ : state) {
    std::string a(chunk.size(), '\0'), b(chunk.size(), '\0');
    std::memcpy(a.data(), chunk.data(), chunk.size());
    std::memcpy(b.data(), chunk.data(), chunk.size());
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_CopyTwiceReference);

}  // namespace output_filter_bench

namespace output_filter_bench {

// A card that opens and then sends only line feeds up to the give-up limit: each line must cost
// the same, however long the card has grown.
void BM_ReflowOpenCardOfLineFeeds(benchmark::State& state) {
  const std::string input = "\n\xE2\x95\xAD" + std::string(32768, '\n');
  for (auto _ : state) {
    qv::session::CodexCardState st;
    st.enabled = true;
    auto out = qv::session::reflow_codex_welcome(st, input, 120);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ReflowOpenCardOfLineFeeds);

}  // namespace output_filter_bench
