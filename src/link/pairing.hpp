#pragma once
// One pairing: its fresh secrets (PairingSession), the state shared while waiting for and
// serving the app (PairingContext), and the check of an app's peer_joined (admit_app_peer).
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/crypto.hpp"
#include "protocol/outer_frame.hpp"
#include "base/result.hpp"

namespace qv::link {

inline constexpr uint64_t kPairingLifetimeSecs = 86400;

struct PairingSession {
  std::string relay;
  std::string room;  // 16 characters of URL-safe base64 (12 random bytes)
  std::string kind;
  std::vector<uint8_t> token;  // 16 random bytes
  Key32 cli_private_key{};
  Key32 cli_public_key{};
};

PairingSession new_pairing_session(std::string relay, std::string kind);

// Whole Unix seconds of the system clock, 0 before 1970.
uint64_t unix_now_secs();

// creation + 86400, saturating.
uint64_t pairing_deadline_from(uint64_t created_at_unix);

// The fields of a peer_joined frame that admission reads.
struct PeerJoined {
  bool role_is_app = false;
  Key32 device_pubkey{};
  std::optional<Digest> pairing_token_proof;
  std::optional<Key32> connection_salt;
};

class PairingContext {
 public:
  // Draws the program's connection salt.
  PairingContext(std::optional<uint64_t> deadline, const PairingSession& session);
  PairingContext(std::optional<uint64_t> deadline, std::string room_id, std::vector<uint8_t> token, KeyPair keys,
                 const Key32& connection_salt);

  const std::optional<uint64_t>& deadline() const { return deadline_; }
  const std::string& room_id() const { return room_id_; }
  const std::vector<uint8_t>& token() const { return token_; }
  const KeyPair& key_pair() const { return keys_; }

  Result<Key32> read_connection_salt() const;

  // Checks one app join; `now` is Unix seconds. Errors are the refusal messages; a refusal
  // changes nothing.
  Result<SessionKeys> admit(const PeerJoined& peer, uint64_t now);

  size_t admitted_device_count() const;

 private:
  std::optional<uint64_t> deadline_;
  std::string room_id_;
  std::vector<uint8_t> token_;
  KeyPair keys_;

  mutable std::mutex admitted_mu_;  // taken before salt_mu_
  std::set<Key32> admitted_devices_;
  // App connection salts admitted so far, and the join whose keys are in force. A salt comes
  // back only in a replay or a reconnect of the same connection; only the latter may pass, since
  // it yields the keys already in use (a replay would restart sequences under used keys).
  std::set<Key32> admitted_app_salts_;
  std::optional<std::pair<Key32, Key32>> current_join_;  // device key, app salt

  mutable std::mutex salt_mu_;
  Key32 connection_salt_{};
};

// Nothing for frames other than peer_joined; the keys of an admitted app; or the refusal.
Result<std::optional<SessionKeys>> admit_app_peer(PairingContext& ctx, const proto::OuterFrame& frame);
Result<std::optional<SessionKeys>> admit_app_peer(PairingContext& ctx, const proto::OuterFrame& frame, uint64_t now);

}  // namespace qv::link
