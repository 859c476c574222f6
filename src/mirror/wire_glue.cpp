/*
 * Builds terminal-stream records, wraps them as messages, takes them apart again and predicts
 * their encoded size. Callers use the size helpers to fill a message up to a budget without
 * encoding it for each added item: they measure a record with an empty list once, then add the
 * list header and the items' own lengths. That arithmetic rests on MessagePack, where the header
 * of an empty array is one byte. Where a length cannot be counted, qv::kLenFailure stands in for
 * it and has to be tested before any subtraction. The functions keep no state beyond one cached
 * constant length.
 */
#include "mirror/wire_glue.hpp"

#include "protocol/msgpack_writer.hpp"
#include "protocol/codec.hpp"
#include "protocol/encoded_len.hpp"
#include "protocol/plain_msg.hpp"

namespace qv::mirror {

proto::TerminalColor color_default() { return proto::TerminalColor::default_color(); }
proto::TerminalColor color_indexed(uint16_t index) { return proto::TerminalColor::indexed(index); }
proto::TerminalColor color_rgb(uint8_t r, uint8_t g, uint8_t b) { return proto::TerminalColor::rgb(r, g, b); }

// The kind sits above bit 31, so equal values of different kinds stay apart: index 5 gives
// 0x100000005 and the colour (0, 0, 5) gives 0x200000005. The default colour is 0, which neither
// of the others can produce.
uint64_t color_bits(const proto::TerminalColor& c) {
  switch (c.kind) {
    case proto::TerminalColor::Kind::Indexed: return (uint64_t{1} << 32) | c.index;
    case proto::TerminalColor::Kind::Rgb:
      return (uint64_t{2} << 32) | (uint64_t{c.r} << 16) | (uint64_t{c.g} << 8) | c.b;
    default: return 0;
  }
}

proto::PatchOp op_replace_row(uint16_t row, proto::TerminalRow line) {
  return proto::ReplaceRowOp{row, std::move(line)};
}
proto::PatchOp op_set_cursor(const proto::CursorState& cursor) { return proto::SetCursorOp{cursor}; }
proto::PatchOp op_set_title(std::string title) { return proto::SetTitleOp{std::move(title)}; }
proto::PatchOp op_switch_alt_screen(bool on) { return proto::SwitchAltScreenOp{on}; }
proto::PatchOp op_set_mode(proto::TerminalMode mode, bool enabled) { return proto::SetModeOp{mode, enabled}; }
proto::PatchOp op_bell() { return proto::BellOp{}; }
proto::PatchOp op_append_scrollback(std::vector<proto::TerminalRow> rows) {
  return proto::AppendScrollbackOp{std::move(rows)};
}

// Runs the encoder against a counter instead of a buffer. A failure comes back as kLenFailure, not
// as an error, so callers must compare before adding to it.
uint64_t patch_op_len(const proto::PatchOp& op) {
  proto::EncodedLenCounter c;
  return proto::count_len(c, op).ok() ? c.count : qv::kLenFailure;
}

uint64_t append_scrollback_op_len(uint64_t row_count, uint64_t rows_len) {
  // The length of an op with no rows is constant, so it is measured on the first call only.
  static const uint64_t empty = patch_op_len(proto::PatchOp(proto::AppendScrollbackOp{}));
  // Swaps the one-byte empty header for the real one. For 20 rows totalling 500 bytes that is
  // empty - 1 + 3 + 500, as MessagePack needs a three-byte header from 16 items on.
  return qv::sat_add(qv::sat_add(empty - 1, proto::array_header_len(row_count)), rows_len);
}

uint64_t patch_header_len(const proto::TerminalPatchV2& header) {
  if (header.ops.empty()) {
    uint64_t l = patch_msg_len(header);
    // Taking 1 from kLenFailure would turn it into a number that callers no longer recognise as a
    // failure.
    return l == qv::kLenFailure ? l : l - 1;
  }
  // Copies the header fields without the ops, which would otherwise be counted and copied too. A
  // field left out here would make the predicted length too short.
  proto::TerminalPatchV2 p;
  p.terminal_run_id = header.terminal_run_id;
  p.base_snapshot_id = header.base_snapshot_id;
  p.from_state_seq = header.from_state_seq;
  p.to_state_seq = header.to_state_seq;
  p.attrs = header.attrs;
  p.attrs_base_len = header.attrs_base_len;
  uint64_t l = patch_msg_len(p);
  return l == qv::kLenFailure ? l : l - 1;
}

}  // namespace qv::mirror

namespace qv::mirror {

// Takes loose fields so that an entry can be sized before it exists. The transcript code passes an
// empty row list and adds the row lengths itself.
uint64_t transcript_entry_len(uint64_t entry_id, const std::string& run_id, uint64_t state_seq,
                              proto::TerminalTranscriptEntryKind kind, uint16_t cols,
                              const std::vector<proto::TerminalRow>& rows, uint64_t captured_at_unix_ms,
                              const std::optional<proto::WireFragment>& fragment) {
  return proto::predict_transcript_entry_len(entry_id, run_id, state_seq, kind, cols, rows, captured_at_unix_ms,
                                             fragment);
}

}  // namespace qv::mirror

