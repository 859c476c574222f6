// A `yes` flood through the paired session's sending side: pty-sized chunks of "y\r\n" into
// the output engine (batching, mirror, patches), then every message sealed into a relay frame.
// bytes_per_second is child output per CPU second; peak_rss_mib is the process's resident
// high-water mark over the run (reset at its start).
// Anchor: libsodium sealing frames of the same sizes alone (outside the timed part). Each line
// of output becomes a scrolled row of about 62 wire bytes, so sealing is most of the flood's
// cost: sealing_only_bytes_per_cpu_s is the flood's rate if nothing but libsodium's sealing
// cost, and vs_sealing_only the flood's rate over that. The session seals large uncompressed
// frames with OpenSSL's faster code where it has it, so the flood can pass its anchor.
#include <benchmark/benchmark.h>

#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "link/secure_session.hpp"
#include "session/output_task.hpp"
#include "support/peak_rss.hpp"

namespace qv::session {
namespace flood_bench {

using qv::testing::peak_rss_mib;
using qv::testing::reset_peak_rss;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds libsodium takes to seal frames of these sizes, one after another in one buffer.
double seal_only_seconds(const std::vector<std::size_t>& sizes) {
  const std::size_t largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
  std::vector<unsigned char> buf(largest + crypto_aead_chacha20poly1305_ietf_ABYTES, 0x5a);
  unsigned char key[crypto_aead_chacha20poly1305_ietf_KEYBYTES] = {7};
  unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {1};
  const unsigned char aad[64] = {};
  const double start = thread_cpu_seconds();
  for (std::size_t n : sizes) {
    unsigned long long out = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(buf.data(), &out, buf.data(), n, aad, sizeof aad, nullptr, nonce, key);
    benchmark::DoNotOptimize(buf.data());
  }
  return thread_cpu_seconds() - start;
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
  double seal_only = 0;
  for (auto _ : state) {
    auto app = std::make_shared<AppLinkState>();
    app->set_live(true);
    app->present.store(true);
    OutputConfig cfg;
    cfg.size = {static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1))};
    OutputEngine engine(cfg, app, std::make_shared<SharedPtyMaster>(), SessionClock::now());
    link::SecureSession session = link::new_secure_session("room-bench-00001", keys);
    std::vector<std::size_t> frame_sizes;
    auto seal = [&](Batch batch) {
      auto plan = engine.plan_send(std::move(batch));
      if (!plan) {
        state.SkipWithError(plan.error().message().c_str());
        return;
      }
      for (auto& m : plan->send) {
        auto f = link::encode_secure_frame(session, proto::Direction::CliToApp, m);
        if (!f) {
          state.SkipWithError(f.error().message().c_str());
          return;
        }
        frame_bytes += f->size();
        frame_sizes.push_back(f->size());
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
    state.PauseTiming();
    seal_only += seal_only_seconds(frame_sizes);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fed_total));
  state.counters["frame_bytes_per_byte"] =
      fed_total ? static_cast<double>(frame_bytes) / static_cast<double>(fed_total) : 0;
  if (reset) state.counters["peak_rss_mib"] = peak_rss_mib();
  if (seal_only > 0) {
    const double ceiling = static_cast<double>(fed_total) / seal_only;
    state.counters["sealing_only_bytes_per_cpu_s"] =
        benchmark::Counter(ceiling, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    // The sealing's seconds over the flood's: the flood's rate as a share of the ceiling.
    state.counters["vs_sealing_only"] = benchmark::Counter(seal_only, benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_YesFloodSendingSide)->Args({80, 24})->Args({120, 40})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace flood_bench
}  // namespace qv::session
