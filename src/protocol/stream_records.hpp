/*
 * Defines the messages as plain value structs with memberwise equality, and describes their
 * encoding apart from them in Rec, Enum and Codec specializations. A Rec ties wire keys to member
 * pointers, and the generic record codec works from that table; an Enum ties wire names to
 * enumerators or variant alternatives by position alone. Changing a message therefore means
 * changing both its struct and its table. Most checks sit in the tables as list limits and
 * presence marks; capability lists and fragments have read functions of their own.
 */
#pragma once
// The rest of the terminal-stream vocabulary: handshake, resume and acknowledgements,
// transcripts, input and resize, named terminal streams, status and metadata; their wire
// layout last.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/rec.hpp"
#include "protocol/terminal_records.hpp"

namespace qv::proto {

// The input stream id that stands for a missing one.
inline constexpr std::string_view kDefaultInputStreamId = "legacy";
// Returns an owned string, where the constant is only a view.
std::string default_input_stream_id();

// The numeric values matter on the wire: a capability may arrive as its index, which is cast
// straight to this type. Add new ones at the end, with their name at the same place in the
// variants table; inserting one in the middle would renumber those after it.
enum class ProtocolCapability : uint8_t {
  TerminalState,
  SnapshotRecovery,
  ExactlyOnceInput,
  IncrementalScrollback,
  TerminalTranscript,
  // Scoped to the enum, so it does not clash with the CliMetadata struct below.
  CliMetadata,
  Compression,
  IncrementalAttrs,
  WorkspaceRpc,
  TerminalStreams,
};

// Equality compares both lists in order, duplicates included, so the same capabilities listed in
// another order make a different hello.
struct HelloV2 {
  std::vector<uint16_t> protocol_versions;
  std::vector<ProtocolCapability> capabilities;
  bool operator==(const HelloV2&) const = default;
};
// Answers with a single version where the hello carries a list. The initial 0 is only a starting
// value; the sender has to set the version it selected.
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

// The run and the snapshot are optional, so a peer that holds neither can still send this record.
// The sequence numbers are plain integers starting at 0, which means a 0 here cannot be told apart
// from a value that was never set.
struct ResumeV2 {
  std::optional<std::string> terminal_run_id;
  uint64_t last_applied_state_seq = 0;
  std::optional<uint64_t> last_snapshot_id;
  std::string input_stream_id = std::string(kDefaultInputStreamId);
  uint64_t last_input_ack = 0;
  bool operator==(const ResumeV2&) const = default;
};
// The wire names are matched by position, so a new mode needs its name at the same index in the
// Enum table below.
enum class ResumeAcceptMode : uint8_t { UpToDate, ReplayingPatches, SendingSnapshot };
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
// Keep in the same order as the names in the Enum table below; SeqGap, the first, is also what a
// fresh RequestSnapshotV2 holds.
enum class SnapshotRequestReason : uint8_t { SeqGap, MissingBase, RendererReset, MemoryPressure, Reconnect };
struct RequestSnapshotV2 {
  std::optional<std::string> terminal_run_id;
  SnapshotRequestReason reason = SnapshotRequestReason::SeqGap;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const RequestSnapshotV2&) const = default;
};