namespace qv::mirror {

proto::PlainMsg msg_snapshot(proto::TerminalSnapshotV2 snapshot) { return proto::PlainMsg(std::move(snapshot)); }
proto::PlainMsg msg_patch(proto::TerminalPatchV2 patch) { return proto::PlainMsg(std::move(patch)); }
proto::PlainMsg msg_resume_accepted(proto::ResumeAcceptMode mode, uint64_t target_state_seq) {
  return proto::PlainMsg(proto::ResumeAcceptedV2{mode, target_state_seq});
}
proto::PlainMsg msg_resize_ack(uint64_t resize_seq) { return proto::PlainMsg(proto::ResizeAckV2{resize_seq}); }
proto::PlainMsg msg_transcript_chunk(proto::TranscriptChunkV2 chunk) { return proto::PlainMsg(std::move(chunk)); }
proto::PlainMsg msg_terminal_stream(proto::TerminalStreamV2 stream) { return proto::PlainMsg(std::move(stream)); }
proto::PlainMsg msg_input_ack(proto::InputAckV2 ack) { return proto::PlainMsg(std::move(ack)); }

// Null when the message is of another kind. The pointer, like those of the other msg_as_
// functions, points into `msg` and is valid only while that message lives and keeps its kind.
const proto::TerminalSnapshotV2* msg_as_snapshot(const proto::PlainMsg& msg) {
  return std::get_if<proto::TerminalSnapshotV2>(&msg);
}
const proto::TerminalPatchV2* msg_as_patch(const proto::PlainMsg& msg) {
  return std::get_if<proto::TerminalPatchV2>(&msg);
}
const proto::ResumeAcceptedV2* msg_as_resume_accepted(const proto::PlainMsg& msg) {
  return std::get_if<proto::ResumeAcceptedV2>(&msg);
}
const proto::ResizeAckV2* msg_as_resize_ack(const proto::PlainMsg& msg) {
  return std::get_if<proto::ResizeAckV2>(&msg);
}
const proto::TranscriptChunkV2* msg_as_transcript_chunk(const proto::PlainMsg& msg) {
  return std::get_if<proto::TranscriptChunkV2>(&msg);
}
const proto::TerminalStreamV2* msg_as_terminal_stream(const proto::PlainMsg& msg) {
  return std::get_if<proto::TerminalStreamV2>(&msg);
}

// The message is taken by value and its content moved into the result. Kinds not listed, such as a
// transcript chunk, give nullopt, and a caller that moved its message in does not get it back.
std::optional<proto::TerminalStreamMessageV2> stream_form(proto::PlainMsg msg) {
  if (auto* v = std::get_if<proto::ResumeAcceptedV2>(&msg)) return proto::TerminalStreamMessageV2(std::move(*v));
  if (auto* v = std::get_if<proto::TerminalSnapshotV2>(&msg)) return proto::TerminalStreamMessageV2(std::move(*v));
  if (auto* v = std::get_if<proto::TerminalPatchV2>(&msg)) return proto::TerminalStreamMessageV2(std::move(*v));
  if (auto* v = std::get_if<proto::InputAckV2>(&msg)) return proto::TerminalStreamMessageV2(std::move(*v));
  if (auto* v = std::get_if<proto::ResizeAckV2>(&msg)) return proto::TerminalStreamMessageV2(std::move(*v));
  return std::nullopt;
}

// An empty vector means that encoding failed; the error itself is dropped, so callers must check
// for emptiness before sending.
std::vector<uint8_t> encode_msg(const proto::PlainMsg& msg) {
  auto r = proto::encode_plain_msg(msg);
  return r.ok() ? std::move(*r) : std::vector<uint8_t>{};
}

uint64_t predict_msg_len(const proto::PlainMsg& msg) { return proto::predict_plain_msg_len(msg); }

qv::Result<proto::PlainMsg> decode_msg(std::span<const uint8_t> bytes) {
  auto r = proto::decode_plain_msg(bytes);
  // Carries over just the text of the decoder's error.
  if (!r.ok()) return qv::fail(std::string(r.error().what()));
  return std::move(*r);
}

uint64_t patch_msg_len(const proto::TerminalPatchV2& patch) { return proto::predict_patch_msg_len(patch); }

uint64_t snapshot_msg_len(const proto::TerminalSnapshotV2& snapshot) {
  return proto::predict_snapshot_msg_len(snapshot);
}

// build_transcript_chunk calls this with no entries to get the fixed part of the message, then
// adds the lengths stored in the ring.
uint64_t transcript_chunk_msg_len(const std::string& run_id, std::optional<uint64_t> before_entry_id,
                                  const std::vector<proto::TerminalTranscriptEntryV2>& entries,
                                  const std::vector<proto::CellAttr>& attrs) {
  return proto::predict_transcript_chunk_msg_len(run_id, before_entry_id, entries, attrs);
}

}  // namespace qv::mirror
