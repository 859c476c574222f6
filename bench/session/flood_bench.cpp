// A `yes` flood through the paired session's sending side: pty-sized chunks of "y\r\n" into
// the output engine (batching, mirror, patches), then every message sealed into a relay frame.
// bytes_per_second is child output per CPU second; peak_rss_mib is the process's resident
// high-water mark over the run (reset at its start).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "link/secure_session.hpp"
#include "session/output_task.hpp"

namespace qv::session {
namespace {

// Resets the resident high-water mark to the current size; false where the kernel cannot.
bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

double peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

void BM_YesFloodSendingSide(benchmark::State& state) {
  const bool smoke = std::getenv("QV_BENCH_SMOKE") != nullptr;
  const std::size_t total = smoke ? (512u << 10) : (32u << 20);
  std::string chunk;
  while (chunk.size() + 3 <= 8192) chunk += "y\r\n";
  link::SessionKeys keys;
  keys.keys[0].fill(7);
  keys.keys[1].fill(9);
  const bool reset = reset_peak_rss();
  std::uint64_t fed_total = 0;
  std::uint64_t frame_bytes = 0;
  for (auto _ : state) {
    auto app = std::make_shared<AppFlags>();
    app->set_live(true);
    app->present.store(true);
    OutputConfig cfg;
    cfg.size = {static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1))};
    OutputEngine engine(cfg, app, std::make_shared<SharedPtyMaster>(), SessionClock::now());
    link::SecureSession session = link::new_secure_session("room-bench-00001", keys);
    auto seal = [&](Batch batch) {
      for (auto& m : engine.plan_send(std::move(batch)).send) {
        auto f = link::encode_secure_frame(session, proto::Direction::CliToApp, m);
        if (!f) {
          state.SkipWithError(f.error().message().c_str());
          return;
        }
        frame_bytes += f->size();
        engine.sent(m);
      }
    };
    const auto t = SessionClock::now();
    for (std::size_t fed = 0; fed < total; fed += chunk.size()) {
      auto b = engine.on_bytes(chunk, t);
      if (!b) {
        state.SkipWithError(b.error().message().c_str());
        return;
      }
      seal(std::move(*b));
    }
    auto last = engine.on_flush_deadline();
    if (last) seal(std::move(*last));
    fed_total += total;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fed_total));
  state.counters["frame_bytes_per_byte"] = fed_total ? static_cast<double>(frame_bytes) / static_cast<double>(fed_total) : 0;
  if (reset) state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_YesFloodSendingSide)->Args({80, 24})->Args({120, 40})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::session
