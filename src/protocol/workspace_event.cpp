#include "protocol/workspace_event.hpp"

namespace qv::proto {

void write_workspace_event_envelope(Writer& w, const WorkspaceEventEnvelope&) { w.map_header(0); }

WorkspaceEventEnvelope read_workspace_event_envelope(Reader&) {
  throw DecodeError("workspace_event payloads are not supported yet");
}

}  // namespace qv::proto
