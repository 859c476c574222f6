// Google Benchmark's main, with the exit status saying whether every benchmark ran.
#include <benchmark/benchmark.h>

#include <memory>
#include <utility>

#include "common/checked_reporter.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::unique_ptr<benchmark::BenchmarkReporter> display(benchmark::CreateDefaultDisplayReporter());
  qv::bench::CheckedReporter reporter(std::move(display));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.exit_code();
}