// Without before_entry_id the request names no entry to page back from. TranscriptChunkV2 carries
// the same run id and before_entry_id, so a chunk can be matched to the request it answers.
struct RequestTranscriptV2 {
  std::string terminal_run_id;
  std::optional<uint64_t> before_entry_id;
  uint32_t max_entries = 0;
  bool operator==(const RequestTranscriptV2&) const = default;
};
enum class TerminalTranscriptEntryKind : uint8_t { NormalScrollback, AltScreenFrame, ScreenFrame };
// The index counts from 0 and must stay below the count, so the last of three fragments is 2. A
// default-constructed fragment (0 of 0) does not meet this and would be refused when read back;
// set the count before sending.
struct WireFragment {
  uint64_t frame_id = 0;
  uint32_t fragment_index = 0;
  uint32_t fragment_count = 0;
  bool operator==(const WireFragment&) const = default;
};
// The entry names its own run and state sequence, although the chunk around it names a run as
// well. frame_fragment is set only when the entry is one piece of a frame; otherwise it stays
// empty.
struct TerminalTranscriptEntryV2 {
  uint64_t entry_id = 0;
  std::string terminal_run_id;
  uint64_t state_seq = 0;
  TerminalTranscriptEntryKind kind = TerminalTranscriptEntryKind::NormalScrollback;
  uint16_t cols = 0;
  std::vector<TerminalRow> rows;
  uint64_t captured_at_unix_ms = 0;
  std::optional<WireFragment> frame_fragment;
  bool operator==(const TerminalTranscriptEntryV2&) const = default;
};
// Rows refer to attributes by id, so the chunk brings attribute records along beside its entries.
struct TranscriptChunkV2 {
  std::string terminal_run_id;
  std::optional<uint64_t> before_entry_id;
  std::vector<TerminalTranscriptEntryV2> entries;
  std::vector<CellAttr> attrs;
  bool has_more = false;
  bool operator==(const TranscriptChunkV2&) const = default;
};

// The input is kept as raw bytes and not as a string, so it need not be valid UTF-8: a control
// sequence or a character cut in half can be carried.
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
// Carries an input stream id and an acknowledgement besides the size. Both are marked Defaulted in
// the layout, so a resize without them still decodes; last_input_ack is then 0.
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
  // Starts out empty, unlike the id in InputEventV2, so whoever builds this record has to fill it
  // in.
  std::string input_stream_id;
  uint64_t input_seq = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const TerminalStreamInput&) const = default;
};
// The code is signed, so negative values fit, and an empty one keeps "no code" distinct from exit
// code 0.
struct TerminalStreamExit {
  std::optional<int32_t> code;
  bool operator==(const TerminalStreamExit&) const = default;
};
// Alternatives in wire order.
using TerminalStreamMessageV2 =
    std::variant<TerminalSnapshotV2, TerminalPatchV2, RenderAckV2, RequestSnapshotV2, ResumeV2, ResumeAcceptedV2,
                 TerminalStreamInput, InputAckV2, ResizeEventV2, ResizeAckV2, TerminalStreamExit>;
// Wraps one message with the id of the stream it belongs to. A default-constructed record already
// holds a TerminalSnapshotV2, the first alternative, so message is never without a value; assign
// the intended one before sending.
struct TerminalStreamV2 {
  std::string stream_id;
  TerminalStreamMessageV2 message;
  bool operator==(const TerminalStreamV2&) const = default;
};

struct CliStatus {
  // In tenths of a percent, so 12.5% is 125. The type reaches 6553.5%, which leaves room for
  // totals above 100%.
  uint16_t cpu_percent_x10 = 0;
  uint64_t memory_bytes = 0;
  uint64_t rx_bytes_per_sec = 0;
  uint64_t tx_bytes_per_sec = 0;
  std::string process_name;
  uint64_t collected_at_unix_ms = 0;
  bool operator==(const CliStatus&) const = default;
};
// Both strings go out as text. Filling this struct directly skips the UTF-8 repair that
// make_cli_metadata does, so use the builder for paths taken from the system.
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

// ---- wire layout ----

