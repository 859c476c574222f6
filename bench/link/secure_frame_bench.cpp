// Sealing and opening of secure frames beside raw ChaCha20-Poly1305 (libsodium) on the same
// bytes: the encoded PlainMsg with associated data of the same length. bytes_per_second counts
// the encoded message, so frame and raw figures of one size compare directly. Uncompressed
// frames of 1 KiB and more are sealed by OpenSSL's ChaCha20-Poly1305 where it has it, so they can
// pass the anchor.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "link/secure_session.hpp"

namespace qv::link {
namespace secure_frame_bench {

SessionKeys bench_keys() {
  SessionKeys k;
  k.keys[0].fill(0x11);
  k.keys[1].fill(0x22);
  return k;
}

proto::InputEventV2 input_of(size_t n) {
  proto::InputEventV2 m;
  m.input_stream_id = "input-0123456789";
  m.input_seq = 42;
  m.bytes.assign(n, 'x');
  return m;
}

constexpr std::string_view kRoom = "room-ABCDEFGH_12";

std::vector<uint8_t> encoded(size_t n) { return *proto::encode_plain_msg(proto::PlainMsg(input_of(n))); }

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10); }

void BM_SealFrame(benchmark::State& state) {
  SecureSession s = new_secure_session(std::string(kRoom), bench_keys());
  const proto::PlainMsg msg(input_of(static_cast<size_t>(state.range(0))));
  const size_t payload = encoded(static_cast<size_t>(state.range(0))).size();
  for (auto _ : state) {
    auto frame = encode_secure_frame(s, Direction::CliToApp, msg);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload));
}
BENCHMARK(BM_SealFrame)->Apply(sizes);

// What the raw anchors work on: the encoded message of a size, its associated data and nonce.
struct RawInput {
  RawInput(size_t n, Direction d)
      : key(bench_keys().keys[static_cast<size_t>(d)]),
        payload(encoded(n)),
        aad(secure_frame_aad(kRoom, d, 1, "input_event_v2")),
        nonce(frame_nonce(d, 1)) {}
  Key32 key;
  std::vector<uint8_t> payload, aad;
  Nonce12 nonce;
};

// Anchor: the same payload sealed by libsodium into a buffer it keeps.
void BM_RawAeadSeal(benchmark::State& state) {
  const RawInput in(static_cast<size_t>(state.range(0)), Direction::CliToApp);
  const auto& [key, payload, aad, nonce] = in;
  std::vector<uint8_t> out(payload.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, payload.data(), payload.size(), aad.data(), aad.size(),
                                              nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_RawAeadSeal)->Apply(sizes);

// Opens a frame as the program's input side does (decoded envelope in, message out).
template <class Msg>
void open_bench(benchmark::State& state, Msg msg) {
  SecureSession app = new_secure_session(std::string(kRoom), bench_keys());
  const size_t payload = proto::encode_plain_msg(proto::PlainMsg(msg))->size();
  auto bytes = encode_secure_frame(app, Direction::AppToCli, proto::PlainMsg(std::move(msg)));
  auto frame = proto::decode_outer_frame(*bytes);
  for (auto _ : state) {
    auto opened = decrypt_secure_frame(*frame, app.keys);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload));
}
// The kinds are tried in the protocol's fixed order, one tag check each: terminal_patch_v2
// (the app's usual kind) is first, input_event_v2 (the input side's usual kind) second, so it
// pays one failed tag check over its ciphertext; process_exit is tried last.
void BM_OpenInputEvent(benchmark::State& state) { open_bench(state, input_of(static_cast<size_t>(state.range(0)))); }
void BM_OpenPatchFirstKind(benchmark::State& state) {
  proto::TerminalPatchV2 patch;
  patch.terminal_run_id = "run-0123456789";
  patch.ops.emplace_back(proto::SetTitleOp{std::string(static_cast<size_t>(state.range(0)), 't')});
  open_bench(state, patch);
}
void BM_OpenProcessExitLastKind(benchmark::State& state) { open_bench(state, proto::ProcessExit{0}); }
BENCHMARK(BM_OpenInputEvent)->Apply(sizes);
BENCHMARK(BM_OpenPatchFirstKind)->Arg(64 << 10);
BENCHMARK(BM_OpenProcessExitLastKind);

// Anchor: libsodium opening the same payload once, with the right associated data.
void BM_RawAeadOpen(benchmark::State& state) {
  const RawInput in(static_cast<size_t>(state.range(0)), Direction::AppToCli);
  const auto& [key, payload, aad, nonce] = in;
  std::vector<uint8_t> sealed(payload.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &n, payload.data(), payload.size(), aad.data(), aad.size(),
                                            nullptr, nonce.data(), key.data());
  std::vector<uint8_t> out(payload.size());
  for (auto _ : state) {
    unsigned long long m = 0;
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &m, nullptr, sealed.data(), sealed.size(),
                                                       aad.data(), aad.size(), nonce.data(), key.data());
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_RawAeadOpen)->Apply(sizes);

}  // namespace secure_frame_bench
}  // namespace qv::link
