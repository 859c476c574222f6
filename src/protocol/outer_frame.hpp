/*
 * Defines the messages exchanged with the relay as plain structs, gathers them in the OuterFrame
 * variant, and describes their wire layout in Enum and Rec specializations. Enum<OuterFrame> names
 * each alternative, and the Rec of an alternative with fields ties its wire keys to struct
 * members. Whole frames pass through encode_outer_frame and decode_outer_frame. A data frame can
 * also be built in place: predict its length, write its head, then put the ciphertext behind it.
 * Enumerators, alternatives and their tables correspond by position, so they have to change
 * together.
 */
#pragma once
// The relay envelope: every binary WebSocket message between this program and the relay.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "protocol/rec.hpp"

namespace qv::proto {

using Key32 = std::array<uint8_t, 32>;
using Nonce12 = std::array<uint8_t, 12>;

// The enumerator order matches the names in Enum<Role>, as it does for the other enums here.
// Reordering one side alone would give values the wrong wire names.
enum class Role : uint8_t { Cli, App };
enum class Direction : uint8_t { CliToApp, AppToCli };
enum class AppJoinIntent : uint8_t { Resume, Takeover };
// New codes need a wire name at the same position in Enum<RelayErrorCode>, and a decision in
// is_retryable, which answers false for codes it does not list.
enum class RelayErrorCode : uint8_t {
  InvalidRoomId,
  ServerAtCapacity,
  JoinTimeout,
  FrameTooLarge,
  InvalidJoin,
  JoinRoomRoleMismatch,
  PeerNotRegistered,
  AdmissionRejected,
  JoinNotificationFailed,
  HeartbeatTimeout,
  RateLimited,
  RoomExpired,
  AppSessionTaken,
};

// "Cli" / "App", as log lines and messages show a role.
std::string_view display_name(Role v);
// True for ServerAtCapacity, JoinTimeout, JoinNotificationFailed, HeartbeatTimeout and
// RateLimited; false for the rest, such as RoomExpired or AppSessionTaken.
bool is_retryable(RelayErrorCode v);
// A code as log lines name it: its wire name, or "unknown" when the frame carried none.
std::string_view code_text(const std::optional<RelayErrorCode>& code);

struct JoinFrame {
  std::string room_id;
  Role role = Role::Cli;
  // As an array of integers a Key32 takes 35 to 67 bytes on the wire: a 3-byte header, then one or
  // two bytes per value.
  Key32 device_pubkey{};
  std::optional<Key32> pairing_token_proof;
  std::optional<Key32> relay_admission;
  std::optional<Key32> connection_salt;
  bool supports_join_accepted = false;
  AppJoinIntent app_join_intent = AppJoinIntent::Resume;
  bool operator==(const JoinFrame&) const = default;
};
// Has no fields, so being the held alternative is the whole message. The defaulted comparison is
// still needed: std::variant can compare two OuterFrame values only if each alternative has one.
struct JoinAcceptedFrame {
  bool operator==(const JoinAcceptedFrame&) const = default;
};
// Carries four of JoinFrame's fields under the same wire keys. Unlike there, role starts out as
// App.
struct PeerJoinedFrame {
  Role role = Role::App;
  Key32 device_pubkey{};
  std::optional<Key32> pairing_token_proof;
  std::optional<Key32> connection_salt;
  bool operator==(const PeerJoinedFrame&) const = default;
};
struct PeerLeftFrame {
  Role role = Role::App;
  bool operator==(const PeerLeftFrame&) const = default;
};
// The member order is also the wire order, with the ciphertext last so that it can be written
// behind a finished head.
struct DataFrame {
  std::string room_id;
  Direction direction = Direction::CliToApp;
  // Encoded at the smallest width, so the frame grows with it: 127 takes one byte, 128 takes two,
  // and the largest values take nine.
  uint64_t seq = 0;
  Nonce12 nonce{};
  // Goes out as bin data, except that an empty one becomes the empty array 0x90.
  std::vector<uint8_t> ciphertext;
  bool operator==(const DataFrame&) const = default;
};
// Names a room, direction and sequence number with the same three keys that open a data frame, but
// carries no nonce or ciphertext.
struct AckFrame {
  std::string room_id;
  Direction direction = Direction::CliToApp;
  uint64_t seq = 0;
  bool operator==(const AckFrame&) const = default;
};
struct EvictedFrame {
  bool operator==(const EvictedFrame&) const = default;
};
struct PingFrame {
  bool operator==(const PingFrame&) const = default;
};
struct PongFrame {
  bool operator==(const PongFrame&) const = default;
};
struct ErrorFrame {
  std::string message;
  // May be absent; code_text then gives "unknown", so callers need not test it before logging.
  std::optional<RelayErrorCode> code;
  bool operator==(const ErrorFrame&) const = default;
};

// Alternatives in wire order: the variant index is the wire index.
using OuterFrame = std::variant<JoinFrame, JoinAcceptedFrame, PeerJoinedFrame, PeerLeftFrame, DataFrame, AckFrame,
                                EvictedFrame, PingFrame, PongFrame, ErrorFrame>;

Result<std::vector<uint8_t>> encode_outer_frame(const OuterFrame& f);
// Input that breaks the format comes back as a DecodeError in the Result, with the error text to
// report.
Result<OuterFrame, DecodeError> decode_outer_frame(std::span<const uint8_t> bytes);

// The encoded length of a data frame with these parts; ciphertext_len is the sealed length.
// kLenFailure when the ciphertext cannot be carried (2^32 bytes or more).
uint64_t predict_data_frame_len(std::string_view room_id, Direction direction, uint64_t seq, const Nonce12& nonce,
                                uint64_t ciphertext_len);
// Writes a data frame with these parts up to its ciphertext, which the caller appends: the
// ciphertext_len bytes that complete the frame. Sealing writes in place behind it.
void write_data_frame_head(Writer& w, std::string_view room_id, Direction direction, uint64_t seq, const Nonce12& nonce,
                           uint64_t ciphertext_len);

// ---- wire layout ----

template <>
struct Enum<Role> {
  static constexpr std::string_view name = "Role";
  // These lowercase names are the wire form; display_name gives the capitalized one for logs and
  // messages.
  static constexpr auto variants = unit_variants({"cli", "app"});
};
template <>
struct Enum<Direction> {
  static constexpr std::string_view name = "Direction";
  static constexpr auto variants = unit_variants({"cli_to_app", "app_to_cli"});
};
template <>
struct Enum<AppJoinIntent> {
  static constexpr std::string_view name = "AppJoinIntent";
  static constexpr auto variants = unit_variants({"resume", "takeover"});
};
template <>
struct Enum<RelayErrorCode> {
  static constexpr std::string_view name = "RelayErrorCode";
  // Thirteen names for thirteen enumerators, position by position: rate_limited is the eleventh,
  // as RateLimited is.
  static constexpr auto variants =
      unit_variants({"invalid_room_id", "server_at_capacity", "join_timeout", "frame_too_large", "invalid_join",
                     "join_room_role_mismatch", "peer_not_registered", "admission_rejected", "join_notification_failed",
                     "heartbeat_timeout", "rate_limited", "room_expired", "app_session_taken"});
};

template <>
struct Rec<JoinFrame> {
  static constexpr std::string_view name = "struct variant OuterFrame::Join";
  // Both pairing_token_proof and relay_admission are std::optional members, but only the latter is
  // marked Defaulted. Presence is thus chosen per field and does not follow from the member's
  // type.
  static constexpr auto fields =
      std::tuple{field("room_id", &JoinFrame::room_id),
                 field("role", &JoinFrame::role),
                 field("device_pubkey", &JoinFrame::device_pubkey),
                 field("pairing_token_proof", &JoinFrame::pairing_token_proof),
                 field("relay_admission", &JoinFrame::relay_admission, Presence::Defaulted),
                 field("connection_salt", &JoinFrame::connection_salt, Presence::Defaulted),
                 field("supports_join_accepted", &JoinFrame::supports_join_accepted, Presence::Defaulted),
                 field("app_join_intent", &JoinFrame::app_join_intent, Presence::Defaulted)};
};
template <>
struct Rec<PeerJoinedFrame> {
  static constexpr std::string_view name = "struct variant OuterFrame::PeerJoined";
  // The marks agree with JoinFrame's for the shared fields: the salt is Defaulted, the proof is
  // not.
  static constexpr auto fields =
      std::tuple{field("role", &PeerJoinedFrame::role), field("device_pubkey", &PeerJoinedFrame::device_pubkey),
                 field("pairing_token_proof", &PeerJoinedFrame::pairing_token_proof),
                 field("connection_salt", &PeerJoinedFrame::connection_salt, Presence::Defaulted)};
};
template <>
struct Rec<PeerLeftFrame> {
  static constexpr std::string_view name = "struct variant OuterFrame::PeerLeft";
  static constexpr auto fields = std::tuple{field("role", &PeerLeftFrame::role)};
};
template <>
struct Rec<DataFrame> {
  static constexpr std::string_view name = "struct variant OuterFrame::Data";
  // write_data_frame_head picks these entries by index, 0 to 4, and pairs them with its own
  // arguments. Swapping two entries means changing that function too, and ciphertext has to stay
  // last because the caller appends its bytes after the head. The assertion there checks the
  // number of fields, not their order.
  static constexpr auto fields = std::tuple{
      field("room_id", &DataFrame::room_id), field("direction", &DataFrame::direction), field("seq", &DataFrame::seq),
      field("nonce", &DataFrame::nonce), field("ciphertext", &DataFrame::ciphertext)};
};
template <>
struct Rec<AckFrame> {
  static constexpr std::string_view name = "struct variant OuterFrame::Ack";
  static constexpr auto fields = std::tuple{field("room_id", &AckFrame::room_id),
                                            field("direction", &AckFrame::direction), field("seq", &AckFrame::seq)};
};
template <>
struct Rec<ErrorFrame> {
  static constexpr std::string_view name = "struct variant OuterFrame::Error";
  // The code is the one field in this header marked Presence::Omitted; the other specially marked
  // ones are Defaulted.
  static constexpr auto fields =
      std::tuple{field("message", &ErrorFrame::message), field("code", &ErrorFrame::code, Presence::Omitted)};
};
template <>
struct Enum<OuterFrame> {
  static constexpr std::string_view name = "OuterFrame";
  // Same order as the alternatives of OuterFrame: data is at index 4 in both. The entries marked
  // Struct are those whose type has a Rec above; join_accepted, evicted, ping and pong have no
  // fields and so need only a name. A new frame type needs its entry at the matching position, and
  // a Rec if it has fields.
  static constexpr std::array variants = {VariantDesc{"join", VariantKind::Struct},
                                          VariantDesc{"join_accepted"},
                                          VariantDesc{"peer_joined", VariantKind::Struct},
                                          VariantDesc{"peer_left", VariantKind::Struct},
                                          VariantDesc{"data", VariantKind::Struct},
                                          VariantDesc{"ack", VariantKind::Struct},
                                          VariantDesc{"evicted"},
                                          VariantDesc{"ping"},
                                          VariantDesc{"pong"},
                                          VariantDesc{"error", VariantKind::Struct}};
};

}  // namespace qv::proto
