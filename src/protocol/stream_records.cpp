#include "protocol/stream_records.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/codec.hpp"
#include "protocol/record.hpp"
#include "base/utf8.hpp"

namespace qv::proto {

namespace {

using P = Presence;

constexpr VariantDesc kCapVariants[] = {{"terminal_state"},         {"snapshot_recovery"}, {"exactly_once_input"},
                                        {"incremental_scrollback"}, {"terminal_transcript"}, {"cli_metadata"},
                                        {"compression"},            {"incremental_attrs"}, {"workspace_rpc"},
                                        {"terminal_streams"}};
constexpr FieldDesc kHelloFields[] = {{"protocol_versions"}, {"capabilities"}};
constexpr RecordDesc kHelloDesc{"struct HelloV2", kHelloFields};
constexpr FieldDesc kHelloAckFields[] = {{"selected_protocol_version"}, {"capabilities"}};
constexpr RecordDesc kHelloAckDesc{"struct HelloAckV2", kHelloAckFields};
constexpr FieldDesc kRejectFields[] = {{"reason"}, {"supported_versions"}};
constexpr RecordDesc kRejectDesc{"struct ProtocolRejectV2", kRejectFields};

constexpr FieldDesc kResumeFields[] = {{"terminal_run_id", P::Optional},
                                       {"last_applied_state_seq"},
                                       {"last_snapshot_id", P::Optional},
                                       {"input_stream_id", P::Defaulted},
                                       {"last_input_ack"}};
constexpr RecordDesc kResumeDesc{"struct ResumeV2", kResumeFields};
constexpr VariantDesc kAcceptModeVariants[] = {{"up_to_date"}, {"replaying_patches"}, {"sending_snapshot"}};
constexpr EnumDesc kAcceptMode{"ResumeAcceptMode", kAcceptModeVariants};
constexpr FieldDesc kAcceptedFields[] = {{"mode"}, {"target_state_seq"}};
constexpr RecordDesc kAcceptedDesc{"struct ResumeAcceptedV2", kAcceptedFields};
constexpr FieldDesc kRenderAckFields[] = {{"terminal_run_id"}, {"snapshot_id"}, {"applied_state_seq"}};
constexpr RecordDesc kRenderAckDesc{"struct RenderAckV2", kRenderAckFields};
constexpr VariantDesc kReasonVariants[] = {
    {"seq_gap"}, {"missing_base"}, {"renderer_reset"}, {"memory_pressure"}, {"reconnect"}};
constexpr EnumDesc kReason{"SnapshotRequestReason", kReasonVariants};
constexpr FieldDesc kRequestSnapshotFields[] = {{"terminal_run_id", P::Optional}, {"reason"}, {"cols"}, {"rows"}};
constexpr RecordDesc kRequestSnapshotDesc{"struct RequestSnapshotV2", kRequestSnapshotFields};

constexpr FieldDesc kRequestTranscriptFields[] = {
    {"terminal_run_id"}, {"before_entry_id", P::Optional}, {"max_entries"}};
constexpr RecordDesc kRequestTranscriptDesc{"struct RequestTranscriptV2", kRequestTranscriptFields};
constexpr VariantDesc kEntryKindVariants[] = {{"normal_scrollback"}, {"alt_screen_frame"}, {"screen_frame"}};
constexpr EnumDesc kEntryKind{"TerminalTranscriptEntryKind", kEntryKindVariants};
constexpr FieldDesc kFragmentFields[] = {{"frame_id"}, {"fragment_index"}, {"fragment_count"}};
constexpr RecordDesc kFragmentDesc{"struct WireFragment", kFragmentFields};
constexpr FieldDesc kEntryFields[] = {{"entry_id"}, {"terminal_run_id"},     {"state_seq"},
                                      {"kind"},     {"cols"},                {"rows"},
                                      {"captured_at_unix_ms"}, {"frame_fragment", P::Defaulted}};
constexpr RecordDesc kEntryDesc{"struct TerminalTranscriptEntryV2", kEntryFields};
constexpr FieldDesc kChunkFields[] = {
    {"terminal_run_id"}, {"before_entry_id", P::Optional}, {"entries"}, {"attrs"}, {"has_more"}};
constexpr RecordDesc kChunkDesc{"struct TranscriptChunkV2", kChunkFields};

constexpr FieldDesc kInputEventFields[] = {{"input_stream_id", P::Defaulted}, {"input_seq"}, {"bytes"}};
constexpr RecordDesc kInputEventDesc{"struct InputEventV2", kInputEventFields};
constexpr FieldDesc kInputAckFields[] = {{"input_stream_id", P::Defaulted}, {"highest_contiguous_input_seq"}};
constexpr RecordDesc kInputAckDesc{"struct InputAckV2", kInputAckFields};
constexpr FieldDesc kResizeFields[] = {
    {"resize_seq"}, {"cols"}, {"rows"}, {"input_stream_id", P::Defaulted}, {"last_input_ack", P::Defaulted}};
constexpr RecordDesc kResizeDesc{"struct ResizeEventV2", kResizeFields};
constexpr FieldDesc kResizeAckFields[] = {{"resize_seq"}};
constexpr RecordDesc kResizeAckDesc{"struct ResizeAckV2", kResizeAckFields};

constexpr VariantDesc kStreamMsgVariants[] = {
    {"snapshot", VariantKind::Newtype},   {"patch", VariantKind::Newtype},      {"render_ack", VariantKind::Newtype},
    {"request_snapshot", VariantKind::Newtype}, {"resume", VariantKind::Newtype},
    {"resume_accepted", VariantKind::Newtype}, {"input", VariantKind::Struct},  {"input_ack", VariantKind::Newtype},
    {"resize", VariantKind::Newtype},     {"resize_ack", VariantKind::Newtype}, {"exit", VariantKind::Struct}};
constexpr EnumDesc kStreamMsg{"TerminalStreamMessageV2", kStreamMsgVariants};
constexpr FieldDesc kStreamFields[] = {{"stream_id"}, {"message"}};
constexpr RecordDesc kStreamDesc{"struct TerminalStreamV2", kStreamFields};
constexpr FieldDesc kStreamInputFields[] = {{"input_stream_id"}, {"input_seq"}, {"bytes"}};
constexpr RecordDesc kStreamInputDesc{"struct variant TerminalStreamMessageV2::Input", kStreamInputFields};
constexpr FieldDesc kStreamExitFields[] = {{"code", P::Optional}};
constexpr RecordDesc kStreamExitDesc{"struct variant TerminalStreamMessageV2::Exit", kStreamExitFields};

constexpr FieldDesc kStatusFields[] = {{"cpu_percent_x10"},  {"memory_bytes"}, {"rx_bytes_per_sec"},
                                       {"tx_bytes_per_sec"}, {"process_name"}, {"collected_at_unix_ms"}};
constexpr RecordDesc kStatusDesc{"struct CliStatus", kStatusFields};
constexpr FieldDesc kMetadataFields[] = {{"project_path"}, {"project_id", P::Defaulted}};
constexpr RecordDesc kMetadataDesc{"struct CliMetadata", kMetadataFields};

std::optional<ProtocolCapability> capability_named(std::span<const uint8_t> name) {
  for (size_t i = 0; i < std::size(kCapVariants); ++i) {
    const auto& n = kCapVariants[i].name;
    if (n.size() == name.size() && std::memcmp(n.data(), name.data(), n.size()) == 0) {
      return static_cast<ProtocolCapability>(i);
    }
  }
  return std::nullopt;
}

// One element of a capability list, already known to be well formed; nullopt drops it.
std::optional<ProtocolCapability> interpret_capability(std::span<const uint8_t> value) {
  Reader r(value);
  Head h = r.read_head();
  if (h.kind == Kind::Str) return capability_named(r.body(h.u));
  if (h.kind != Kind::Map || h.u != 1) return std::nullopt;
  std::optional<ProtocolCapability> cap;
  Head k = r.read_head();
  if (k.kind == Kind::Str || k.kind == Kind::Bin) {
    cap = capability_named(r.body(k.u));
  } else if (k.kind == Kind::PosInt && (k.marker <= 0x7f || k.marker == 0xcc || k.marker == 0xcf)) {
    if (k.u < std::size(kCapVariants)) cap = static_cast<ProtocolCapability>(k.u);
  }
  if (!cap || r.peek() != 0xc0) return std::nullopt;
  return cap;
}

void write_input_like(Writer& w, std::string_view stream_id, uint64_t seq, std::span<const uint8_t> bytes) {
  w.map_header(3);
  write_string_field(w, "input_stream_id", stream_id);
  write_u64_field(w, "input_seq", seq);
  write_bytes_field(w, "bytes", bytes);
}

void write_exit_like(Writer& w, const std::optional<int32_t>& code) {
  w.map_header(1);
  write_opt_sint_field(w, "code", code);
}

struct StreamMsgWriter {
  Writer& w;
  void operator()(const TerminalSnapshotV2& v) const {
    w.variant_head("snapshot");
    write(w, v);
  }
  void operator()(const TerminalPatchV2& v) const {
    w.variant_head("patch");
    write(w, v);
  }
  void operator()(const RenderAckV2& v) const { write_variant(w, "render_ack", v); }
  void operator()(const RequestSnapshotV2& v) const { write_variant(w, "request_snapshot", v); }
  void operator()(const ResumeV2& v) const { write_variant(w, "resume", v); }
  void operator()(const ResumeAcceptedV2& v) const { write_variant(w, "resume_accepted", v); }
  void operator()(const TerminalStreamInput& v) const {
    w.variant_head("input");
    write_input_like(w, v.input_stream_id, v.input_seq, v.bytes);
  }
  void operator()(const InputAckV2& v) const { write_variant(w, "input_ack", v); }
  void operator()(const ResizeEventV2& v) const { write_variant(w, "resize", v); }
  void operator()(const ResizeAckV2& v) const { write_variant(w, "resize_ack", v); }
  void operator()(const TerminalStreamExit& v) const {
    w.variant_head("exit");
    write_exit_like(w, v.code);
  }
};

std::vector<uint16_t> read_u16_list(Reader& r) {
  return read_list<uint16_t>(r, [](Reader& rr) { return rr.read_u16(); });
}

std::optional<std::string> read_opt_string(Reader& r) {
  return read_opt(r, [](Reader& rr) { return rr.read_string(); });
}
std::optional<uint64_t> read_opt_u64(Reader& r) {
  return read_opt(r, [](Reader& rr) { return rr.read_u64(); });
}

}  // namespace

std::string default_input_stream_id() { return std::string(kDefaultInputStreamId); }

std::string_view wire_name(ProtocolCapability v) { return kCapVariants[static_cast<size_t>(v)].name; }
std::string_view wire_name(ResumeAcceptMode v) { return kAcceptModeVariants[static_cast<size_t>(v)].name; }
std::string_view wire_name(SnapshotRequestReason v) { return kReasonVariants[static_cast<size_t>(v)].name; }
std::string_view wire_name(TerminalTranscriptEntryKind v) { return kEntryKindVariants[static_cast<size_t>(v)].name; }

CliStatus make_cli_status(uint16_t cpu_percent_x10, uint64_t memory_bytes, uint64_t rx_bytes_per_sec,
                          uint64_t tx_bytes_per_sec, std::string_view raw_process_name, uint64_t collected_at_unix_ms) {
  return CliStatus{cpu_percent_x10,  memory_bytes, rx_bytes_per_sec, tx_bytes_per_sec, to_utf8_lossy(raw_process_name),
                   collected_at_unix_ms};
}

CliMetadata make_cli_metadata(std::string_view raw_project_path, std::optional<std::string_view> project_id) {
  CliMetadata m{to_utf8_lossy(raw_project_path), std::nullopt};
  if (project_id) m.project_id = to_utf8_lossy(*project_id);
  return m;
}

// ---- writers ----

void write_capabilities_field(Writer& w, std::span<const ProtocolCapability> caps) {
  w.key("capabilities");
  w.array_header(caps.size());
  for (auto c : caps) w.str(wire_name(c));
}

void write_u16_list_field(Writer& w, std::string_view key, std::span<const uint16_t> values) {
  w.key(key);
  w.array_header(values.size());
  for (auto v : values) w.uint(v);
}

void write(Writer& w, const HelloV2& v) {
  w.map_header(2);
  write_u16_list_field(w, "protocol_versions", v.protocol_versions);
  write_capabilities_field(w, v.capabilities);
}

void write(Writer& w, const HelloAckV2& v) {
  w.map_header(2);
  write_u64_field(w, "selected_protocol_version", v.selected_protocol_version);
  write_capabilities_field(w, v.capabilities);
}

void write(Writer& w, const ProtocolRejectV2& v) {
  w.map_header(2);
  write_string_field(w, "reason", v.reason);
  write_u16_list_field(w, "supported_versions", v.supported_versions);
}

void write(Writer& w, const ResumeV2& v) {
  w.map_header(5);
  write_opt_string_field(w, "terminal_run_id", v.terminal_run_id);
  write_u64_field(w, "last_applied_state_seq", v.last_applied_state_seq);
  write_opt_uint_field(w, "last_snapshot_id", v.last_snapshot_id);
  write_string_field(w, "input_stream_id", v.input_stream_id);
  write_u64_field(w, "last_input_ack", v.last_input_ack);
}

void write(Writer& w, const ResumeAcceptedV2& v) {
  w.map_header(2);
  write_string_field(w, "mode", wire_name(v.mode));
  write_u64_field(w, "target_state_seq", v.target_state_seq);
}

void write(Writer& w, const RenderAckV2& v) {
  w.map_header(3);
  write_string_field(w, "terminal_run_id", v.terminal_run_id);
  write_u64_field(w, "snapshot_id", v.snapshot_id);
  write_u64_field(w, "applied_state_seq", v.applied_state_seq);
}

void write(Writer& w, const RequestSnapshotV2& v) {
  w.map_header(4);
  write_opt_string_field(w, "terminal_run_id", v.terminal_run_id);
  write_string_field(w, "reason", wire_name(v.reason));
  write_u64_field(w, "cols", v.cols);
  write_u64_field(w, "rows", v.rows);
}

void write(Writer& w, const RequestTranscriptV2& v) {
  w.map_header(3);
  write_string_field(w, "terminal_run_id", v.terminal_run_id);
  write_opt_uint_field(w, "before_entry_id", v.before_entry_id);
  write_u64_field(w, "max_entries", v.max_entries);
}

void write(Writer& w, const WireFragment& v) {
  w.map_header(3);
  write_u64_field(w, "frame_id", v.frame_id);
  write_u64_field(w, "fragment_index", v.fragment_index);
  write_u64_field(w, "fragment_count", v.fragment_count);
}

void write_transcript_entry_parts(Writer& w, uint64_t entry_id, std::string_view terminal_run_id, uint64_t state_seq,
                                  TerminalTranscriptEntryKind kind, uint16_t cols, std::span<const TerminalRow> rows,
                                  uint64_t captured_at_unix_ms, const std::optional<WireFragment>& frame_fragment) {
  w.map_header(frame_fragment ? 8 : 7);
  write_u64_field(w, "entry_id", entry_id);
  write_string_field(w, "terminal_run_id", terminal_run_id);
  write_u64_field(w, "state_seq", state_seq);
  write_string_field(w, "kind", wire_name(kind));
  write_u64_field(w, "cols", cols);
  write_terminal_rows_field(w, "rows", rows);
  write_u64_field(w, "captured_at_unix_ms", captured_at_unix_ms);
  if (frame_fragment) {
    w.key("frame_fragment");
    write(w, *frame_fragment);
  }
}

void write(Writer& w, const TerminalTranscriptEntryV2& v) {
  write_transcript_entry_parts(w, v.entry_id, v.terminal_run_id, v.state_seq, v.kind, v.cols, v.rows,
                               v.captured_at_unix_ms, v.frame_fragment);
}

void write_transcript_chunk_parts(Writer& w, std::string_view terminal_run_id, std::optional<uint64_t> before_entry_id,
                                  std::span<const TerminalTranscriptEntryV2> entries, std::span<const CellAttr> attrs,
                                  bool has_more) {
  w.map_header(5);
  write_string_field(w, "terminal_run_id", terminal_run_id);
  write_opt_uint_field(w, "before_entry_id", before_entry_id);
  w.key("entries");
  w.array_header(entries.size());
  for (const auto& e : entries) write(w, e);
  write_attrs_field(w, attrs);
  write_bool_field(w, "has_more", has_more);
}

void write(Writer& w, const TranscriptChunkV2& v) {
  write_transcript_chunk_parts(w, v.terminal_run_id, v.before_entry_id, v.entries, v.attrs, v.has_more);
}

void write(Writer& w, const InputEventV2& v) { write_input_like(w, v.input_stream_id, v.input_seq, v.bytes); }

void write(Writer& w, const InputAckV2& v) {
  w.map_header(2);
  write_string_field(w, "input_stream_id", v.input_stream_id);
  write_u64_field(w, "highest_contiguous_input_seq", v.highest_contiguous_input_seq);
}

void write(Writer& w, const ResizeEventV2& v) {
  w.map_header(5);
  write_u64_field(w, "resize_seq", v.resize_seq);
  write_u64_field(w, "cols", v.cols);
  write_u64_field(w, "rows", v.rows);
  write_string_field(w, "input_stream_id", v.input_stream_id);
  write_u64_field(w, "last_input_ack", v.last_input_ack);
}

void write(Writer& w, const ResizeAckV2& v) {
  w.map_header(1);
  write_u64_field(w, "resize_seq", v.resize_seq);
}

void write(Writer& w, const TerminalStreamV2& v) {
  w.map_header(2);
  write_string_field(w, "stream_id", v.stream_id);
  w.key("message");
  std::visit(StreamMsgWriter{w}, v.message);
}

void write(Writer& w, const CliStatus& v) {
  w.map_header(6);
  write_u64_field(w, "cpu_percent_x10", v.cpu_percent_x10);
  write_u64_field(w, "memory_bytes", v.memory_bytes);
  write_u64_field(w, "rx_bytes_per_sec", v.rx_bytes_per_sec);
  write_u64_field(w, "tx_bytes_per_sec", v.tx_bytes_per_sec);
  write_string_field(w, "process_name", v.process_name);
  write_u64_field(w, "collected_at_unix_ms", v.collected_at_unix_ms);
}

void write(Writer& w, const CliMetadata& v) {
  w.map_header(2);
  write_string_field(w, "project_path", v.project_path);
  write_opt_string_field(w, "project_id", v.project_id);
}

// ---- readers ----

std::vector<ProtocolCapability> read_capability_list(Reader& r) {
  Kind k = r.peek_kind();
  if (k == Kind::Bin) {
    // One bare integer per byte, and a bare integer is never a capability.
    Head h = r.read_head();
    r.body(h.u);
    return {};
  }
  if (k != Kind::Array) r.fail_invalid_type("a sequence");
  Head h = r.read_head();
  r.enter();
  std::vector<ProtocolCapability> out;
  out.reserve(bounded_reserve<ProtocolCapability>(std::min<uint64_t>(h.u, 64)));
  for (uint64_t i = 0; i < h.u; ++i) {
    auto value = r.skip_value();
    if (auto c = interpret_capability(value)) out.push_back(*c);
  }
  r.leave();
  return out;
}

HelloV2 read_hello_v2(Reader& r) {
  HelloV2 v;
  read_record(r, kHelloDesc, [&](size_t i, Reader& rr) {
    if (i == 0) v.protocol_versions = read_u16_list(rr);
    else v.capabilities = read_capability_list(rr);
  });
  return v;
}

HelloAckV2 read_hello_ack_v2(Reader& r) {
  HelloAckV2 v;
  read_record(r, kHelloAckDesc, [&](size_t i, Reader& rr) {
    if (i == 0) v.selected_protocol_version = rr.read_u16();
    else v.capabilities = read_capability_list(rr);
  });
  return v;
}

ProtocolRejectV2 read_protocol_reject_v2(Reader& r) {
  ProtocolRejectV2 v;
  read_record(r, kRejectDesc, [&](size_t i, Reader& rr) {
    if (i == 0) v.reason = rr.read_string();
    else v.supported_versions = read_u16_list(rr);
  });
  return v;
}

ResumeV2 read_resume_v2(Reader& r) {
  ResumeV2 v;
  read_record(r, kResumeDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: v.terminal_run_id = read_opt_string(rr); break;
      case 1: v.last_applied_state_seq = rr.read_u64(); break;
      case 2: v.last_snapshot_id = read_opt_u64(rr); break;
      case 3: v.input_stream_id = rr.read_string(); break;
      default: v.last_input_ack = rr.read_u64(); break;
    }
  });
  return v;
}

