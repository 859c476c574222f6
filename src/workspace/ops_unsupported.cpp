// Operations whose handlers are not built yet. Each answers `unsupported`; a handler that lands
// defines its serve_op overload in its own file and deletes its line here.
#include <string>

#include "workspace/dispatch.hpp"

namespace qv::workspace {

namespace {
proto::WorkspaceResult not_supported(const proto::WorkspaceRequest& op) {
  return make_error(WorkspaceErrorCode::Unsupported,
                    "operation " + std::string(proto::operation_name(op)) + " is not supported", false);
}
}  // namespace

#define QV_UNSUPPORTED(Op) \
  proto::WorkspaceResult serve_op(WorkspaceService&, proto::req::Op&& a) { return not_supported(std::move(a)); }

QV_UNSUPPORTED(GitStage)
QV_UNSUPPORTED(GitUnstage)
QV_UNSUPPORTED(GitDiscard)
QV_UNSUPPORTED(GitApplyPatch)
QV_UNSUPPORTED(GitCheckout)
QV_UNSUPPORTED(GitCreateBranch)
QV_UNSUPPORTED(GitRenameBranch)
QV_UNSUPPORTED(GitDeleteBranch)
QV_UNSUPPORTED(GitCreateTag)
QV_UNSUPPORTED(GitCommit)
QV_UNSUPPORTED(GitRemote)
QV_UNSUPPORTED(GitCommitAction)
QV_UNSUPPORTED(GitReset)

#undef QV_UNSUPPORTED

}  // namespace qv::workspace
