#pragma once
// Builders and size helpers over the terminal-stream records, kept in one place.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/plain_msg.hpp"
#include "protocol/stream_records.hpp"
#include "protocol/terminal_records.hpp"
#include "base/result.hpp"

namespace qv::mirror {

proto::TerminalColor color_default();
proto::TerminalColor color_indexed(uint16_t index);
proto::TerminalColor color_rgb(uint8_t r, uint8_t g, uint8_t b);
// Kind and value packed into one number, for hashing.
uint64_t color_bits(const proto::TerminalColor& c);

proto::PatchOp op_replace_row(uint16_t row, proto::TerminalRow line);
proto::PatchOp op_set_cursor(const proto::CursorState& cursor);
proto::PatchOp op_set_title(std::string title);
proto::PatchOp op_switch_alt_screen(bool on);
proto::PatchOp op_set_mode(proto::TerminalMode mode, bool enabled);
proto::PatchOp op_bell();
proto::PatchOp op_append_scrollback(std::vector<proto::TerminalRow> rows);

proto::PlainMsg msg_snapshot(proto::TerminalSnapshotV2 snapshot);
proto::PlainMsg msg_patch(proto::TerminalPatchV2 patch);
proto::PlainMsg msg_resume_accepted(proto::ResumeAcceptMode mode, uint64_t target_state_seq);
proto::PlainMsg msg_resize_ack(uint64_t resize_seq);
proto::PlainMsg msg_transcript_chunk(proto::TranscriptChunkV2 chunk);
proto::PlainMsg msg_terminal_stream(proto::TerminalStreamV2 stream);
const proto::TerminalSnapshotV2* msg_as_snapshot(const proto::PlainMsg& msg);
const proto::TerminalPatchV2* msg_as_patch(const proto::PlainMsg& msg);

// Encoded length of one op as a list element.
uint64_t patch_op_len(const proto::PatchOp& op);
// Length of the append_scrollback op holding rows whose summed encoded lengths are `rows_len`.
uint64_t append_scrollback_op_len(uint64_t row_count, uint64_t rows_len);
uint64_t patch_msg_len(const proto::TerminalPatchV2& patch);
uint64_t snapshot_msg_len(const proto::TerminalSnapshotV2& snapshot);
inline uint64_t row_len(const proto::TerminalRow& row) { return proto::row_wire_len(row.line_id, row.cells); }

}  // namespace qv::mirror

namespace qv::mirror {

uint64_t transcript_entry_len(uint64_t entry_id, const std::string& run_id, uint64_t state_seq,
                              proto::TerminalTranscriptEntryKind kind, uint16_t cols,
                              const std::vector<proto::TerminalRow>& rows, uint64_t captured_at_unix_ms,
                              const std::optional<proto::WireFragment>& fragment);
uint64_t transcript_chunk_msg_len(const std::string& run_id, std::optional<uint64_t> before_entry_id,
                                  const std::vector<proto::TerminalTranscriptEntryV2>& entries,
                                  const std::vector<proto::CellAttr>& attrs);

}  // namespace qv::mirror

namespace qv::mirror {
// Length of a patch message with these header fields, less its (empty) op list header:
// add array_header_len(n) and the ops' lengths for the whole message.
uint64_t patch_header_len(const proto::TerminalPatchV2& header);
}  // namespace qv::mirror

namespace qv::mirror {
// The terminal-stream form of a message, for the kinds that have one.
std::optional<proto::TerminalStreamMessageV2> stream_form(proto::PlainMsg msg);
proto::PlainMsg msg_input_ack(proto::InputAckV2 ack);
}  // namespace qv::mirror

namespace qv::mirror {
const proto::ResumeAcceptedV2* msg_as_resume_accepted(const proto::PlainMsg& msg);
const proto::ResizeAckV2* msg_as_resize_ack(const proto::PlainMsg& msg);
const proto::TranscriptChunkV2* msg_as_transcript_chunk(const proto::PlainMsg& msg);
const proto::TerminalStreamV2* msg_as_terminal_stream(const proto::PlainMsg& msg);
std::vector<uint8_t> encode_msg(const proto::PlainMsg& msg);
uint64_t predict_msg_len(const proto::PlainMsg& msg);
// The decoder's error text on failure.
qv::Result<proto::PlainMsg> decode_msg(std::span<const uint8_t> bytes);
}  // namespace qv::mirror
