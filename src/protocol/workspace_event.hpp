/*
 * Plain value types for workspace events, then the tables that name their fields and variants on
 * the wire. An event is a variant holding one of four structs, and the envelope puts a project id
 * and a sequence number around it. The record tables pair each wire key with a member pointer, and
 * the enum table lays an event out as a kind and a value. workspace_event.cpp spells out the same
 * names in the same order for its own writer and reader, so a changed field or alternative has to
 * be changed in both.
 */
#pragma once
// Notices the workspace service sends unasked: the envelope and the four event kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/rec.hpp"

namespace qv::proto {

struct GitProgressEvent {
  std::string operation_id;
  std::string phase;
  std::string message;
  std::optional<uint8_t> percent;  // written as nil when absent
  bool completed = false;
  // Three distinct states: an empty optional does not compare equal to one holding false.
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

using WorkspaceEvent = std::variant<GitProgressEvent, GitStatusChangedEvent, ShellOutputEvent, ShellExitEvent>;

struct WorkspaceEventEnvelope {
  std::string project_id;
  uint64_t event_seq = 0;
  // Starts as an empty GitProgressEvent, the variant's first alternative, until an event is
  // assigned.
  WorkspaceEvent event;
  bool operator==(const WorkspaceEventEnvelope&) const = default;
};

// ---- wire layout ----

template <>
struct Rec<GitProgressEvent> {
  static constexpr std::string_view name = "struct GitProgressEvent";
  static constexpr auto fields =
      std::tuple{field("operation_id", &GitProgressEvent::operation_id), field("phase", &GitProgressEvent::phase),
                 field("message", &GitProgressEvent::message),           field("percent", &GitProgressEvent::percent),
                 field("completed", &GitProgressEvent::completed),       field("success", &GitProgressEvent::success)};
};
template <>
struct Rec<GitStatusChangedEvent> {
  static constexpr std::string_view name = "struct variant WorkspaceEvent::GitStatusChanged";
  static constexpr auto fields = std::tuple{field("fingerprint", &GitStatusChangedEvent::fingerprint)};
};
template <>
struct Rec<ShellOutputEvent> {
  static constexpr std::string_view name = "struct variant WorkspaceEvent::ShellOutput";
  // The ByteString marker sets the vector apart from a list of numbers, in line with
  // write_bytes_field and read_byte_string in workspace_event.cpp.
  static constexpr auto fields =
      std::tuple{field("shell_id", &ShellOutputEvent::shell_id), field("output_seq", &ShellOutputEvent::output_seq),
                 field<ByteString>("bytes", &ShellOutputEvent::bytes)};
};
template <>
struct Rec<ShellExitEvent> {
  static constexpr std::string_view name = "struct variant WorkspaceEvent::ShellExit";
  static constexpr auto fields =
      std::tuple{field("shell_id", &ShellExitEvent::shell_id), field("code", &ShellExitEvent::code)};
};
template <>
struct Enum<WorkspaceEvent> {
  static constexpr std::string_view name = "WorkspaceEvent";
  static constexpr Tagging tagging = Tagging::Adjacent;
  // The tag and content keys are also literals in write_workspace_event, which writes the tag
  // first.
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "value";
  static constexpr std::string_view expecting = "adjacently tagged enum WorkspaceEvent";
  // Listed in the order of the variant's alternatives. Only git_progress is a Newtype, which fits
  // its record name: that of a struct in its own right, where the other three are named as struct
  // variants of WorkspaceEvent.
  static constexpr std::array variants = {
      VariantDesc{"git_progress", VariantKind::Newtype}, VariantDesc{"git_status_changed", VariantKind::Struct},
      VariantDesc{"shell_output", VariantKind::Struct}, VariantDesc{"shell_exit", VariantKind::Struct}};
};
template <>
struct Rec<WorkspaceEventEnvelope> {
  static constexpr std::string_view name = "struct WorkspaceEventEnvelope";
  // The same keys in the same order as kEnvelopeFields in workspace_event.cpp.
  static constexpr auto fields = std::tuple{field("project_id", &WorkspaceEventEnvelope::project_id),
                                            field("event_seq", &WorkspaceEventEnvelope::event_seq),
                                            field("event", &WorkspaceEventEnvelope::event)};
};

}  // namespace qv::proto
