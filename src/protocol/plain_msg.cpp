#include "protocol/plain_msg.hpp"

#include "protocol/codec.hpp"
#include "protocol/record.hpp"

namespace qv::proto {

namespace {

constexpr std::string_view kKindNames[kPlainMsgKindCount] = {
    "hello_v2",         "hello_ack_v2",        "protocol_reject_v2",    "resume_v2",         "resume_accepted_v2",
    "process_exit",     "terminal_snapshot_v2", "terminal_patch_v2",    "render_ack_v2",     "request_snapshot_v2",
    "request_transcript_v2", "transcript_chunk_v2", "input_event_v2",   "input_ack_v2",      "resize_event_v2",
    "resize_ack_v2",    "terminal_stream_v2",  "heartbeat",             "cli_status",        "cli_metadata",
    "workspace_request", "workspace_response", "workspace_event"};
static_assert(std::variant_size_v<PlainMsg> == kPlainMsgKindCount);

constexpr VariantDesc kKindVariants[] = {
    {kKindNames[0], VariantKind::Newtype},  {kKindNames[1], VariantKind::Newtype},
    {kKindNames[2], VariantKind::Newtype},  {kKindNames[3], VariantKind::Newtype},
    {kKindNames[4], VariantKind::Newtype},  {kKindNames[5], VariantKind::Struct},
    {kKindNames[6], VariantKind::Newtype},  {kKindNames[7], VariantKind::Newtype},
    {kKindNames[8], VariantKind::Newtype},  {kKindNames[9], VariantKind::Newtype},
    {kKindNames[10], VariantKind::Newtype}, {kKindNames[11], VariantKind::Newtype},
    {kKindNames[12], VariantKind::Newtype}, {kKindNames[13], VariantKind::Newtype},
    {kKindNames[14], VariantKind::Newtype}, {kKindNames[15], VariantKind::Newtype},
    {kKindNames[16], VariantKind::Newtype}, {kKindNames[17], VariantKind::Unit},
    {kKindNames[18], VariantKind::Newtype}, {kKindNames[19], VariantKind::Newtype},
    {kKindNames[20], VariantKind::Newtype}, {kKindNames[21], VariantKind::Newtype},
    {kKindNames[22], VariantKind::Newtype}};
constexpr EnumDesc kPlainMsg{"PlainMsg", kKindVariants};

constexpr FieldDesc kExitFields[] = {{"code", Presence::Optional}};
constexpr RecordDesc kExitDesc{"struct variant PlainMsg::ProcessExit", kExitFields};

struct MsgWriter {
  Writer& w;
  std::string_view name;
  void operator()(const Heartbeat&) const { w.str(name); }
  void operator()(const ProcessExit& v) const {
    w.variant_head(name);
    w.map_header(1);
    w.key("code");
    write_opt_sint(w, v.code);
  }
  void operator()(const WorkspaceRequestEnvelope& v) const {
    w.variant_head(name);
    write_workspace_request_envelope(w, v);
  }
  void operator()(const WorkspaceResponseEnvelope& v) const {
    w.variant_head(name);
    write_workspace_response_envelope(w, v);
  }
  void operator()(const WorkspaceEventEnvelope& v) const {
    w.variant_head(name);
    write_workspace_event_envelope(w, v);
  }
  template <class T>
  void operator()(const T& v) const {
    w.variant_head(name);
    write(w, v);
  }
};

PlainMsg read_payload(size_t kind, Reader& r) {
  switch (kind) {
    case 0: return read_hello_v2(r);
    case 1: return read_hello_ack_v2(r);
    case 2: return read_protocol_reject_v2(r);
    case 3: return read_resume_v2(r);
    case 4: return read_resume_accepted_v2(r);
    case 5: {
      ProcessExit e;
      read_record(r, kExitDesc,
                  [&](size_t, Reader& rr) { e.code = read_opt(rr, [](Reader& r2) { return r2.read_i32(); }); });
      return e;
    }
    case 6: return read_terminal_snapshot_v2(r);
    case 7: return read_terminal_patch_v2(r);
    case 8: return read_render_ack_v2(r);
    case 9: return read_request_snapshot_v2(r);
    case 10: return read_request_transcript_v2(r);
    case 11: return read_transcript_chunk_v2(r);
    case 12: return read_input_event_v2(r);
    case 13: return read_input_ack_v2(r);
    case 14: return read_resize_event_v2(r);
    case 15: return read_resize_ack_v2(r);
    case 16: return read_terminal_stream_v2(r);
    case 18: return read_cli_status(r);
    case 19: return read_cli_metadata(r);
    case 20: return read_workspace_request_envelope(r);
    case 21: return read_workspace_response_envelope(r);
    default: return read_workspace_event_envelope(r);
  }
}

}  // namespace

std::span<const std::string_view> plain_msg_kind_names() { return kKindNames; }
std::string_view kind_name(const PlainMsg& m) { return kKindNames[m.index()]; }

void write_plain_msg(Writer& w, const PlainMsg& m) { std::visit(MsgWriter{w, kind_name(m)}, m); }

PlainMsg read_plain_msg(Reader& r) {
  std::optional<PlainMsg> msg;
  read_external_enum(r, kPlainMsg, [&](size_t kind, Reader& rr) { msg = read_payload(kind, rr); });
  if (!msg) return Heartbeat{};  // the one kind without content
  return std::move(*msg);
}

Result<std::vector<uint8_t>> encode_plain_msg(const PlainMsg& m) {
  return encode_value([&](Writer& w) { write_plain_msg(w, m); });
}

Result<void> encode_plain_msg_into(std::vector<uint8_t>& out, const PlainMsg& m) {
  const size_t start = out.size();
  Writer w(out);
  write_plain_msg(w, m);
  if (w.failed()) {
    out.resize(start);
    return fail(std::string(kWriterOverflow));
  }
  return {};
}

Result<PlainMsg, DecodeError> decode_plain_msg(std::span<const uint8_t> bytes) {
  return decode_value(bytes, [](Reader& r) { return read_plain_msg(r); });
}

void reset_input_ack_for_stream(InputAckState& state, std::string_view stream_id) {
  if (state.input_stream_id && *state.input_stream_id == stream_id) return;
  state.input_stream_id = std::string(stream_id);
  state.highest_contiguous_input_seq = 0;
}

InputAckV2 make_input_ack(const InputAckState& state) {
  return InputAckV2{state.input_stream_id.value_or(std::string(kDefaultInputStreamId)),
                    state.highest_contiguous_input_seq};
}

}  // namespace qv::proto
