#pragma once
// Placeholder until the workspace request vocabulary lands: the PlainMsg kind exists, its
// payload does not decode yet.
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

struct WorkspaceRequestEnvelope {
  bool operator==(const WorkspaceRequestEnvelope&) const = default;
};

// Writes the envelope's map (the value under the PlainMsg kind key).
void write_workspace_request_envelope(Writer& w, const WorkspaceRequestEnvelope& e);
// Reads the envelope in map or array form; throws DecodeError.
WorkspaceRequestEnvelope read_workspace_request_envelope(Reader& r);

}  // namespace qv::proto
