#pragma once
// Placeholder until the workspace event vocabulary lands: the PlainMsg kind exists, its
// payload does not decode yet.
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

struct WorkspaceEventEnvelope {
  bool operator==(const WorkspaceEventEnvelope&) const = default;
};

// Writes the envelope's map (the value under the PlainMsg kind key).
void write_workspace_event_envelope(Writer& w, const WorkspaceEventEnvelope& e);
// Reads the envelope in map or array form; throws DecodeError.
WorkspaceEventEnvelope read_workspace_event_envelope(Reader& r);

}  // namespace qv::proto
