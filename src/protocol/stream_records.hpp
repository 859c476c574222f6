#pragma once
// The rest of the terminal-stream vocabulary: handshake, resume and acknowledgements,
// transcripts, input and resize, named terminal streams, status and metadata.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"
#include "protocol/terminal_records.hpp"

namespace qv::proto {

// The input stream id that stands for a missing one.
inline constexpr std::string_view kDefaultInputStreamId = "legacy";
std::string default_input_stream_id();

enum class ProtocolCapability : uint8_t {
  TerminalState,
  SnapshotRecovery,
  ExactlyOnceInput,
  IncrementalScrollback,
  TerminalTranscript,
  CliMetadata,
  Compression,
  IncrementalAttrs,
  WorkspaceRpc,
  TerminalStreams,
};
std::string_view wire_name(ProtocolCapability v);

struct HelloV2 {
  std::vector<uint16_t> protocol_versions;
  std::vector<ProtocolCapability> capabilities;
  bool operator==(const HelloV2&) const = default;
};
struct HelloAckV2 {
  uint16_t selected_protocol_version = 0;
  std::vector<ProtocolCapability> capabilities;
  bool operator==(const HelloAckV2&) const = default;
};
struct ProtocolRejectV2 {
  std::string reason;
  std::vector<uint16_t> supported_versions;
  bool operator==(const ProtocolRejectV2&) const = default;
};

struct ResumeV2 {
  std::optional<std::string> terminal_run_id;
  uint64_t last_applied_state_seq = 0;
  std::optional<uint64_t> last_snapshot_id;
  std::string input_stream_id = std::string(kDefaultInputStreamId);
  uint64_t last_input_ack = 0;
  bool operator==(const ResumeV2&) const = default;
};
enum class ResumeAcceptMode : uint8_t { UpToDate, ReplayingPatches, SendingSnapshot };
std::string_view wire_name(ResumeAcceptMode v);
struct ResumeAcceptedV2 {
  ResumeAcceptMode mode = ResumeAcceptMode::UpToDate;
  uint64_t target_state_seq = 0;
  bool operator==(const ResumeAcceptedV2&) const = default;
};
struct RenderAckV2 {
  std::string terminal_run_id;
  uint64_t snapshot_id = 0;
  uint64_t applied_state_seq = 0;
  bool operator==(const RenderAckV2&) const = default;
};
enum class SnapshotRequestReason : uint8_t { SeqGap, MissingBase, RendererReset, MemoryPressure, Reconnect };
std::string_view wire_name(SnapshotRequestReason v);
struct RequestSnapshotV2 {
  std::optional<std::string> terminal_run_id;
  SnapshotRequestReason reason = SnapshotRequestReason::SeqGap;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const RequestSnapshotV2&) const = default;
};

struct RequestTranscriptV2 {
  std::string terminal_run_id;
  std::optional<uint64_t> before_entry_id;
  uint32_t max_entries = 0;
  bool operator==(const RequestTranscriptV2&) const = default;
};
enum class TerminalTranscriptEntryKind : uint8_t { NormalScrollback, AltScreenFrame, ScreenFrame };
std::string_view wire_name(TerminalTranscriptEntryKind v);
struct WireFragment {
  uint64_t frame_id = 0;
  uint32_t fragment_index = 0;
  uint32_t fragment_count = 0;
  bool operator==(const WireFragment&) const = default;
};
struct TerminalTranscriptEntryV2 {
  uint64_t entry_id = 0;
  std::string terminal_run_id;
  uint64_t state_seq = 0;
  TerminalTranscriptEntryKind kind = TerminalTranscriptEntryKind::NormalScrollback;
  uint16_t cols = 0;
  std::vector<TerminalRow> rows;
  uint64_t captured_at_unix_ms = 0;
  std::optional<WireFragment> frame_fragment;  // key left out when absent
  bool operator==(const TerminalTranscriptEntryV2&) const = default;
};
struct TranscriptChunkV2 {
  std::string terminal_run_id;
  std::optional<uint64_t> before_entry_id;
  std::vector<TerminalTranscriptEntryV2> entries;
  std::vector<CellAttr> attrs;
  bool has_more = false;
  bool operator==(const TranscriptChunkV2&) const = default;
};

struct InputEventV2 {
  std::string input_stream_id = std::string(kDefaultInputStreamId);
  uint64_t input_seq = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const InputEventV2&) const = default;
};
struct InputAckV2 {
  std::string input_stream_id = std::string(kDefaultInputStreamId);
  uint64_t highest_contiguous_input_seq = 0;
  bool operator==(const InputAckV2&) const = default;
};
struct ResizeEventV2 {
  uint64_t resize_seq = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::string input_stream_id = std::string(kDefaultInputStreamId);
  uint64_t last_input_ack = 0;
  bool operator==(const ResizeEventV2&) const = default;
};
struct ResizeAckV2 {
  uint64_t resize_seq = 0;
  bool operator==(const ResizeAckV2&) const = default;
};

