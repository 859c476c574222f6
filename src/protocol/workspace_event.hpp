#pragma once
// Notices the workspace service sends unasked: the envelope and the four event kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

struct GitProgressEvent {
  std::string operation_id;
  std::string phase;
  std::string message;
  std::optional<uint8_t> percent;  // written as nil when absent
  bool completed = false;
  std::optional<bool> success;  // written as nil when absent
  bool operator==(const GitProgressEvent&) const = default;
};

struct GitStatusChangedEvent {
  std::string fingerprint;
  bool operator==(const GitStatusChangedEvent&) const = default;
};

struct ShellOutputEvent {
  std::string shell_id;
  uint64_t output_seq = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const ShellOutputEvent&) const = default;
};

struct ShellExitEvent {
  std::string shell_id;
  std::optional<int32_t> code;  // written as nil when absent
  bool operator==(const ShellExitEvent&) const = default;
};

// Adjacently tagged by "kind"/"value": git_progress, git_status_changed, shell_output, shell_exit.
using WorkspaceEvent = std::variant<GitProgressEvent, GitStatusChangedEvent, ShellOutputEvent, ShellExitEvent>;

struct WorkspaceEventEnvelope {
  std::string project_id;
  uint64_t event_seq = 0;
  WorkspaceEvent event;
  bool operator==(const WorkspaceEventEnvelope&) const = default;
};

// Writes the envelope's map (the value under the PlainMsg kind key).
void write_workspace_event_envelope(Writer& w, const WorkspaceEventEnvelope& e);
void write_workspace_event(Writer& w, const WorkspaceEvent& e);
void write_success_field(Writer& w, std::optional<bool> success);
// The envelope's map, exactly as write_workspace_event_envelope writes it.
uint64_t workspace_event_envelope_len(const WorkspaceEventEnvelope& e);

// Reads the envelope in map or array form; throws DecodeError.
WorkspaceEventEnvelope read_workspace_event_envelope(Reader& r);
WorkspaceEvent read_workspace_event(Reader& r);

}  // namespace qv::proto
