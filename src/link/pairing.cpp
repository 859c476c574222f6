/*
 * Creates the secrets of a pairing and decides whether an app that joins the room gets session
 * keys. new_pairing_session draws the secrets, a PairingContext holds them with a deadline, and
 * admit_app_peer unpacks a relay frame and passes it to admit, which checks the join and derives
 * the keys. What admit remembers between joins is guarded by admitted_mu_ and written only after
 * the checks have passed.
 */
#include "link/pairing.hpp"

#include <chrono>
#include <limits>

#include "link/base64.hpp"

namespace qv::link {

uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Cast to unsigned, a negative count would become a huge time at which deadlines look long past.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t pairing_deadline_from(uint64_t created_at_unix) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The limit is tested before adding, since the sum could wrap to a small number, a deadline
  // already over.
  return created_at_unix > kMax - kPairingLifetimeSecs ? kMax : created_at_unix + kPairingLifetimeSecs;
}

PairingSession new_pairing_session(std::string relay, std::string kind) {
  PairingSession s;
  KeyPair kp = generate_key_pair();
  s.cli_private_key = kp.private_key;
  s.cli_public_key = kp.public_key;
  std::array<uint8_t, 12> room{};
  random_bytes(room);
  s.room = base64url_encode(room);
  s.token.resize(16);
  random_bytes(s.token);
  s.relay = std::move(relay);
  s.kind = std::move(kind);
  return s;
}

namespace {
Key32 fresh_salt() {
  Key32 salt{};
  random_bytes(salt);
  return salt;
}
}  // namespace

PairingContext::PairingContext(std::optional<uint64_t> deadline, const PairingSession& session)
    : PairingContext(deadline, session.room, session.token, KeyPair{session.cli_private_key, session.cli_public_key},
                     fresh_salt()) {}

PairingContext::PairingContext(std::optional<uint64_t> deadline, std::string room_id, std::vector<uint8_t> token,
                               KeyPair keys, const Key32& connection_salt)
    : deadline_(deadline),
      room_id_(std::move(room_id)),
      token_(std::move(token)),
      keys_(keys),
      connection_salt_(connection_salt) {}

Result<Key32> PairingContext::read_connection_salt() const {
  std::lock_guard lock(salt_mu_);
  return connection_salt_;
}

size_t PairingContext::admitted_device_count() const {
  std::lock_guard lock(admitted_mu_);
  return admitted_devices_.size();
}

Result<SessionKeys> PairingContext::admit(const PeerJoined& peer, uint64_t now) {
  if (!peer.role_is_app) return fail("expected app peer, got Cli");
  if (!peer.pairing_token_proof) return fail("missing pairing token proof");
  if (!peer.connection_salt) {
    return fail(
        "missing connection salt: the peer's join carried a pairing proof but no per-connection salt, which "
        "protocol v3 requires. This usually means quorvane-relay (or the app) is older than the "
        "per-connection-salt change and silently strips the connection_salt field. Rebuild and restart "
        "quorvane-relay, and make sure the app is a v3 build, then retry.");
  }
  const Key32& app_salt = *peer.connection_salt;
  if (!verify_pairing_token_proof(token_, room_id_, kRoleApp, peer.device_pubkey, app_salt,
                                  *peer.pairing_token_proof)) {
    return fail("invalid pairing token proof");
  }
  // With a low-order point the key exchange gives one of a few predictable results, whatever our
  // private key is.
  if (is_low_order_point(peer.device_pubkey)) {
    return fail("peer public key is not contributory (low-order point)");
  }

  // Held until return, so that two joins with the same salt cannot both pass the replay check
  // before one is recorded.
  std::lock_guard lock(admitted_mu_);
  // The deadline stops new devices only; one admitted earlier may still reconnect. A pairing
  // created at 1000 ends at 87400: a new device passes at 87399 and is refused at 87400.
  if (deadline_ && now >= *deadline_ && !admitted_devices_.contains(peer.device_pubkey)) {
    return fail("pairing expired; run quorvane again to show a new pairing QR code");
  }
  std::pair<Key32, Key32> join{peer.device_pubkey, app_salt};
  // A used salt passes only if device key and salt both equal the latest admitted join. After A
  // with salt 1 and then B with salt 2, B with salt 2 may return, but A with salt 1 is refused.
  if (admitted_app_salts_.contains(app_salt) && current_join_ != join) {
    return fail("replayed app join: connection salt was already used in this pairing");
  }
  Digest token_hash = sha256_digest(token_);
  auto salt = read_connection_salt();
  if (!salt) return fail(salt.error());
  SessionKeys keys = derive_session_keys(room_id_, keys_.private_key, keys_.public_key, peer.device_pubkey, token_hash,
                                         *salt, app_salt);
  admitted_devices_.insert(peer.device_pubkey);
  admitted_app_salts_.insert(app_salt);
  current_join_ = join;
  return keys;
}

Result<std::optional<SessionKeys>> admit_app_peer(PairingContext& ctx, const proto::OuterFrame& frame) {
  return admit_app_peer(ctx, frame, unix_now_secs());
}

Result<std::optional<SessionKeys>> admit_app_peer(PairingContext& ctx, const proto::OuterFrame& frame, uint64_t now) {
  const auto* joined = std::get_if<proto::PeerJoinedFrame>(&frame);
  // Success without keys, so callers must tell an ignored frame from an admitted app.
  if (!joined) return std::optional<SessionKeys>{};
  PeerJoined peer;
  peer.role_is_app = joined->role == proto::Role::App;
  peer.device_pubkey = joined->device_pubkey;
  peer.pairing_token_proof = joined->pairing_token_proof;
  peer.connection_salt = joined->connection_salt;
  auto keys = ctx.admit(peer, now);
  if (!keys) return fail(std::move(keys).error());
  return std::optional<SessionKeys>(*keys);
}

}  // namespace qv::link
