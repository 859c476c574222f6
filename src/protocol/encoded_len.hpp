#pragma once
// Exact encoded sizes without encoding. Every counter runs the record's own writer against an
// EncodedLenCounter, so a count always equals the encoding; predictors return kLenFailure
// (2^64-1) when the encoder would fail. Per-row, per-run and per-op counts are additive, so a
// caller can size a list element by element.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/msgpack_writer.hpp"
#include "protocol/plain_msg.hpp"
#include "base/result.hpp"
#include "base/saturating.hpp"

namespace qv::proto {

Result<void> count_plain_msg_len(EncodedLenCounter& c, const PlainMsg& m);
// The record's own map, without the PlainMsg wrapper.
Result<void> count_terminal_snapshot_len(EncodedLenCounter& c, const TerminalSnapshotV2& s);
Result<void> count_terminal_patch_len(EncodedLenCounter& c, const TerminalPatchV2& p);
// One list element each.
Result<void> count_patch_op_element_len(EncodedLenCounter& c, const PatchOp& op);
Result<void> count_cell_run_element_len(EncodedLenCounter& c, const CellRun& run);
Result<void> count_cell_attr_len(EncodedLenCounter& c, const CellAttr& attr);
Result<void> count_palette_state_len(EncodedLenCounter& c, const PaletteState& p);
Result<void> count_transcript_entry_len(EncodedLenCounter& c, const TerminalTranscriptEntryV2& e);
// The one-entry map {name: resume}: "resume_v2" as a PlainMsg kind, "resume" in a stream.
Result<void> count_resume_v2_variant_len(EncodedLenCounter& c, std::string_view name, const ResumeV2& r);
// Keyed list fields: the key and the list.
Result<void> count_capabilities_field_len(EncodedLenCounter& c, std::span<const ProtocolCapability> caps);
Result<void> count_attrs_field_len(EncodedLenCounter& c, std::span<const CellAttr> attrs);
Result<void> count_u16_list_field_len(EncodedLenCounter& c, std::string_view key, std::span<const uint16_t> values);

// Whole messages.
uint64_t predict_plain_msg_len(const PlainMsg& m);
// PlainMsg terminal_patch_v2 carrying the patch: 19 + the patch's map.
inline constexpr uint64_t kPatchMsgOverhead = 19;
uint64_t predict_patch_msg_len(const TerminalPatchV2& p);
// PlainMsg terminal_snapshot_v2 carrying the snapshot: 22 + the snapshot's map.
inline constexpr uint64_t kSnapshotMsgOverhead = 22;
uint64_t predict_snapshot_msg_len(const TerminalSnapshotV2& s);
// PlainMsg transcript_chunk_v2 with these parts (has_more always takes one byte).
uint64_t predict_transcript_chunk_msg_len(std::string_view terminal_run_id, std::optional<uint64_t> before_entry_id,
                                          std::span<const TerminalTranscriptEntryV2> entries,
                                          std::span<const CellAttr> attrs);
// One transcript entry built from these parts.
uint64_t predict_transcript_entry_len(uint64_t entry_id, std::string_view terminal_run_id, uint64_t state_seq,
                                      TerminalTranscriptEntryKind kind, uint16_t cols,
                                      std::span<const TerminalRow> rows, uint64_t captured_at_unix_ms,
                                      const std::optional<WireFragment>& frame_fragment);
uint64_t predict_terminal_row_len(const TerminalRow& row);

}  // namespace qv::proto