ResumeAcceptedV2 read_resume_accepted_v2(Reader& r) {
  ResumeAcceptedV2 v;
  read_record(r, kAcceptedDesc, [&](size_t i, Reader& rr) {
    if (i == 0) v.mode = read_unit_enum<ResumeAcceptMode>(rr, kAcceptMode);
    else v.target_state_seq = rr.read_u64();
  });
  return v;
}

RenderAckV2 read_render_ack_v2(Reader& r) {
  RenderAckV2 v;
  read_record(r, kRenderAckDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: v.terminal_run_id = rr.read_string(); break;
      case 1: v.snapshot_id = rr.read_u64(); break;
      default: v.applied_state_seq = rr.read_u64(); break;
    }
  });
  return v;
}

RequestSnapshotV2 read_request_snapshot_v2(Reader& r) {
  RequestSnapshotV2 v;
  read_record(r, kRequestSnapshotDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: v.terminal_run_id = read_opt_string(rr); break;
      case 1: v.reason = read_unit_enum<SnapshotRequestReason>(rr, kReason); break;
      case 2: v.cols = rr.read_u16(); break;
      default: v.rows = rr.read_u16(); break;
    }
  });
  return v;
}

RequestTranscriptV2 read_request_transcript_v2(Reader& r) {
  RequestTranscriptV2 v;
  read_record(r, kRequestTranscriptDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: v.terminal_run_id = rr.read_string(); break;
      case 1: v.before_entry_id = read_opt_u64(rr); break;
      default: v.max_entries = rr.read_u32(); break;
    }
  });
  return v;
}

