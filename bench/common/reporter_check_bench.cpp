// Benchmarks that end each way a benchmark can, for the check of the reporter's exit
// (reporter_check.py).
#include <benchmark/benchmark.h>

#include "common/checked_reporter.hpp"

namespace reporter_check_bench {

void BM_Runs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_Runs)->Iterations(1);

void BM_SkipsItself(benchmark::State& state) { qv::bench::skip(state, "the tool is not installed"); }
BENCHMARK(BM_SkipsItself)->Iterations(1);

void BM_Fails(benchmark::State& state) {
  for (auto _ : state) state.SkipWithError("the answer was wrong");
}
BENCHMARK(BM_Fails)->Iterations(1);

}  // namespace reporter_check_bench
