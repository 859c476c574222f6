#pragma once
// The reporter of every benchmark binary: it hands the runs on to the display Google Benchmark
// chose (console, JSON or CSV) and keeps what went wrong, so a benchmark that reports an error
// fails the binary, and with it the smoke run, instead of leaving a line nobody reads. A
// benchmark that cannot run here (a reference tool that is not installed) says so with skip():
// it is named as skipped and fails nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bench {

// How a skip's message starts; any other error is a failure.
inline constexpr std::string_view kSkippedMark = "skipped: ";

// Ends the benchmark as one that cannot run here, saying why ("rg is not installed").
void skip(benchmark::State& state, std::string_view why);

class CheckedReporter : public benchmark::BenchmarkReporter {
 public:
  explicit CheckedReporter(std::unique_ptr<benchmark::BenchmarkReporter> display);

  bool ReportContext(const Context& context) override;
  // Skipped runs are not shown as errors; every other run goes to the display as it is.
  void ReportRuns(const std::vector<Run>& runs) override;
  // After the display's end: "skipped NAME: why" and "failed NAME: error" lines on the error
  // stream, so a machine-read standard output stays as the display wrote it.
  void Finalize() override;

  // 1 when a benchmark failed, else 0.
  int exit_code() const { return failed_.empty() ? 0 : 1; }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> display_;
  std::vector<std::string> skipped_;
  std::vector<std::string> failed_;
};

}  // namespace qv::bench
