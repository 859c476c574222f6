// Writer, counter and reader throughput on a row-like mix of values, beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

using namespace qv::proto;

namespace msgpack_bench {

// One "cell run": a small map of integers and a short string, as the terminal mirror writes many.
void write_items(Writer& w, int n) {
  for (int i = 0; i < n; ++i) {
    // The header promises three pairs, so exactly three keys with their values must follow; adding
    // a field means raising this count.
    w.map_header(3);
    w.key("attr_id");
    // Values 0 to 299 cross MessagePack's integer size steps: up to 127 fits one byte, up to 255
    // takes two, and 256 to 299 takes three.
    w.uint(static_cast<uint64_t>(i % 300));
    w.key("text");
    w.str("hello, world of cells");
    w.key("line_id");
    w.uint(1000000 + static_cast<uint64_t>(i));
  }
}

constexpr int kItems = 4096;

void BM_Write(benchmark::State& state) {
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // clear() keeps the vector's capacity, so only the first pass pays for growth.
    out.clear();
    Writer w(out);
    write_items(w, kItems);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Write);

void BM_Count(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    EncodedLenCounter c;
    // The same write_items runs over a counter instead of a vector, so the count follows the same
    // calls as the encoding.
    Writer w(c);
    write_items(w, kItems);
    bytes = c.count;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Count);

void BM_Read(benchmark::State& state) {
  std::vector<uint8_t> in;
  Writer w(in);
  write_items(w, kItems);
  for (auto _ : state) {
    Reader r(in);
    uint64_t sum = 0;
    for (int i = 0; i < kItems; ++i) {
      // For a map, h.u is the number of pairs, 3 here; enter() and leave() bracket the reading of
      // its contents.
      Head h = r.read_head();
      r.enter();
      for (uint64_t k = 0; k < h.u; ++k) {
        // The key decides how its value is read: "text" holds a string, the other two hold
        // integers.
        auto key = r.read_str_view();
        if (key == "text") {
          sum += r.read_str_view().size();
        } else {
          sum += r.read_u64();
        }
      }
      r.leave();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Read);

void BM_SkipValue(benchmark::State& state) {
  std::vector<uint8_t> in;
  Writer w(in);
  // Wraps all 4096 maps in one array, so a single skip_value() has to pass over the whole input;
  // without this header it would stop after the first map.
  w.array_header(kItems);
  write_items(w, kItems);
  for (auto _ : state) {
    Reader r(in);
    benchmark::DoNotOptimize(r.skip_value().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_SkipValue);

// Reference: copying the same number of bytes.
void BM_MemcpyReference(benchmark::State& state) {
  std::vector<uint8_t> in;
  Writer w(in);
  write_items(w, kItems);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as observed, so the memcpy cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_MemcpyReference);

}  // namespace msgpack_bench