// The stream's own variants; `input` has no default stream id.
struct TerminalStreamInput {
  std::string input_stream_id;
  uint64_t input_seq = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const TerminalStreamInput&) const = default;
};
struct TerminalStreamExit {
  std::optional<int32_t> code;
  bool operator==(const TerminalStreamExit&) const = default;
};
// Alternatives in wire order.
using TerminalStreamMessageV2 =
    std::variant<TerminalSnapshotV2, TerminalPatchV2, RenderAckV2, RequestSnapshotV2, ResumeV2, ResumeAcceptedV2,
                 TerminalStreamInput, InputAckV2, ResizeEventV2, ResizeAckV2, TerminalStreamExit>;
struct TerminalStreamV2 {
  std::string stream_id;
  TerminalStreamMessageV2 message;
  bool operator==(const TerminalStreamV2&) const = default;
};

struct CliStatus {
  uint16_t cpu_percent_x10 = 0;
  uint64_t memory_bytes = 0;
  uint64_t rx_bytes_per_sec = 0;
  uint64_t tx_bytes_per_sec = 0;
  std::string process_name;
  uint64_t collected_at_unix_ms = 0;
  bool operator==(const CliStatus&) const = default;
};
struct CliMetadata {
  std::string project_path;
  std::optional<std::string> project_id;
  bool operator==(const CliMetadata&) const = default;
};

// Builders for values that come from the system (process names, paths), which need not be
// UTF-8 here: invalid sequences are replaced so the app never gets a message it must reject.
CliStatus make_cli_status(uint16_t cpu_percent_x10, uint64_t memory_bytes, uint64_t rx_bytes_per_sec,
                          uint64_t tx_bytes_per_sec, std::string_view raw_process_name, uint64_t collected_at_unix_ms);
CliMetadata make_cli_metadata(std::string_view raw_project_path, std::optional<std::string_view> project_id);

// Writers, map form. Records that travel under a caller-given name have a *_variant writer
// that writes the one-entry map {name: record}.
void write(Writer& w, const HelloV2& v);
void write(Writer& w, const HelloAckV2& v);
void write(Writer& w, const ProtocolRejectV2& v);
void write(Writer& w, const ResumeV2& v);
void write(Writer& w, const ResumeAcceptedV2& v);
void write(Writer& w, const RenderAckV2& v);
void write(Writer& w, const RequestSnapshotV2& v);
void write(Writer& w, const RequestTranscriptV2& v);
void write(Writer& w, const WireFragment& v);
void write(Writer& w, const TerminalTranscriptEntryV2& v);
void write(Writer& w, const TranscriptChunkV2& v);
void write(Writer& w, const InputEventV2& v);
void write(Writer& w, const InputAckV2& v);
void write(Writer& w, const ResizeEventV2& v);
void write(Writer& w, const ResizeAckV2& v);
void write(Writer& w, const TerminalStreamV2& v);
void write(Writer& w, const CliStatus& v);
void write(Writer& w, const CliMetadata& v);
template <class T>
void write_variant(Writer& w, std::string_view name, const T& v) {
  w.variant_head(name);
  write(w, v);
}
void write_capabilities_field(Writer& w, std::span<const ProtocolCapability> caps);
void write_u16_list_field(Writer& w, std::string_view key, std::span<const uint16_t> values);

// A transcript entry and a chunk from their parts, so sizes can be counted before the
// records exist.
void write_transcript_entry_parts(Writer& w, uint64_t entry_id, std::string_view terminal_run_id, uint64_t state_seq,
                                  TerminalTranscriptEntryKind kind, uint16_t cols, std::span<const TerminalRow> rows,
                                  uint64_t captured_at_unix_ms, const std::optional<WireFragment>& frame_fragment);
void write_transcript_chunk_parts(Writer& w, std::string_view terminal_run_id, std::optional<uint64_t> before_entry_id,
                                  std::span<const TerminalTranscriptEntryV2> entries, std::span<const CellAttr> attrs,
                                  bool has_more);

// Readers; each throws DecodeError.
std::vector<ProtocolCapability> read_capability_list(Reader& r);
HelloV2 read_hello_v2(Reader& r);
HelloAckV2 read_hello_ack_v2(Reader& r);
ProtocolRejectV2 read_protocol_reject_v2(Reader& r);
ResumeV2 read_resume_v2(Reader& r);
ResumeAcceptedV2 read_resume_accepted_v2(Reader& r);
RenderAckV2 read_render_ack_v2(Reader& r);
RequestSnapshotV2 read_request_snapshot_v2(Reader& r);
RequestTranscriptV2 read_request_transcript_v2(Reader& r);
WireFragment read_wire_fragment(Reader& r);
TerminalTranscriptEntryV2 read_transcript_entry_v2(Reader& r);
TranscriptChunkV2 read_transcript_chunk_v2(Reader& r);
InputEventV2 read_input_event_v2(Reader& r);
InputAckV2 read_input_ack_v2(Reader& r);
ResizeEventV2 read_resize_event_v2(Reader& r);
ResizeAckV2 read_resize_ack_v2(Reader& r);
TerminalStreamMessageV2 read_terminal_stream_message(Reader& r);
TerminalStreamV2 read_terminal_stream_v2(Reader& r);
CliStatus read_cli_status(Reader& r);
CliMetadata read_cli_metadata(Reader& r);

}  // namespace qv::proto
