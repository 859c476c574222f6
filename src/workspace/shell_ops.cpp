// The shell operations the app may request; input, resize and snapshots travel on the
// workspace_shell terminal stream instead (core_ops.cpp refuses them here).
#include "workspace/dispatch.hpp"
#include "workspace/service.hpp"

namespace qv::workspace {

namespace {
proto::WorkspaceResult ack_or_error(WsResult<void> r) {
  if (!r) return std::move(r).error();
  return proto::WorkspaceResponse(std::in_place_index<answer_kind::kAck>);
}
}  // namespace

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::ShellList&&) {
  return proto::WorkspaceResponse(std::in_place_index<answer_kind::kShellList>, service.shells().list_shells());
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::ShellCreate&& a) {
  return answer_as<answer_kind::kShellCreated>(service.shells().handle_shell_create(a.cols, a.rows));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::ShellClose&& a) {
  return ack_or_error(service.shells().close_shell(a.shell_id));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::ShellCloseAll&&) {
  return ack_or_error(service.shells().close_all_shells());
}

}  // namespace qv::workspace
