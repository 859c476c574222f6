/*
 * Defines the message as a std::variant and the tables that give each alternative its name on the
 * wire. The variant's index ties these together: the writer uses it to pick a table entry, and the
 * reader turns a matched name back into the alternative to construct. PlainMsg sets no tagging, so
 * it travels externally tagged: a unit kind as its bare name, any other as a one-entry map from
 * name to value. Adding a kind therefore means changing the variant, the count and the table
 * together.
 */
#pragma once
// The end-to-end message between this program and the paired app.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/result.hpp"
#include "protocol/rec.hpp"
#include "protocol/stream_records.hpp"
#include "protocol/terminal_records.hpp"
#include "protocol/workspace_event.hpp"
#include "protocol/workspace_request.hpp"
#include "protocol/workspace_response.hpp"

namespace qv::proto {

// An absent code is still sent, as nil: the message becomes {"process_exit": {"code": nil}},
// because an optional field is left out only when its presence is Omitted.
struct ProcessExit {
  std::optional<int32_t> code;
  bool operator==(const ProcessExit&) const = default;
};
// Carries no data, so it has no Rec table; its kind is a unit variant and travels as the string
// "heartbeat" alone.
struct Heartbeat {
  bool operator==(const Heartbeat&) const = default;
};

// The 23 kinds in wire order: the variant index is the kind index.
using PlainMsg =
    std::variant<HelloV2, HelloAckV2, ProtocolRejectV2, ResumeV2, ResumeAcceptedV2, ProcessExit, TerminalSnapshotV2,
                 TerminalPatchV2, RenderAckV2, RequestSnapshotV2, RequestTranscriptV2, TranscriptChunkV2, InputEventV2,
                 InputAckV2, ResizeEventV2, ResizeAckV2, TerminalStreamV2, Heartbeat, CliStatus, CliMetadata,
                 WorkspaceRequestEnvelope, WorkspaceResponseEnvelope, WorkspaceEventEnvelope>;

inline constexpr size_t kPlainMsgKindCount = 23;
// Stops the build when an alternative is added without raising the count, which also sizes the
// name array in the source file.
static_assert(std::variant_size_v<PlainMsg> == kPlainMsgKindCount);

template <>
struct Rec<ProcessExit> {
  // Decode errors quote this text as what was expected; it is not sent.
  static constexpr std::string_view name = "struct variant PlainMsg::ProcessExit";
  static constexpr auto fields = std::tuple{field("code", &ProcessExit::code)};
};
// Entry i must describe alternative i. The codec checks at compile time that the sizes agree, but
// not the order: swapping two Newtype entries would still build and send each message under the
// other's name.
template <>
struct Enum<PlainMsg> {
  static constexpr std::string_view name = "PlainMsg";
  static constexpr std::array variants = {VariantDesc{"hello_v2", VariantKind::Newtype},
                                          VariantDesc{"hello_ack_v2", VariantKind::Newtype},
                                          VariantDesc{"protocol_reject_v2", VariantKind::Newtype},
                                          VariantDesc{"resume_v2", VariantKind::Newtype},
                                          VariantDesc{"resume_accepted_v2", VariantKind::Newtype},
                                          VariantDesc{"process_exit", VariantKind::Struct},
                                          VariantDesc{"terminal_snapshot_v2", VariantKind::Newtype},
                                          VariantDesc{"terminal_patch_v2", VariantKind::Newtype},
                                          VariantDesc{"render_ack_v2", VariantKind::Newtype},
                                          VariantDesc{"request_snapshot_v2", VariantKind::Newtype},
                                          VariantDesc{"request_transcript_v2", VariantKind::Newtype},
                                          VariantDesc{"transcript_chunk_v2", VariantKind::Newtype},
                                          VariantDesc{"input_event_v2", VariantKind::Newtype},
                                          VariantDesc{"input_ack_v2", VariantKind::Newtype},
                                          VariantDesc{"resize_event_v2", VariantKind::Newtype},
                                          VariantDesc{"resize_ack_v2", VariantKind::Newtype},
                                          VariantDesc{"terminal_stream_v2", VariantKind::Newtype},
                                          VariantDesc{"heartbeat"},
                                          VariantDesc{"cli_status", VariantKind::Newtype},
                                          VariantDesc{"cli_metadata", VariantKind::Newtype},
                                          VariantDesc{"workspace_request", VariantKind::Newtype},
                                          VariantDesc{"workspace_response", VariantKind::Newtype},
                                          VariantDesc{"workspace_event", VariantKind::Newtype}};
};

// The wire names of the kinds, in kind order ("hello_v2" ... "workspace_event").
std::span<const std::string_view> plain_msg_kind_names();
// Looks the name up by index, so a message holding ProcessExit, index 5, gives "process_exit". The
// variant must hold a value, since a valueless one has no table entry.
inline std::string_view kind_name(const PlainMsg& m) { return Enum<PlainMsg>::variants[m.index()].name; }
// The kind name of the message that carries a T.
template <class T>
inline constexpr std::string_view kind_name_of = variant_name<PlainMsg, T>;

Result<std::vector<uint8_t>> encode_plain_msg(const PlainMsg& m);
// Appends the encoding to `out` (which may already hold bytes); on error `out` is unchanged.
Result<void> encode_plain_msg_into(std::vector<uint8_t>& out, const PlainMsg& m);
// The same into a buffer that grows without zeroing: the encoding is written straight into the
// room its predicted length makes.
Result<void> encode_plain_msg_into(ByteBuffer& out, const PlainMsg& m);
// The kind name selects the alternative, which is constructed in place and then filled by its own
// codec.
Result<PlainMsg, DecodeError> decode_plain_msg(std::span<const uint8_t> bytes);

}  // namespace qv::proto
