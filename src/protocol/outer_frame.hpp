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

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"
#include "base/result.hpp"

namespace qv::proto {

using Key32 = std::array<uint8_t, 32>;
using Nonce12 = std::array<uint8_t, 12>;

enum class Role : uint8_t { Cli, App };
enum class Direction : uint8_t { CliToApp, AppToCli };
enum class AppJoinIntent : uint8_t { Resume, Takeover };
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

std::string_view wire_name(Role v);
std::string_view wire_name(Direction v);
std::string_view wire_name(AppJoinIntent v);
std::string_view wire_name(RelayErrorCode v);
// "Cli" / "App", as log lines and messages show a role.
std::string_view display_name(Role v);
bool is_retryable(RelayErrorCode v);
// A code as log lines name it: its wire name, or "unknown" when the frame carried none.
std::string_view code_text(const std::optional<RelayErrorCode>& code);

struct JoinFrame {
  std::string room_id;
  Role role = Role::Cli;
  Key32 device_pubkey{};
  std::optional<Key32> pairing_token_proof;
  std::optional<Key32> relay_admission;
  std::optional<Key32> connection_salt;
  bool supports_join_accepted = false;
  AppJoinIntent app_join_intent = AppJoinIntent::Resume;
  bool operator==(const JoinFrame&) const = default;
};
struct JoinAcceptedFrame {
  bool operator==(const JoinAcceptedFrame&) const = default;
};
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
struct DataFrame {
  std::string room_id;
  Direction direction = Direction::CliToApp;
  uint64_t seq = 0;
  Nonce12 nonce{};
  std::vector<uint8_t> ciphertext;
  bool operator==(const DataFrame&) const = default;
};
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
  std::optional<RelayErrorCode> code;  // left out of the map when absent
  bool operator==(const ErrorFrame&) const = default;
};

// Alternatives in wire order: the variant index is the wire index.
using OuterFrame = std::variant<JoinFrame, JoinAcceptedFrame, PeerJoinedFrame, PeerLeftFrame, DataFrame, AckFrame,
                                EvictedFrame, PingFrame, PongFrame, ErrorFrame>;

void write_outer_frame(Writer& w, const OuterFrame& f);
OuterFrame read_outer_frame(Reader& r);

Result<std::vector<uint8_t>> encode_outer_frame(const OuterFrame& f);
Result<OuterFrame, DecodeError> decode_outer_frame(std::span<const uint8_t> bytes);

// The encoded length of a data frame with these parts; ciphertext_len is the sealed length.
// kLenFailure when the ciphertext cannot be carried (2^32 bytes or more).
uint64_t predict_data_frame_len(std::string_view room_id, Direction direction, uint64_t seq, const Nonce12& nonce,
                                uint64_t ciphertext_len);

}  // namespace qv::proto
