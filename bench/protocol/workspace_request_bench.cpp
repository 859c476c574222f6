// Workspace requests: decoding with "op" first (read in place) against "args" first (skipped,
// then re-read), and predicting the written length without writing.
#include <benchmark/benchmark.h>

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"
#include "protocol/workspace_request.hpp"

using namespace qv::proto;

namespace workspace_request_bench {

// A git_stage of many paths: a request whose size comes from its arguments.
WorkspaceRequest sample() {
  req::GitStage stage;
  for (int i = 0; i < 256; ++i) stage.paths.push_back("src/component_" + std::to_string(i) + "/file.cpp");
  return stage;
}

// The operation value as written ("op" first), and the same with "args" first.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> encodings() {
  std::vector<uint8_t> written;
  Writer w(written);
  write(w, sample());
  std::vector<uint8_t> op_first = written;
  // 0x82, "op", "git_stage", then "args" and its map.
  const size_t args_at = 1 + 3 + 10;
  std::vector<uint8_t> args_first{0x82};
  args_first.insert(args_first.end(), op_first.begin() + args_at, op_first.end());
  args_first.insert(args_first.end(), op_first.begin() + 1, op_first.begin() + args_at);
  return {op_first, args_first};
}

void run_decode(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  for (auto _ : state) {
    Reader r(bytes);
    auto req = read<WorkspaceRequest>(r);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_DecodeOpFirst(benchmark::State& state) { run_decode(state, encodings().first); }
void BM_DecodeArgsFirst(benchmark::State& state) { run_decode(state, encodings().second); }

void BM_CountOperation(benchmark::State& state) {
  const auto req = sample();
  for (auto _ : state) {
    EncodedLenCounter c;
    Writer w(c);
    write(w, req);
    benchmark::DoNotOptimize(c.count);
  }
}

void BM_WriteOperation(benchmark::State& state) {
  const auto req = sample();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    Writer w(out);
    write(w, req);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_DecodeOpFirst);
BENCHMARK(BM_DecodeArgsFirst);
BENCHMARK(BM_CountOperation);
BENCHMARK(BM_WriteOperation);

}  // namespace workspace_request_bench
