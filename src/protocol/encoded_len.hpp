#pragma once
// Exact encoded sizes without encoding. Every predictor runs the record's own writer against an
// EncodedLenCounter, so a count always equals the encoding; predictors return kLenFailure
// (2^64-1) when the encoder would fail. Per-row, per-run and per-op counts are additive, so a
// caller can size a list element by element (count_len in codec.hpp counts any one value).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/saturating.hpp"
#include "protocol/plain_msg.hpp"

namespace qv::proto {

uint64_t predict_plain_msg_len(const PlainMsg& m);
// PlainMsg terminal_patch_v2 carrying the patch: 19 + the patch's map.
inline constexpr uint64_t kPatchMsgOverhead = 19;
static_assert(kPatchMsgOverhead == variant_head_len(kind_name_of<TerminalPatchV2>));
uint64_t predict_patch_msg_len(const TerminalPatchV2& p);
// PlainMsg terminal_snapshot_v2 carrying the snapshot: 22 + the snapshot's map.
inline constexpr uint64_t kSnapshotMsgOverhead = 22;
static_assert(kSnapshotMsgOverhead == variant_head_len(kind_name_of<TerminalSnapshotV2>));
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
