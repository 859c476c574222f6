#pragma once
// The workspace errors every handler shares, and the per-thread cancellation token.
//
// Threading: the token is thread-local. The lifecycle installs a request's cancel flag on the
// pool thread that serves it, around the dispatcher call only; long-running handlers poll
// cancel_requested() between units of work. Any thread may set a flag.
#include <atomic>
#include <memory>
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

}  // namespace qv::workspace