WireFragment read_wire_fragment(Reader& r) {
  WireFragment f;
  read_record(r, kFragmentDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: f.frame_id = rr.read_u64(); break;
      case 1: f.fragment_index = rr.read_u32(); break;
      default: f.fragment_count = rr.read_u32(); break;
    }
  });
  if (f.fragment_index >= f.fragment_count) throw DecodeError("invalid transcript fragment coordinates");
  return f;
}

TerminalTranscriptEntryV2 read_transcript_entry_v2(Reader& r) {
  TerminalTranscriptEntryV2 e;
  read_record(r, kEntryDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: e.entry_id = rr.read_u64(); break;
      case 1: e.terminal_run_id = rr.read_string(); break;
      case 2: e.state_seq = rr.read_u64(); break;
      case 3: e.kind = read_unit_enum<TerminalTranscriptEntryKind>(rr, kEntryKind); break;
      case 4: e.cols = rr.read_u16(); break;
      case 5: e.rows = read_terminal_rows(rr); break;
      case 6: e.captured_at_unix_ms = rr.read_u64(); break;
      default: e.frame_fragment = read_opt(rr, [](Reader& r2) { return read_wire_fragment(r2); }); break;
    }
  });
  return e;
}

TranscriptChunkV2 read_transcript_chunk_v2(Reader& r) {
  TranscriptChunkV2 c;
  read_record(r, kChunkDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: c.terminal_run_id = rr.read_string(); break;
      case 1: c.before_entry_id = read_opt_u64(rr); break;
      case 2:
        c.entries = read_list<TerminalTranscriptEntryV2>(rr, [](Reader& r2) { return read_transcript_entry_v2(r2); });
        break;
      case 3: c.attrs = read_cell_attrs(rr); break;
      default: c.has_more = rr.read_bool(); break;
    }
  });
  return c;
}

