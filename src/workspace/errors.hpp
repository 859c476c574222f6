#pragma once
// The workspace errors every handler shares, and the per-thread cancellation token and request
// deadline.
//
// Threading: the token and the deadline are thread-local. The lifecycle installs a request's
// cancel flag and deadline on the pool thread that serves it, around the dispatcher call only;
// long-running handlers poll cancel_requested() (and walks request_deadline_passed()) between
// units of work. Any thread may set a flag.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.hpp"
#include "protocol/workspace_response.hpp"

namespace qv::workspace {

using proto::WorkspaceError;
using proto::WorkspaceErrorCode;

template <class T>
using WsResult = Result<T, WorkspaceError>;

inline WorkspaceError make_error(WorkspaceErrorCode code, std::string message, bool retryable) {
  return WorkspaceError{code, std::move(message), retryable};
}

// Only the kind of the failure counts; the system's own text is dropped. ENOTDIR maps like ENOENT.
// ELOOP (a link loop, more links than a lookup follows) is not found, "too many levels of
// symbolic links". ENAMETOOLONG and EROFS are "workspace I/O failed" like any other failure, but
// not retryable: only a passing condition is.
WorkspaceError map_io_error(int err);
inline WorkspaceError map_io_error(std::error_code ec) { return map_io_error(ec.value()); }
WorkspaceError cancelled_error();
WorkspaceError timed_out_error();
WorkspaceError path_outside_project_error();
WorkspaceError busy_error();
WorkspaceError invalid_request_error(std::string message);

// The cancel flag of one running request.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Puts `flag` into this thread's slot and returns what the slot held.
CancelFlag set_cancel_token(CancelFlag flag);
// Puts `previous` back, releasing the flag that was installed.
void restore_cancel_token(CancelFlag previous);
// True exactly when this thread's slot holds a flag and the flag is set.
bool cancel_requested();

// Installs a flag for one scope.
class ScopedCancelToken {
 public:
  explicit ScopedCancelToken(CancelFlag flag) : previous_(set_cancel_token(std::move(flag))) {}
  ~ScopedCancelToken() { restore_cancel_token(std::move(previous_)); }
  ScopedCancelToken(const ScopedCancelToken&) = delete;
  ScopedCancelToken& operator=(const ScopedCancelToken&) = delete;

 private:
  CancelFlag previous_;
};

// Whether a request whose deadline is `deadline_unix_ms` (milliseconds since 1970) is late at
// `now`: a deadline equal to now is not; a clock before 1970 never is.
bool past_deadline(std::chrono::system_clock::time_point now, uint64_t deadline_unix_ms);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Installs a request's deadline, judged by `wall` (which must outlive the scope), for one scope.
class ScopedRequestDeadline {
 public:
  ScopedRequestDeadline(uint64_t deadline_unix_ms, const WallClock& wall);
  ~ScopedRequestDeadline();
  ScopedRequestDeadline(const ScopedRequestDeadline&) = delete;
  ScopedRequestDeadline& operator=(const ScopedRequestDeadline&) = delete;

 private:
  const WallClock* previous_wall_;
  uint64_t previous_deadline_;
};

// True once this thread's request is past its deadline; false without one installed.
bool request_deadline_passed();

// Why this thread's request should stop now: "cancelled" when its flag is set, else "timeout"
// once it is past its deadline; nothing while it may go on.
std::optional<WorkspaceError> request_stop_reason();

}  // namespace qv::workspace
