/*
 * Settles how a run ends: the first output error is kept and wakes its watcher, and an end request
 * starts a time limit.
 */
#include "session/run_end.hpp"

#include <cerrno>
#include <csignal>

#include "base/atomic_file.hpp"

namespace qv::session {

Result<std::shared_ptr<OutputFailure>> OutputFailure::create() {
  auto wake = platform::WakeEvent::create();
  if (!wake) return fail(Error(wake.error()).context("failed to watch the output"));
  return std::shared_ptr<OutputFailure>(new OutputFailure(std::move(*wake)));
}

void OutputFailure::report(int err) {
  int none = 0;
  // Once a nonzero error is stored, later reports neither replace it nor signal.
  if (error_.compare_exchange_strong(none, err)) wake_.signal();
}

Result<void> output_failure_outcome(int err) {
  if (err == 0) return {};
  if (err == EPIPE) {
    platform::end_as_signal(SIGPIPE);
    return {};
  }
  return fail(Error(qv::describe_os_error(err)).context("failed to write the output"));
}

bool EndRequest::cut(std::chrono::steady_clock::time_point now) {
  // The time runs from the first call that sees the request.
  if (!deadline_ && requested()) deadline_ = now + kEndRequestedOutputLimit;
  return deadline_ && now >= *deadline_;
}

}  // namespace qv::session
