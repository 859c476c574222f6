#include "protocol/workspace_request.hpp"

namespace qv::proto {

void write_workspace_request_envelope(Writer& w, const WorkspaceRequestEnvelope&) { w.map_header(0); }

WorkspaceRequestEnvelope read_workspace_request_envelope(Reader&) {
  throw DecodeError("workspace_request payloads are not supported yet");
}

}  // namespace qv::proto
