// Sealing and opening cost of typical frames; the open of the last kind in the trial order
// shows the price of learning the kind by trying names.
#include <benchmark/benchmark.h>

#include "link/secure_session.hpp"

namespace qv::link {
namespace {

SessionKeys bench_keys() {
  SessionKeys k;
  k.keys[0].fill(0x11);
  k.keys[1].fill(0x22);
  return k;
}

proto::InputEventV2 input_of(size_t n) {
  proto::InputEventV2 m;
  m.bytes.assign(n, 'x');
  return m;
}

void BM_SealInputEvent(benchmark::State& state) {
  SecureSession s = new_secure_session("room-ABCDEFGH_12", bench_keys());
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto frame = encode_secure_frame(s, Direction::CliToApp, input_of(size));
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealInputEvent)->Arg(64)->Arg(64 << 10);

// Opens a frame of the given kind: the first (input_event_v2 is second) or the last in the trial order.
template <class Msg>
void open_bench(benchmark::State& state, Msg msg) {
  SecureSession app = new_secure_session("room-ABCDEFGH_12", bench_keys());
  auto bytes = encode_secure_frame(app, Direction::AppToCli, std::move(msg));
  auto frame = proto::decode_outer_frame(*bytes);
  for (auto _ : state) {
    auto opened = decrypt_secure_frame(*frame, app.keys);
    benchmark::DoNotOptimize(opened);
  }
}
void BM_OpenInputEvent64K(benchmark::State& state) { open_bench(state, input_of(64 << 10)); }
void BM_OpenProcessExitLastKind(benchmark::State& state) { open_bench(state, proto::ProcessExit{0}); }
BENCHMARK(BM_OpenInputEvent64K);
BENCHMARK(BM_OpenProcessExitLastKind);

}  // namespace
}  // namespace qv::link
