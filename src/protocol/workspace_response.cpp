#include "protocol/workspace_response.hpp"

namespace qv::proto {

void write_workspace_response_envelope(Writer& w, const WorkspaceResponseEnvelope&) { w.map_header(0); }

WorkspaceResponseEnvelope read_workspace_response_envelope(Reader&) {
  throw DecodeError("workspace_response payloads are not supported yet");
}

}  // namespace qv::proto