template <>
struct Enum<ProtocolCapability> {
  static constexpr std::string_view name = "ProtocolCapability";
  // Position is the only link to the enumerators: "compression" stands at index 6, as
  // ProtocolCapability::Compression does. The reader also uses this table's size as the bound for
  // numeric capabilities, so 9 is known and 10 is dropped.
  static constexpr auto variants = unit_variants(
      {"terminal_state", "snapshot_recovery", "exactly_once_input", "incremental_scrollback", "terminal_transcript",
       "cli_metadata", "compression", "incremental_attrs", "workspace_rpc", "terminal_streams"});
};
// A capability list is read leniently: elements this side does not know are dropped, so a
// newer peer can offer more. It is the one list that does not fail on a bad element.
struct CapabilityList {
  // Writing takes the ordinary list codec; only reading is lenient.
  static void write(Writer& w, std::span<const ProtocolCapability> caps) {
    Codec<std::vector<ProtocolCapability>>::write(w, caps);
  }
  // Empties v before filling it. Known capabilities keep their order and duplicates are not
  // removed, so the result may be shorter than the list on the wire.
  static void read(Reader& r, std::vector<ProtocolCapability>& v);
};
template <>
struct Rec<HelloV2> {
  static constexpr std::string_view name = "struct HelloV2";
  // CapabilityList has to be named explicitly. Left to the member's type, the field would use the
  // plain vector codec, and one unknown capability would fail the whole hello. ListOf sets the
  // limit on the number of versions.
  static constexpr auto fields =
      std::tuple{field<ListOf<uint16_t, kMaxProtocolVersions>>("protocol_versions", &HelloV2::protocol_versions),
                 field<CapabilityList>("capabilities", &HelloV2::capabilities)};
};
template <>
struct Rec<HelloAckV2> {
  static constexpr std::string_view name = "struct HelloAckV2";
  // The acknowledgement reads its capabilities as leniently as the hello does, so neither side
  // fails on a name it does not know.
  static constexpr auto fields = std::tuple{field("selected_protocol_version", &HelloAckV2::selected_protocol_version),
                                            field<CapabilityList>("capabilities", &HelloAckV2::capabilities)};
};
template <>
struct Rec<ProtocolRejectV2> {
  static constexpr std::string_view name = "struct ProtocolRejectV2";
  static constexpr auto fields = std::tuple{
      field("reason", &ProtocolRejectV2::reason),
      field<ListOf<uint16_t, kMaxProtocolVersions>>("supported_versions", &ProtocolRejectV2::supported_versions)};
};

template <>
struct Rec<ResumeV2> {
  static constexpr std::string_view name = "struct ResumeV2";
  // Only input_stream_id may be left out in favour of a default. last_input_ack is not marked so
  // here, although the field of the same name in ResizeEventV2 is.
  static constexpr auto fields = std::tuple{field("terminal_run_id", &ResumeV2::terminal_run_id),
                                            field("last_applied_state_seq", &ResumeV2::last_applied_state_seq),
                                            field("last_snapshot_id", &ResumeV2::last_snapshot_id),
                                            field("input_stream_id", &ResumeV2::input_stream_id, Presence::Defaulted),
                                            field("last_input_ack", &ResumeV2::last_input_ack)};
};
template <>
struct Enum<ResumeAcceptMode> {
  static constexpr std::string_view name = "ResumeAcceptMode";
  static constexpr auto variants = unit_variants({"up_to_date", "replaying_patches", "sending_snapshot"});
};
template <>
struct Rec<ResumeAcceptedV2> {
  static constexpr std::string_view name = "struct ResumeAcceptedV2";
  static constexpr auto fields = std::tuple{field("mode", &ResumeAcceptedV2::mode),
                                            field("target_state_seq", &ResumeAcceptedV2::target_state_seq)};
};
template <>
struct Rec<RenderAckV2> {
  static constexpr std::string_view name = "struct RenderAckV2";
  static constexpr auto fields = std::tuple{field("terminal_run_id", &RenderAckV2::terminal_run_id),
                                            field("snapshot_id", &RenderAckV2::snapshot_id),
                                            field("applied_state_seq", &RenderAckV2::applied_state_seq)};
};
template <>
struct Enum<SnapshotRequestReason> {
  static constexpr std::string_view name = "SnapshotRequestReason";
  static constexpr auto variants =
      unit_variants({"seq_gap", "missing_base", "renderer_reset", "memory_pressure", "reconnect"});
};
template <>
struct Rec<RequestSnapshotV2> {
  static constexpr std::string_view name = "struct RequestSnapshotV2";
  static constexpr auto fields = std::tuple{
      field("terminal_run_id", &RequestSnapshotV2::terminal_run_id), field("reason", &RequestSnapshotV2::reason),
      field("cols", &RequestSnapshotV2::cols), field("rows", &RequestSnapshotV2::rows)};
};

