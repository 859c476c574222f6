#pragma once
// How a run ends before all of its child's output is out: the console output failed, or a
// termination signal asked the run to end. One rule for each, used by every run: the local run
// and the paired session, and through them the launcher's runs and the GUI host's.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "platform/event.hpp"
#include "platform/termination.hpp"

namespace qv::session {

// A failed write of the child's output to the console. The output thread reports it and reads the
// child's output on to its end without writing it (a child blocked on a full pseudo terminal
// would never exit); the child waiter then ends the run as a closing terminal would
// (wait_for_child). Threading: any thread may report and read it.
class OutputFailure {
 public:
  static Result<std::shared_ptr<OutputFailure>> create();
  // The first failure counts; later ones are the same output failing again.
  void report(int err);
  // The errno value of the first failed write, 0 while none failed.
  int error() const { return error_.load(); }
  // Polls readable once a write failed.
  int fd() const { return wake_.fd(); }

 private:
  explicit OutputFailure(platform::WakeEvent wake) : wake_(std::move(wake)) {}
  platform::WakeEvent wake_;
  std::atomic<int> error_{0};
};

// What a failed write (`err`, 0 for none) means for the run's result, as for a Unix filter. The
// reader gone (EPIPE) ends the run as SIGPIPE ends a filter: nothing is said, and the process
// exits with 128 + SIGPIPE (platform::end_as_signal), which is what a shell reports for a
// filter SIGPIPE ended. Any other error (a full disk, a terminal gone) is the run's error,
// naming it, and the process exits with 1.
Result<void> output_failure_outcome(int err);

// After a termination signal the run ends within this long, whatever output still waits to be
// taken: the child's last words reach a terminal that reads, but whoever asked for the end does
// not wait for a reader that may never come (a stuck pager, a stopped consumer, a relay that
// takes nothing).
inline constexpr std::chrono::milliseconds kEndRequestedOutputLimit{1000};

// The cut a termination signal makes in a wait for output: none until the signal is seen, then
// kEndRequestedOutputLimit after it was first seen (a signal that came before the wait began is
// seen at its first look). Decided here, polled by the waits.
class EndRequest {
 public:
  // `watch` may be none: then nothing is cut.
  explicit EndRequest(const platform::TerminationWatch* watch) : watch_(watch) {}
  // A termination signal came.
  bool requested() const { return watch_ && watch_->signal() != 0; }
  // True once the wait is to end, whatever still waits.
  bool cut(std::chrono::steady_clock::time_point now);
  // When cut() turns true, once a signal was seen; none before.
  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }

 private:
  const platform::TerminationWatch* watch_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace qv::session
