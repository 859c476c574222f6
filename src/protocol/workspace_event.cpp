/*
 * Writes and reads workspace events and their envelope by hand, with key names and map sizes
 * spelled out here. Writing goes from the envelope through the kind and value pair to the map of
 * the held alternative, and the length function runs that same path over a counter. Reading comes
 * back the same way: field tables turn a key into an index, and a switch stores the value. The
 * kind names, the variant table and the read cases all depend on the order of the variant's
 * alternatives.
 */
#include "protocol/workspace_event.hpp"

#include "protocol/codec.hpp"
#include "protocol/workspace_wire.hpp"

namespace qv::proto {

using ws::Src;

namespace {

// Each header count must equal the number of fields written after it. Absent optionals still take
// a key with nil, so the counts are constant: a progress event with neither percent nor success is
// still a map of 6.
void write_value(Writer& w, const WorkspaceEvent& e) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GitProgressEvent>) {
          w.map_header(6);
          write_string_field(w, "operation_id", v.operation_id);
          write_string_field(w, "phase", v.phase);
          write_string_field(w, "message", v.message);
          write_opt_uint_field(w, "percent", v.percent);
          write_bool_field(w, "completed", v.completed);
          write_success_field(w, v.success);
        } else if constexpr (std::is_same_v<T, GitStatusChangedEvent>) {
          w.map_header(1);
          write_string_field(w, "fingerprint", v.fingerprint);
        } else if constexpr (std::is_same_v<T, ShellOutputEvent>) {
          w.map_header(3);
          write_string_field(w, "shell_id", v.shell_id);
          write_u64_field(w, "output_seq", v.output_seq);
          write_bytes_field(w, "bytes", v.bytes);
        } else {
          // Only ShellExitEvent gets here. A further alternative in the variant would land here
          // too, and compile only if it had a shell_id and a code.
          w.map_header(2);
          write_string_field(w, "shell_id", v.shell_id);
          write_opt_sint_field(w, "code", v.code);
        }
      },
      e);
}

// Indexed by the variant's index(), so the order must be that of the alternatives: a
// ShellOutputEvent has index 2 and gets "shell_output".
constexpr std::string_view kKindNames[] = {"git_progress", "git_status_changed", "shell_output", "shell_exit"};

constexpr auto R = Presence::Required;
constexpr auto O = Presence::Optional;

constexpr FieldDesc kEnvelopeFields[] = {{"project_id", R}, {"event_seq", R}, {"event", R}};
constexpr RecordDesc kEnvelope{"struct WorkspaceEventEnvelope", kEnvelopeFields};
// A field's position is the index the read callback switches on: "percent" stands fourth and
// arrives as 3. Moving an entry means renumbering the cases in read_value.
constexpr FieldDesc kProgressFields[] = {{"operation_id", R}, {"phase", R},     {"message", R},
                                         {"percent", O},      {"completed", R}, {"success", O}};
constexpr RecordDesc kProgress{"struct GitProgressEvent", kProgressFields};
constexpr FieldDesc kStatusFields[] = {{"fingerprint", R}};
constexpr RecordDesc kStatus{"struct variant WorkspaceEvent::GitStatusChanged", kStatusFields};
constexpr FieldDesc kOutputFields[] = {{"shell_id", R}, {"output_seq", R}, {"bytes", R}};
constexpr RecordDesc kOutput{"struct variant WorkspaceEvent::ShellOutput", kOutputFields};
constexpr FieldDesc kExitFields[] = {{"shell_id", R}, {"code", O}};
constexpr RecordDesc kExit{"struct variant WorkspaceEvent::ShellExit", kExitFields};

// Same order as kKindNames and the cases of read_value, which takes a position in this table as
// its kind.
constexpr VariantDesc kVariants[] = {
    {"git_progress", VariantKind::Newtype},
    {"git_status_changed", VariantKind::Struct},
    {"shell_output", VariantKind::Struct},
    {"shell_exit", VariantKind::Struct},
};
constexpr EnumDesc kEventEnum{"WorkspaceEvent", kVariants};
constexpr std::string_view kValueExpecting[] = {
    "struct GitProgressEvent", "struct variant WorkspaceEvent::GitStatusChanged",
    "struct variant WorkspaceEvent::ShellOutput", "struct variant WorkspaceEvent::ShellExit"};

