/*
 * Sizes messages and their parts without producing the bytes. The patch and snapshot predictors
 * start a counter at the fixed message header and add the body, while the transcript predictors
 * write loose parts straight to a counter, so no record has to be built first. Where a count
 * fails, kLenFailure replaces the partial sum.
 */
#include "protocol/encoded_len.hpp"

#include "protocol/codec.hpp"

namespace qv::proto {

uint64_t predict_plain_msg_len(const PlainMsg& m) { return predict_len(m); }

uint64_t predict_patch_msg_len(const TerminalPatchV2& p) {
  // Starting at 19 stands for the header: a patch map of 100 bytes gives 119.
  EncodedLenCounter c{kPatchMsgOverhead};
  return count_len(c, p).ok() ? c.count : kLenFailure;
}

uint64_t predict_snapshot_msg_len(const TerminalSnapshotV2& s) {
  EncodedLenCounter c{kSnapshotMsgOverhead};
  return count_len(c, s).ok() ? c.count : kLenFailure;
}

uint64_t predict_transcript_chunk_msg_len(std::string_view terminal_run_id, std::optional<uint64_t> before_entry_id,
                                          std::span<const TerminalTranscriptEntryV2> entries,
                                          std::span<const CellAttr> attrs) {
  return predict_value([&](Writer& w) {
    w.variant_head(kind_name_of<TranscriptChunkV2>);
    // The false fills has_more; true would be just as long, so the count holds for both.
    write_record_parts<TranscriptChunkV2>(w, terminal_run_id, before_entry_id, entries, attrs, false);
  });
}

uint64_t predict_transcript_entry_len(uint64_t entry_id, std::string_view terminal_run_id, uint64_t state_seq,
                                      TerminalTranscriptEntryKind kind, uint16_t cols,
                                      std::span<const TerminalRow> rows, uint64_t captured_at_unix_ms,
                                      const std::optional<WireFragment>& frame_fragment) {
  return predict_value([&](Writer& w) {
    write_record_parts<TerminalTranscriptEntryV2>(w, entry_id, terminal_run_id, state_seq, kind, cols, rows,
                                                  captured_at_unix_ms, frame_fragment);
  });
}

uint64_t predict_terminal_row_len(const TerminalRow& row) { return row_wire_len(row.line_id, row.cells); }

}  // namespace qv::proto
