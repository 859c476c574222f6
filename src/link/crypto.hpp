#pragma once
// Key agreement, join proofs and session-key derivation of the app link. The byte layouts
// here are shared with the app, so every label and field order is part of the protocol.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qv::link {

using Key32 = std::array<uint8_t, 32>;
using Digest = std::array<uint8_t, 32>;

// Protocol labels (ASCII, no terminator); the app uses the same bytes.
inline constexpr std::string_view kVersionLabel = "quorvane/v1";
inline constexpr std::string_view kAdmissionLabel = "relay-admission";
inline constexpr std::string_view kConnectionSaltLabel = "connection-salt/session-key";
inline constexpr std::string_view kCliToAppKeyLabel = "quorvane session key cli_to_app v1";
inline constexpr std::string_view kAppToCliKeyLabel = "quorvane session key app_to_cli v1";
static_assert(kVersionLabel.size() == 11 && kAdmissionLabel.size() == 15 && kConnectionSaltLabel.size() == 27 &&
              kCliToAppKeyLabel.size() == 34 && kAppToCliKeyLabel.size() == 34);

// Role wire names as they enter the proof message.
inline constexpr std::string_view kRoleCli = "cli";
inline constexpr std::string_view kRoleApp = "app";

// Direction keys, indexed by direction: 0 = cli_to_app, 1 = app_to_cli.
struct SessionKeys {
  std::array<Key32, 2> keys{};
  const Key32& cli_to_app() const { return keys[0]; }
  const Key32& app_to_cli() const { return keys[1]; }
  bool operator==(const SessionKeys&) const = default;
};

struct KeyPair {
  Key32 private_key{};  // as drawn; clamped only when used
  Key32 public_key{};
};

Digest sha256_digest(std::span<const uint8_t> data);

Digest relay_admission_proof(std::span<const uint8_t> token, std::string_view room_id);

// role_name is the 3-byte wire name, kRoleCli or kRoleApp.
Digest pairing_token_proof(std::span<const uint8_t> token, std::string_view room_id, std::string_view role_name,
                           const Key32& device_pubkey, const Key32& connection_salt);

// Constant-time comparison of the recomputed proof with the presented one.
bool verify_pairing_token_proof(std::span<const uint8_t> token, std::string_view room_id, std::string_view role_name,
                                const Key32& device_pubkey, const Key32& connection_salt, const Digest& presented);

bool is_low_order_point(const Key32& public_key);

// X25519 of the clamped private key with the given point; an all-zero result is returned as is.
Key32 x25519(const Key32& private_key, const Key32& point);
Key32 x25519_public_key(const Key32& private_key);
KeyPair generate_key_pair();

SessionKeys derive_session_keys(std::string_view room_id, const Key32& cli_private_key, const Key32& cli_public_key,
                                const Key32& app_public_key, const Digest& token_sha256, const Key32& cli_salt,
                                const Key32& app_salt);

// Fills the buffer from the system generator (libsodium aborts the process if that fails).
void random_bytes(std::span<uint8_t> out);

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace qv::link