// Each case fills a default-constructed struct, and the return converts it to the variant. Git
// progress, the one Newtype entry, goes through read_record; the three Struct entries go through
// read_map_record.
WorkspaceEvent read_value(size_t kind, Src s) {
  switch (kind) {
    case 0: {
      GitProgressEvent g;
      ws::read_record(s, kProgress, [&](size_t i, Reader& rr) {
        // The field has its own reader but keeps the buffered flag of the value around it.
        Src f{rr, s.buffered};
        switch (i) {
          case 0: g.operation_id = ws::read_string(f); break;
          case 1: g.phase = ws::read_string(f); break;
          case 2: g.message = ws::read_string(f); break;
          case 3: g.percent = ws::read_optional(f, ws::read_u8); break;
          case 4: g.completed = ws::read_bool(f); break;
          default: g.success = ws::read_optional(f, ws::read_bool); break;
        }
      });
      return g;
    }
    case 1: {
      GitStatusChangedEvent g;
      ws::read_map_record(s, kStatus, [&](size_t, Reader& rr) { g.fingerprint = ws::read_string(Src{rr, s.buffered}); });
      return g;
    }
    case 2: {
      ShellOutputEvent o;
      ws::read_map_record(s, kOutput, [&](size_t i, Reader& rr) {
        Src f{rr, s.buffered};
        switch (i) {
          case 0: o.shell_id = ws::read_string(f); break;
          case 1: o.output_seq = ws::read_u64(f); break;
          default: o.bytes = ws::read_byte_string(f); break;
        }
      });
      return o;
    }
    default: {
      ShellExitEvent x;
      ws::read_map_record(s, kExit, [&](size_t i, Reader& rr) {
        Src f{rr, s.buffered};
        if (i == 0) {
          x.shell_id = ws::read_string(f);
        } else {
          x.code = ws::read_optional(f, ws::read_i32);
        }
      });
      return x;
    }
  }
}

}  // namespace

// Tells true, false and unknown apart. The key is written in all three cases, which the fixed
// count of 6 in write_value relies on.
void write_success_field(Writer& w, std::optional<bool> success) {
  w.key("success");
  if (success) {
    w.boolean(*success);
  } else {
    w.nil();
  }
}

// For example, a shell exit without a code becomes {"kind": "shell_exit", "value": {"shell_id":
// ..., "code": nil}}.
void write_workspace_event(Writer& w, const WorkspaceEvent& e) {
  w.map_header(2);
  write_string_field(w, "kind", kKindNames[e.index()]);
  w.key("value");
  write_value(w, e);
}

void write_workspace_event_envelope(Writer& w, const WorkspaceEventEnvelope& e) {
  w.map_header(3);
  write_string_field(w, "project_id", e.project_id);
  write_u64_field(w, "event_seq", e.event_seq);
  w.key("event");
  write_workspace_event(w, e.event);
}

// Runs the real writer over a counter, so the length follows any change to the layout without a
// second set of sums. The price is a full encoding pass for each call.
uint64_t workspace_event_envelope_len(const WorkspaceEventEnvelope& e) {
  EncodedLenCounter c;
  Writer w(c);
  write_workspace_event_envelope(w, e);
  return c.count;
}

WorkspaceEvent read_workspace_event(Reader& r) {
  static const ws::AdjacentDesc desc{kEventEnum, "adjacently tagged enum WorkspaceEvent", 4, kValueExpecting};
  std::optional<WorkspaceEvent> out;
  // The first callback must have filled out by the time this returns, as it is dereferenced right
  // after. The optional lets the event be built in place once its kind is known.
  ws::read_adjacent(
      r, desc, [&](size_t kind, Src s) { out.emplace(read_value(kind, s)); }, [](size_t) {});
  return std::move(*out);
}

WorkspaceEventEnvelope read_workspace_event_envelope(Reader& r) {
  WorkspaceEventEnvelope e;
  read_record(r, kEnvelope, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: e.project_id = rr.read_string(); break;
      case 1: e.event_seq = rr.read_u64(); break;
      default: e.event = read_workspace_event(rr); break;
    }
  });
  return e;
}

}  // namespace qv::proto
