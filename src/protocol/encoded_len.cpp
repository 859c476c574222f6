#include "protocol/encoded_len.hpp"

#include "protocol/codec.hpp"

namespace qv::proto {

Result<void> count_plain_msg_len(EncodedLenCounter& c, const PlainMsg& m) {
  return count_value(c, [&](Writer& w) { write_plain_msg(w, m); });
}

Result<void> count_terminal_snapshot_len(EncodedLenCounter& c, const TerminalSnapshotV2& s) {
  return count_value(c, [&](Writer& w) { write(w, s); });
}

Result<void> count_terminal_patch_len(EncodedLenCounter& c, const TerminalPatchV2& p) {
  return count_value(c, [&](Writer& w) { write(w, p); });
}

Result<void> count_patch_op_element_len(EncodedLenCounter& c, const PatchOp& op) {
  return count_value(c, [&](Writer& w) { write(w, op); });
}

Result<void> count_cell_run_element_len(EncodedLenCounter& c, const CellRun& run) {
  return count_value(c, [&](Writer& w) { write(w, run); });
}

Result<void> count_cell_attr_len(EncodedLenCounter& c, const CellAttr& attr) {
  return count_value(c, [&](Writer& w) { write(w, attr); });
}

Result<void> count_palette_state_len(EncodedLenCounter& c, const PaletteState& p) {
  return count_value(c, [&](Writer& w) { write(w, p); });
}

Result<void> count_transcript_entry_len(EncodedLenCounter& c, const TerminalTranscriptEntryV2& e) {
  return count_value(c, [&](Writer& w) { write(w, e); });
}

Result<void> count_resume_v2_variant_len(EncodedLenCounter& c, std::string_view name, const ResumeV2& r) {
  return count_value(c, [&](Writer& w) { write_variant(w, name, r); });
}

Result<void> count_capabilities_field_len(EncodedLenCounter& c, std::span<const ProtocolCapability> caps) {
  return count_value(c, [&](Writer& w) { write_capabilities_field(w, caps); });
}

Result<void> count_attrs_field_len(EncodedLenCounter& c, std::span<const CellAttr> attrs) {
  return count_value(c, [&](Writer& w) { write_attrs_field(w, attrs); });
}

Result<void> count_u16_list_field_len(EncodedLenCounter& c, std::string_view key, std::span<const uint16_t> values) {
  return count_value(c, [&](Writer& w) { write_u16_list_field(w, key, values); });
}

uint64_t predict_plain_msg_len(const PlainMsg& m) {
  return predict_value([&](Writer& w) { write_plain_msg(w, m); });
}

uint64_t predict_patch_msg_len(const TerminalPatchV2& p) {
  EncodedLenCounter c{kPatchMsgOverhead};
  return count_terminal_patch_len(c, p).ok() ? c.count : kLenFailure;
}

uint64_t predict_snapshot_msg_len(const TerminalSnapshotV2& s) {
  EncodedLenCounter c{kSnapshotMsgOverhead};
  return count_terminal_snapshot_len(c, s).ok() ? c.count : kLenFailure;
}

uint64_t predict_transcript_chunk_msg_len(std::string_view terminal_run_id, std::optional<uint64_t> before_entry_id,
                                          std::span<const TerminalTranscriptEntryV2> entries,
                                          std::span<const CellAttr> attrs) {
  return predict_value([&](Writer& w) {
    w.variant_head("transcript_chunk_v2");
    write_transcript_chunk_parts(w, terminal_run_id, before_entry_id, entries, attrs, false);
  });
}

uint64_t predict_transcript_entry_len(uint64_t entry_id, std::string_view terminal_run_id, uint64_t state_seq,
                                      TerminalTranscriptEntryKind kind, uint16_t cols,
                                      std::span<const TerminalRow> rows, uint64_t captured_at_unix_ms,
                                      const std::optional<WireFragment>& frame_fragment) {
  return predict_value([&](Writer& w) {
    write_transcript_entry_parts(w, entry_id, terminal_run_id, state_seq, kind, cols, rows, captured_at_unix_ms,
                                 frame_fragment);
  });
}

uint64_t predict_terminal_row_len(const TerminalRow& row) {
  return predict_value([&](Writer& w) { write(w, row); });
}

}  // namespace qv::proto
