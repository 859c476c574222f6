#pragma once
// Where a decoded operation meets the handler that serves it.
//
// Every operation has one overload of serve_op (declared below); dispatch_workspace_op picks it
// by the request's type. An overload lives with its handler (core_ops.cpp, git_write.cpp, ...).
#include "protocol/workspace_request.hpp"
#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"

namespace qv::workspace {

class WorkspaceService;

// Runs on the request's pool thread with its cancel flag installed; holds no lock of its own.
proto::WorkspaceResult dispatch_workspace_op(WorkspaceService& service, proto::WorkspaceRequest operation);

// One operation a line: clang-format re-wraps this list differently on each pass.
// clang-format off
#define QV_WORKSPACE_OPERATIONS(X) \
  X(Capabilities) \
  X(Cancel) \
  X(ListDirectory) \
  X(SearchFiles) \
  X(ReadFile) \
  X(GitSummary) \
  X(GitStatus) \
  X(GitDiff) \
  X(GitHistory) \
  X(GitCommitDetail) \
  X(GitListRefs) \
  X(GitStage) \
  X(GitUnstage) \
  X(GitDiscard) \
  X(GitApplyPatch) \
  X(GitCheckout) \
  X(GitCreateBranch) \
  X(GitRenameBranch) \
  X(GitDeleteBranch) \
  X(GitCreateTag) \
  X(GitCommit) \
  X(GitRemote) \
  X(GitCommitAction) \
  X(GitReset) \
  X(ShellList) \
  X(ShellCreate) \
  X(ShellInput) \
  X(ShellResize) \
  X(ShellSnapshot) \
  X(ShellClose) \
  X(ShellCloseAll)
// clang-format on

#define QV_DECLARE_SERVE_OP(Op) proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::Op&& args);
QV_WORKSPACE_OPERATIONS(QV_DECLARE_SERVE_OP)
#undef QV_DECLARE_SERVE_OP

// A handler's value as the answer kind `Kind` (the WorkspaceResponse index), or its error.
template <size_t Kind, class T>
proto::WorkspaceResult answer_as(WsResult<T> r) {
  if (!r) return std::move(r).error();
  return proto::WorkspaceResponse(std::in_place_index<Kind>, std::move(*r));
}

// The answer kinds, by their index in WorkspaceResponse.
namespace answer_kind {
inline constexpr size_t kCapabilities = 0, kDirectory = 1, kFileSearch = 2, kFile = 3, kGitSummary = 4, kGitStatus = 5,
                        kGitDiff = 6, kGitHistory = 7, kGitCommitDetail = 8, kGitRefs = 9, kGitMutation = 10,
                        kShellList = 11, kShellCreated = 12, kShellSnapshot = 13, kAck = 14;
}

}  // namespace qv::workspace
