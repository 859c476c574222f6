// The archive branch. Until the archive listers are built, an archive is answered as an
// operation this service does not support.
#include "workspace/preview_hooks.hpp"

namespace qv::workspace {

WsResult<proto::FilePreview> preview_archive(const std::string&, ArchiveKind, std::string_view, uint64_t) {
  return fail(make_error(WorkspaceErrorCode::Unsupported, "archive previews are not supported", false));
}

}  // namespace qv::workspace