template <>
struct Rec<RequestTranscriptV2> {
  static constexpr std::string_view name = "struct RequestTranscriptV2";
  static constexpr auto fields = std::tuple{field("terminal_run_id", &RequestTranscriptV2::terminal_run_id),
                                            field("before_entry_id", &RequestTranscriptV2::before_entry_id),
                                            field("max_entries", &RequestTranscriptV2::max_entries)};
};
template <>
struct Enum<TerminalTranscriptEntryKind> {
  static constexpr std::string_view name = "TerminalTranscriptEntryKind";
  static constexpr auto variants = unit_variants({"normal_scrollback", "alt_screen_frame", "screen_frame"});
};
template <>
struct Rec<WireFragment> {
  static constexpr std::string_view name = "struct WireFragment";
  static constexpr auto fields =
      std::tuple{field("frame_id", &WireFragment::frame_id), field("fragment_index", &WireFragment::fragment_index),
                 field("fragment_count", &WireFragment::fragment_count)};
};
// A fragment must lie inside its frame.
template <>
struct Codec<WireFragment> : RecordCodec<WireFragment> {
  // Hides the read inherited from RecordCodec, while writing stays the inherited one. The
  // specialization has to be declared before anything instantiates Codec<WireFragment>, so keep it
  // ahead of the transcript entry that holds a fragment. Calling RecordCodec<WireFragment>::read
  // directly would skip the range check.
  static void read(Reader& r, WireFragment& v);
};
template <>
struct Rec<TerminalTranscriptEntryV2> {
  static constexpr std::string_view name = "struct TerminalTranscriptEntryV2";
  // Each entry has its own row limit, kMaxRows, and the chunk separately limits how many entries
  // it holds. frame_fragment is the only field here marked Omitted, which sets it apart from the
  // optionals that have no mark.
  static constexpr auto fields =
      std::tuple{field("entry_id", &TerminalTranscriptEntryV2::entry_id),
                 field("terminal_run_id", &TerminalTranscriptEntryV2::terminal_run_id),
                 field("state_seq", &TerminalTranscriptEntryV2::state_seq),
                 field("kind", &TerminalTranscriptEntryV2::kind),
                 field("cols", &TerminalTranscriptEntryV2::cols),
                 field<ListOf<TerminalRow, kMaxRows>>("rows", &TerminalTranscriptEntryV2::rows),
                 field("captured_at_unix_ms", &TerminalTranscriptEntryV2::captured_at_unix_ms),
                 field("frame_fragment", &TerminalTranscriptEntryV2::frame_fragment, Presence::Omitted)};
};
template <>
struct Rec<TranscriptChunkV2> {
  static constexpr std::string_view name = "struct TranscriptChunkV2";
  static constexpr auto fields = std::tuple{
      field("terminal_run_id", &TranscriptChunkV2::terminal_run_id),
      field("before_entry_id", &TranscriptChunkV2::before_entry_id),
      field<ListOf<TerminalTranscriptEntryV2, kMaxTranscriptEntries>>("entries", &TranscriptChunkV2::entries),
      field<ListOf<CellAttr, kMaxAttrs>>("attrs", &TranscriptChunkV2::attrs),
      field("has_more", &TranscriptChunkV2::has_more)};
};

template <>
struct Rec<InputEventV2> {
  static constexpr std::string_view name = "struct InputEventV2";
  // The same three keys as the stream's own input variant, but here the stream id may be missing.
  static constexpr auto fields =
      std::tuple{field("input_stream_id", &InputEventV2::input_stream_id, Presence::Defaulted),
                 field("input_seq", &InputEventV2::input_seq), field("bytes", &InputEventV2::bytes)};
};
template <>
struct Rec<InputAckV2> {
  static constexpr std::string_view name = "struct InputAckV2";
  static constexpr auto fields =
      std::tuple{field("input_stream_id", &InputAckV2::input_stream_id, Presence::Defaulted),
                 field("highest_contiguous_input_seq", &InputAckV2::highest_contiguous_input_seq)};
};
template <>
struct Rec<ResizeEventV2> {
  static constexpr std::string_view name = "struct ResizeEventV2";
  // The last two fields are the ones a peer may leave out; the sequence number and the size are
  // required.
  static constexpr auto fields =
      std::tuple{field("resize_seq", &ResizeEventV2::resize_seq), field("cols", &ResizeEventV2::cols),
                 field("rows", &ResizeEventV2::rows),
                 field("input_stream_id", &ResizeEventV2::input_stream_id, Presence::Defaulted),
                 field("last_input_ack", &ResizeEventV2::last_input_ack, Presence::Defaulted)};
};
template <>
struct Rec<ResizeAckV2> {
  static constexpr std::string_view name = "struct ResizeAckV2";
  static constexpr auto fields = std::tuple{field("resize_seq", &ResizeAckV2::resize_seq)};
};

