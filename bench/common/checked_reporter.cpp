/*
 * Sorts finished benchmark runs into shown, skipped and failed. skip() puts kSkippedMark before
 * its reason, and ReportRuns looks for that prefix to tell a skip from a failure. Finalize prints
 * both collected lists once the display has finished.
 */
#include "common/checked_reporter.hpp"

#include <ostream>

namespace qv::bench {

void skip(benchmark::State& state, std::string_view why) {
  state.SkipWithError((std::string(kSkippedMark) + std::string(why)).c_str());
}

CheckedReporter::CheckedReporter(std::unique_ptr<benchmark::BenchmarkReporter> display)
    : display_(std::move(display)) {}

bool CheckedReporter::ReportContext(const Context& context) { return display_->ReportContext(context); }

void CheckedReporter::ReportRuns(const std::vector<Run>& runs) {
  std::vector<Run> shown;
  for (const Run& run : runs) {
    if (run.error_occurred && std::string_view(run.error_message).starts_with(kSkippedMark)) {
      skipped_.push_back(run.benchmark_name() + ": " + run.error_message.substr(kSkippedMark.size()));
      continue;
    }
    if (run.error_occurred) failed_.push_back(run.benchmark_name() + ": " + run.error_message);
    // A failed run is both recorded and shown; a skipped one has already left the loop.
    shown.push_back(run);
  }
  // A batch of nothing but skips never reaches the display.
  if (!shown.empty()) display_->ReportRuns(shown);
}

void CheckedReporter::Finalize() {
  display_->Finalize();
  std::ostream& err = GetErrorStream();
  for (const auto& s : skipped_) err << "skipped " << s << "\n";
  for (const auto& f : failed_) err << "failed " << f << "\n";
  if (!failed_.empty()) err << failed_.size() << " benchmark(s) reported an error\n";
  err.flush();
}

}  // namespace qv::bench
