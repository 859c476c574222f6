// The log writer's own cost per line (size check, append); gzip runs off this path.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/log.hpp"
#include "app/recent_store.hpp"
#include "support/fs.hpp"

namespace log_bench {

// Only message bytes are counted, so whatever else write() puts on a line costs time without
// adding to the bytes per second.
void BM_LogWriteLine(benchmark::State& state) {
  const qv::testing::TempDir tmp;
  const auto& dir = tmp.path();
  qv::Env env = qv::Env::fixed({{"QUORVANE_LOG_MAX_BYTES", "1000000000"}});
  qv::LogOptions options;
  // options holds only a pointer to env, so env must outlive every use of it through the log;
  // declaring it before the log ensures that.
  options.env = &env;
  auto log = qv::LogFile::open(dir, options);
  const std::string message(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) log->write("INFO", message);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  log.reset();
}
BENCHMARK(BM_LogWriteLine)->Arg(64)->Arg(4096);

void BM_RecentStoreRoundTrip(benchmark::State& state) {
  const qv::testing::TempDir tmp;
  const auto path = tmp / "recent.json";
  qv::app::RecentList list;
  for (int i = 0; i < state.range(0); ++i) {
    qv::LaunchTarget t{"codex", {"--no-alt-screen", "--no-daemon"}, "codex", "/w/p" + std::to_string(i), "ws://r"};
    // Each i gives a new path and a higher number, so the 100 targets differ.
    qv::app::upsert_recent_record(list, t, static_cast<uint64_t>(i));
  }
  if (!qv::app::save_recent_store(list, path)) std::abort();
  // The save ran once above, so just the load is timed.
  for (auto _ : state) {
    auto loaded = qv::app::load_recent_store(path);
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_RecentStoreRoundTrip)->Arg(100);

}  // namespace log_bench
