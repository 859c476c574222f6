// Payload compression beside zlib's own one-shot calls on the same bytes: the one-shot
// compress_payload, and a sender's PayloadCompressor kept from payload to payload, as a secure
// session keeps it.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>

#include "protocol/compression.hpp"

using namespace qv::proto;

namespace compression_bench {

// Terminal-like payload: repetitive text with some variation.
std::vector<uint8_t> sample_payload(size_t n) {
  std::vector<uint8_t> p(n);
  const char* words = "src/session/output.cpp:42: warning: unused variable 'x' [-Wunused]\n";
  size_t wl = std::strlen(words);
  // The text is 67 characters long and 7 shares no factor with 67, so each block of 67 bytes takes
  // every character once, in shuffled order. i / wl moves the start on by one per block: i = 0
  // reads index 0, and i = 67 reads (469 + 1) % 67 = 1. The pattern repeats after 67 * 67 = 4489
  // bytes, well inside deflate's 32 KiB window.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(words[(i * 7 + i / wl) % wl]);
  return p;
}

constexpr size_t kSize = 256 * 1024;

void BM_CompressPayload(benchmark::State& state) {
  auto p = sample_payload(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(compress_payload(p, true).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_CompressPayload);

void BM_SessionCompressor(benchmark::State& state) {
  auto p = sample_payload(kSize);
  // Built outside the loop, so its set-up is not timed and its state carries over from one
  // iteration to the next.
  PayloadCompressor c;
  for (auto _ : state) {
    auto stream = c.deflate_stream(p);
    benchmark::DoNotOptimize(stream ? stream->size() : 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_SessionCompressor);

void BM_ZlibCompress2Reference(benchmark::State& state) {
  auto p = sample_payload(kSize);
  // compressBound gives the worst-case size for this input, so compress2 cannot run out of room.
  std::vector<uint8_t> out(compressBound(kSize));
  for (auto _ : state) {
    // len is the buffer's capacity going in and the compressed size coming out, so it has to be
    // set again before every call.
    uLongf len = out.size();
    compress2(out.data(), &len, p.data(), kSize, 6);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ZlibCompress2Reference);

void BM_DecompressPayload(benchmark::State& state) {
  // Compressed once before the timing; the rate below counts inflated bytes, not the smaller
  // framed ones.
  auto framed = compress_payload(sample_payload(kSize), true);
  for (auto _ : state) benchmark::DoNotOptimize(decompress_payload(framed).value().bytes().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DecompressPayload);

void BM_ZlibUncompressReference(benchmark::State& state) {
  auto p = sample_payload(kSize);
  std::vector<uint8_t> packed(compressBound(kSize));
  // After compress2, plen holds the real packed length, which uncompress needs below in place of
  // packed.size().
  uLongf plen = packed.size();
  compress2(packed.data(), &plen, p.data(), kSize, 6);
  std::vector<uint8_t> out(kSize);
  for (auto _ : state) {
    uLongf len = out.size();
    uncompress(out.data(), &len, packed.data(), plen);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ZlibUncompressReference);

void BM_DecompressStoredIsAView(benchmark::State& state) {
  auto framed = compress_payload(sample_payload(kSize), false);
  // Takes just the data pointer, so the loop itself reads none of the payload's bytes, though
  // kSize of them are counted per iteration.
  for (auto _ : state) benchmark::DoNotOptimize(decompress_payload(framed).value().bytes().data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DecompressStoredIsAView);

}  // namespace compression_bench
