/*
 * Moves the request's active alternative into the serve_op overload for its type, returning that
 * overload's result.
 */
#include "workspace/dispatch.hpp"

#include <variant>

namespace qv::workspace {

proto::WorkspaceResult dispatch_workspace_op(WorkspaceService& service, proto::WorkspaceRequest operation) {
  return std::visit([&](auto&& args) { return serve_op(service, std::move(args)); }, std::move(operation));
}

}  // namespace qv::workspace
