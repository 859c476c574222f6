/*
 * Builds the errors that workspace handlers answer with and tells running work when to stop. The
 * cancel flag and the deadline are kept per thread, so code deep in a request can poll them
 * without having them passed down. Whoever installs either one must put the previous value back on
 * the same thread, or the thread's next request inherits it.
 */
#include "workspace/errors.hpp"

#include <cerrno>

namespace qv::workspace {

namespace {
thread_local CancelFlag tls_cancel_token;

// Holds only the clock's address, so the clock must outlive the scope that installed it.
struct DeadlineSlot {
  const WallClock* wall = nullptr;  // none installed
  uint64_t deadline_unix_ms = 0;
};
thread_local DeadlineSlot tls_deadline;
}  // namespace

WorkspaceError map_io_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return make_error(WorkspaceErrorCode::NotFound, "path was not found", false);
    case EACCES:
    case EPERM: return make_error(WorkspaceErrorCode::PermissionDenied, "permission denied", false);
    // A link loop or a chain too long to follow leads nowhere, as a dangling link does; it, a
    // path too long or a read-only file system stays so however often the request is sent again.
    case ELOOP: return make_error(WorkspaceErrorCode::NotFound, "too many levels of symbolic links", false);
    case ENAMETOOLONG:
    case EROFS: return make_error(WorkspaceErrorCode::Internal, "workspace I/O failed", false);
    default: return make_error(WorkspaceErrorCode::Internal, "workspace I/O failed", true);
  }
}

WorkspaceError cancelled_error() {
  return make_error(WorkspaceErrorCode::Cancelled, "workspace request was cancelled", true);
}
WorkspaceError timed_out_error() {
  return make_error(WorkspaceErrorCode::Timeout, "workspace request timed out", true);
}
WorkspaceError path_outside_project_error() {
  return make_error(WorkspaceErrorCode::PathOutsideProject, "path is outside the current project", false);
}
WorkspaceError busy_error() { return make_error(WorkspaceErrorCode::Busy, "workspace is busy", true); }
WorkspaceError invalid_request_error(std::string message) {
  return make_error(WorkspaceErrorCode::InvalidRequest, std::move(message), false);
}

// The caller keeps the returned flag and hands it to restore_cancel_token, which lets
// installations nest.
CancelFlag set_cancel_token(CancelFlag flag) {
  CancelFlag previous = std::move(tls_cancel_token);
  tls_cancel_token = std::move(flag);
  return previous;
}

void restore_cancel_token(CancelFlag previous) { tls_cancel_token = std::move(previous); }

bool cancel_requested() { return tls_cancel_token && tls_cancel_token->load(); }

bool past_deadline(std::chrono::system_clock::time_point now, uint64_t deadline_unix_ms) {
  const auto since_epoch = now.time_since_epoch();
  // A clock before 1970 gives a negative count, which would turn into a huge unsigned number and
  // look long past the deadline.
  if (since_epoch.count() < 0) return false;
  const auto now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // The deadline's own millisecond still counts as in time: with a deadline of 1000, 1000.9 ms
  // truncates to 1000 and passes, 1001 does not.
  return now_ms > deadline_unix_ms;
}

ScopedRequestDeadline::ScopedRequestDeadline(uint64_t deadline_unix_ms, const WallClock& wall)
    : previous_wall_(tls_deadline.wall), previous_deadline_(tls_deadline.deadline_unix_ms) {
  tls_deadline = {&wall, deadline_unix_ms};
}

ScopedRequestDeadline::~ScopedRequestDeadline() { tls_deadline = {previous_wall_, previous_deadline_}; }

bool request_deadline_passed() {
  return tls_deadline.wall != nullptr && past_deadline((*tls_deadline.wall)(), tls_deadline.deadline_unix_ms);
}

std::optional<WorkspaceError> request_stop_reason() {
  // Asked first, so a request both cancelled and late reports Cancelled.
  if (cancel_requested()) return cancelled_error();
  if (request_deadline_passed()) return timed_out_error();
  return std::nullopt;
}

}  // namespace qv::workspace
