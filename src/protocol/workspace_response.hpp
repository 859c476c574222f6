#pragma once
// Placeholder until the workspace response vocabulary lands: the PlainMsg kind exists, its
// payload does not decode yet.
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

struct WorkspaceResponseEnvelope {
  bool operator==(const WorkspaceResponseEnvelope&) const = default;
};

// Writes the envelope's map (the value under the PlainMsg kind key).
void write_workspace_response_envelope(Writer& w, const WorkspaceResponseEnvelope& e);
// Reads the envelope in map or array form; throws DecodeError.
WorkspaceResponseEnvelope read_workspace_response_envelope(Reader& r);

}  // namespace qv::proto