InputEventV2 read_input_event_v2(Reader& r) {
  InputEventV2 v;
  read_record(r, kInputEventDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: v.input_stream_id = rr.read_string(); break;
      case 1: v.input_seq = rr.read_u64(); break;
      default: v.bytes = rr.read_bytes(); break;
    }
  });
  return v;
}

InputAckV2 read_input_ack_v2(Reader& r) {
  InputAckV2 v;
  read_record(r, kInputAckDesc, [&](size_t i, Reader& rr) {
    if (i == 0) v.input_stream_id = rr.read_string();
    else v.highest_contiguous_input_seq = rr.read_u64();
  });
  return v;
}

ResizeEventV2 read_resize_event_v2(Reader& r) {
  ResizeEventV2 v;
  read_record(r, kResizeDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: v.resize_seq = rr.read_u64(); break;
      case 1: v.cols = rr.read_u16(); break;
      case 2: v.rows = rr.read_u16(); break;
      case 3: v.input_stream_id = rr.read_string(); break;
      default: v.last_input_ack = rr.read_u64(); break;
    }
  });
  return v;
}

ResizeAckV2 read_resize_ack_v2(Reader& r) {
  ResizeAckV2 v;
  read_record(r, kResizeAckDesc, [&](size_t, Reader& rr) { v.resize_seq = rr.read_u64(); });
  return v;
}