template <>
struct Rec<TerminalStreamInput> {
  // The name describes the variant as it appears on the wire and not the C++ type, since this
  // record exists only as the body of the "input" message.
  static constexpr std::string_view name = "struct variant TerminalStreamMessageV2::Input";
  static constexpr auto fields =
      std::tuple{field("input_stream_id", &TerminalStreamInput::input_stream_id),
                 field("input_seq", &TerminalStreamInput::input_seq), field("bytes", &TerminalStreamInput::bytes)};
};
template <>
struct Rec<TerminalStreamExit> {
  static constexpr std::string_view name = "struct variant TerminalStreamMessageV2::Exit";
  static constexpr auto fields = std::tuple{field("code", &TerminalStreamExit::code)};
};
template <>
struct Enum<TerminalStreamMessageV2> {
  static constexpr std::string_view name = "TerminalStreamMessageV2";
  // Must follow the order of the alternatives in TerminalStreamMessageV2, since nothing else ties
  // a name to its type: "input" is index 6 in both, "exit" index 10. Newtype marks the nine
  // messages that wrap a record with its own wire name; Struct marks the two whose fields belong
  // to the variant itself. A new message needs an entry here and an alternative at the same index
  // there.
  static constexpr std::array variants = {
      VariantDesc{"snapshot", VariantKind::Newtype},   VariantDesc{"patch", VariantKind::Newtype},
      VariantDesc{"render_ack", VariantKind::Newtype}, VariantDesc{"request_snapshot", VariantKind::Newtype},
      VariantDesc{"resume", VariantKind::Newtype},     VariantDesc{"resume_accepted", VariantKind::Newtype},
      VariantDesc{"input", VariantKind::Struct},       VariantDesc{"input_ack", VariantKind::Newtype},
      VariantDesc{"resize", VariantKind::Newtype},     VariantDesc{"resize_ack", VariantKind::Newtype},
      VariantDesc{"exit", VariantKind::Struct}};
};
template <>
struct Rec<TerminalStreamV2> {
  static constexpr std::string_view name = "struct TerminalStreamV2";
  // The message goes through the variant's Enum table above, which picks the alternative by name.
  static constexpr auto fields =
      std::tuple{field("stream_id", &TerminalStreamV2::stream_id), field("message", &TerminalStreamV2::message)};
};

template <>
struct Rec<CliStatus> {
  static constexpr std::string_view name = "struct CliStatus";
  static constexpr auto fields = std::tuple{field("cpu_percent_x10", &CliStatus::cpu_percent_x10),
                                            field("memory_bytes", &CliStatus::memory_bytes),
                                            field("rx_bytes_per_sec", &CliStatus::rx_bytes_per_sec),
                                            field("tx_bytes_per_sec", &CliStatus::tx_bytes_per_sec),
                                            field("process_name", &CliStatus::process_name),
                                            field("collected_at_unix_ms", &CliStatus::collected_at_unix_ms)};
};
template <>
struct Rec<CliMetadata> {
  static constexpr std::string_view name = "struct CliMetadata";
  // project_path is required, while project_id may be missing and is then empty.
  static constexpr auto fields = std::tuple{field("project_path", &CliMetadata::project_path),
                                            field("project_id", &CliMetadata::project_id, Presence::Defaulted)};
};

}  // namespace qv::proto
