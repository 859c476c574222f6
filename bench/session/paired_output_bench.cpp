// Child output through the paired session's sending side: mirror feed, patch messages, sealing.
// Reported per byte of child output, so bytes_per_second reads as throughput per CPU second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "link/secure_session.hpp"
#include "session/output_task.hpp"

namespace qv::session {
namespace paired_output_bench {

// Measures the CPU cost of turning child output into sealed frames for the app. A fixed 8 KiB
// chunk of coloured text is built once, and each iteration feeds it repeatedly to a new engine:
// bytes in, a flush, a send plan, then one encoded frame per planned message. The flush is called
// directly, so no batching delay enters the timing.
std::string coloured_lines(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " of build output\x1b[0m\r\n";
  out.resize(bytes);
  return out;
}

void BM_ChildOutputThroughSession(benchmark::State& state) {
  const bool smoke = std::getenv("QV_BENCH_SMOKE") != nullptr;
  // Both totals are multiples of the 8192-byte chunk (8 and 128 feeds), so the bytes fed equal the
  // bytes reported at the end.
  const std::size_t total = smoke ? 64 * 1024 : 1024 * 1024;
  const std::string chunk = coloured_lines(8192);
  link::SessionKeys keys;
  keys.keys[0].fill(7);
  keys.keys[1].fill(9);
  for (auto _ : state) {
    // The app state, engine and session are rebuilt per iteration, so no run starts from what the
    // previous one left; their setup is timed too.
    auto app = std::make_shared<AppLinkState>();
    app->set_live(true);
    OutputConfig cfg;
    cfg.size = {120, 40};
    OutputEngine engine(cfg, app, std::make_shared<SharedPtyMaster>(), SessionClock::now());
    link::SecureSession session = link::new_secure_session("room-bench-00001", keys);
    std::size_t frames = 0;
    auto t = SessionClock::now();
    for (std::size_t fed = 0; fed < total; fed += chunk.size()) {
      auto b = engine.on_bytes(chunk, t);
      if (!b) state.SkipWithError("feed failed");
      auto flushed = engine.on_flush_deadline();
      auto plan = engine.plan_send(std::move(*flushed));
      if (!plan) {
        state.SkipWithError(plan.error().message().c_str());
        break;
      }
      for (auto& m : plan->send) {
        auto f = link::encode_secure_frame(session, proto::Direction::CliToApp, std::move(m));
        frames += f ? f->size() : 0;
      }
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ChildOutputThroughSession)->Unit(benchmark::kMillisecond);

}  // namespace paired_output_bench
}  // namespace qv::session