TerminalStreamMessageV2 read_terminal_stream_message(Reader& r) {
  std::optional<TerminalStreamMessageV2> msg;
  read_external_enum(r, kStreamMsg, [&](size_t v, Reader& rr) {
    switch (v) {
      case 0: msg = read_terminal_snapshot_v2(rr); break;
      case 1: msg = read_terminal_patch_v2(rr); break;
      case 2: msg = read_render_ack_v2(rr); break;
      case 3: msg = read_request_snapshot_v2(rr); break;
      case 4: msg = read_resume_v2(rr); break;
      case 5: msg = read_resume_accepted_v2(rr); break;
      case 6: {
        TerminalStreamInput in;
        read_record(rr, kStreamInputDesc, [&](size_t i, Reader& r2) {
          switch (i) {
            case 0: in.input_stream_id = r2.read_string(); break;
            case 1: in.input_seq = r2.read_u64(); break;
            default: in.bytes = r2.read_bytes(); break;
          }
        });
        msg = std::move(in);
        break;
      }
      case 7: msg = read_input_ack_v2(rr); break;
      case 8: msg = read_resize_event_v2(rr); break;
      case 9: msg = read_resize_ack_v2(rr); break;
      default: {
        TerminalStreamExit ex;
        read_record(rr, kStreamExitDesc,
                    [&](size_t, Reader& r2) { ex.code = read_opt(r2, [](Reader& r3) { return r3.read_i32(); }); });
        msg = ex;
        break;
      }
    }
  });
  // Every variant carries content, so a decoded message always has one.
  return std::move(*msg);
}

TerminalStreamV2 read_terminal_stream_v2(Reader& r) {
  TerminalStreamV2 s;
  read_record(r, kStreamDesc, [&](size_t i, Reader& rr) {
    if (i == 0) s.stream_id = rr.read_string();
    else s.message = read_terminal_stream_message(rr);
  });
  return s;
}

CliStatus read_cli_status(Reader& r) {
  CliStatus s;
  read_record(r, kStatusDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: s.cpu_percent_x10 = rr.read_u16(); break;
      case 1: s.memory_bytes = rr.read_u64(); break;
      case 2: s.rx_bytes_per_sec = rr.read_u64(); break;
      case 3: s.tx_bytes_per_sec = rr.read_u64(); break;
      case 4: s.process_name = rr.read_string(); break;
      default: s.collected_at_unix_ms = rr.read_u64(); break;
    }
  });
  return s;
}

CliMetadata read_cli_metadata(Reader& r) {
  CliMetadata m;
  read_record(r, kMetadataDesc, [&](size_t i, Reader& rr) {
    if (i == 0) m.project_path = rr.read_string();
    else m.project_id = read_opt_string(rr);
  });
  return m;
}

}  // namespace qv::proto
