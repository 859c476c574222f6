#include "workspace/errors.hpp"

#include <cerrno>

namespace qv::workspace {

namespace {
thread_local CancelFlag tls_cancel_token;
}

WorkspaceError map_io_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return make_error(WorkspaceErrorCode::NotFound, "path was not found", false);
    case EACCES:
    case EPERM: return make_error(WorkspaceErrorCode::PermissionDenied, "permission denied", false);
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

CancelFlag set_cancel_token(CancelFlag flag) {
  CancelFlag previous = std::move(tls_cancel_token);
  tls_cancel_token = std::move(flag);
  return previous;
}

void restore_cancel_token(CancelFlag previous) { tls_cancel_token = std::move(previous); }

bool cancel_requested() { return tls_cancel_token && tls_cancel_token->load(); }

}  // namespace qv::workspace
