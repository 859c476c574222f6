// What one received message may cost in memory: a workspace_request git_stage as the app sends
// it, deflated, its payload inflating to just under the 16 MiB a payload may inflate to. The
// hostile shape holds as many empty paths as fit (one byte each on the wire, about 16 KiB
// deflated); the at-cap shape holds the most paths a request may carry, each as long as the
// decoded size a message may take allows. Counter peak_rss_mib: what inflating and decoding
// the payload adds to the resident high-water mark. Anchor: inflating it alone
// (inflate_peak_rss_mib); x_inflate is the one over the other.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/compression.hpp"
#include "protocol/decode_limits.hpp"
#include "protocol/msgpack_writer.hpp"
#include "protocol/plain_msg.hpp"
#include "support/git_stage_payload.hpp"
#include "support/peak_rss.hpp"

using namespace qv::proto;

namespace decode_cost_bench {

using qv::testing::reset_peak_rss;
using qv::testing::status_mib;

std::vector<uint8_t> git_stage_payload(uint64_t count, size_t len) {
  return qv::testing::git_stage_payload("stage", "project", count, len);
}

// The most paths of `len` bytes whose payload stays within the inflate limit.
uint64_t paths_that_fit(size_t len) {
  const size_t head = git_stage_payload(0, len).size() + 4;  // the list's header grows to 5 bytes
  return (kMaxDecompressedPayload - head) / str_len(len);
}

struct Peak {
  double mib = 0;
  bool ok = false;
};

// The high-water mark `run` adds above the resident size before it. Memory freed earlier is
// given back first: reused, it would be counted as resident before the run.
template <class F>
Peak peak_of(F&& run) {
  malloc_trim(0);
  if (!reset_peak_rss()) return {};
  const double before = status_mib("VmRSS");
  run();
  return {status_mib("VmHWM") - before, true};
}

void run_case(benchmark::State& state, uint64_t count, size_t len) {
  const std::vector<uint8_t> frame = compress_payload(git_stage_payload(count, len), true);
  Peak decode_peak;
  Peak inflate_peak;
  bool accepted = false;
  for (auto _ : state) {
    inflate_peak = peak_of([&] {
      auto payload = decompress_payload(frame);
      benchmark::DoNotOptimize(payload);
    });
    decode_peak = peak_of([&] {
      auto payload = decompress_payload(frame);
      if (!payload) return;
      auto msg = decode_plain_msg(payload->bytes());
      accepted = msg.ok() && !std::get<WorkspaceRequestEnvelope>(*msg).refusal;
      benchmark::DoNotOptimize(msg);
    });
  }
  state.counters["paths"] = static_cast<double>(count);
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["accepted"] = accepted ? 1 : 0;
  if (decode_peak.ok && inflate_peak.ok) {
    state.counters["peak_rss_mib"] = decode_peak.mib;
    state.counters["inflate_peak_rss_mib"] = inflate_peak.mib;
    state.counters["x_inflate"] = inflate_peak.mib > 0 ? decode_peak.mib / inflate_peak.mib : 0;
  }
}

void BM_HostileEmptyPaths(benchmark::State& state) { run_case(state, paths_that_fit(0), 0); }

void BM_PathsAtCap(benchmark::State& state) {
  // Each path as long as the decoded size allows the most paths a request may carry.
  const size_t len = kMaxDecodedBytes / kMaxRequestPaths - sizeof(std::string) - 1;
  run_case(state, kMaxRequestPaths, len);
}

BENCHMARK(BM_HostileEmptyPaths)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathsAtCap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace decode_cost_bench
