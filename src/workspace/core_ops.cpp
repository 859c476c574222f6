// The operations the dispatcher answers itself, and the file operations.
#include "workspace/dispatch.hpp"
#include "workspace/file_preview.hpp"
#include "workspace/listing.hpp"
#include "workspace/service.hpp"

namespace qv::workspace {

namespace {
// Largest `limit` of git_history, as the app is told.
constexpr uint16_t kGitHistoryPageSize = 20;

// One answer for the three shell requests below, so their code and wording cannot drift apart.
proto::WorkspaceResult refuse_shell_synchronization() {
  return make_error(WorkspaceErrorCode::Unsupported, "shell synchronization requires terminal_stream_v2", false);
}
}  // namespace

// The serve_op overloads are told apart by request type alone, so each operation needs its own.
// Here everything but shell_limit is fixed at build time.
proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::Capabilities&&) {
  proto::WorkspaceCapabilities caps;
  caps.files = caps.git_read = caps.git_write = caps.shell = true;
  caps.directory_page_size = kPageSizeLimit;
  // The casts narrow without a check: a limit raised above 65535 here, or above 32 bits for the
  // preview limits below, would be announced as a smaller number.
  caps.directory_entry_limit = static_cast<uint16_t>(kDirectoryEntryLimit);
  caps.git_history_page_size = kGitHistoryPageSize;
  // The same kPreviewLimits go to handle_read_file below, so the limits announced and those passed
  // to the reader change together.
  caps.text_preview_limit = static_cast<uint32_t>(kPreviewLimits.text_preview_limit);
  caps.image_preview_limit = static_cast<uint32_t>(kPreviewLimits.image_preview_limit);
  // `shell` stays true even when the service has shells disabled; a limit of 0 is what tells the
  // app.
  caps.shell_limit = service.shell_enabled() ? 1 : 0;
  return proto::WorkspaceResponse(std::in_place_index<answer_kind::kCapabilities>, caps);
}

// The lifecycle answers every cancel before dispatch; this one is never reached from it.
proto::WorkspaceResult serve_op(WorkspaceService&, proto::req::Cancel&&) {
  return proto::WorkspaceResponse(std::in_place_index<answer_kind::kAck>);
}

// Offset and limit are passed on as the request gave them; this layer does no range check.
proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::ListDirectory&& a) {
  return answer_as<answer_kind::kDirectory>(handle_list_directory(service.files(), a.path, a.offset, a.limit));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::SearchFiles&& a) {
  return answer_as<answer_kind::kFileSearch>(handle_search_files(service.files(), a.query, a.limit));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::ReadFile&& a) {
  return answer_as<answer_kind::kFile>(
      handle_read_file(service.files(), a.path, a.max_bytes, a.image_variant, kPreviewLimits));
}

// The request's contents are dropped unread and the service is not touched, so these calls change
// no state.
proto::WorkspaceResult serve_op(WorkspaceService&, proto::req::ShellInput&&) { return refuse_shell_synchronization(); }
proto::WorkspaceResult serve_op(WorkspaceService&, proto::req::ShellResize&&) { return refuse_shell_synchronization(); }
proto::WorkspaceResult serve_op(WorkspaceService&, proto::req::ShellSnapshot&&) {
  return refuse_shell_synchronization();
}

}  // namespace qv::workspace
