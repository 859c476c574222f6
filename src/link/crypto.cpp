/*
 * Computes the link's join proofs and session keys on libsodium primitives. Proofs are HMAC-SHA256
 * tags keyed with the token, over a labelled message in which the room id carries its length.
 * Session keys come from an X25519 shared secret run through HKDF: one extract, then one expand
 * per direction. Public functions that call libsodium reach ensure_sodium first, directly or
 * through a helper.
 */
#include "link/crypto.hpp"

#include <sodium.h>

#include <cstdlib>

#include "link/sodium_init.hpp"

namespace qv::link {

// The static initialiser runs once even when several threads arrive together, so later calls cost
// only a check.
void ensure_sodium() {
  static const bool ready = [] {
    // Without a working generator no key or token can be drawn safely.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

namespace {

// Most significant byte first whatever the host order: 300 becomes 00 00 01 2c.
std::array<uint8_t, 4> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Incremental HMAC-SHA256: the key goes in at construction, message pieces through add in order,
// the tag comes from finish.
class Hmac {
 public:
  explicit Hmac(std::span<const uint8_t> key) {
    ensure_sodium();
    crypto_auth_hmacsha256_init(&st_, key.data(), key.size());
  }
  ~Hmac() { sodium_memzero(&st_, sizeof st_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  Hmac& add(std::span<const uint8_t> b) {
    crypto_auth_hmacsha256_update(&st_, b.data(), b.size());
    return *this;
  }
  Hmac& add(std::string_view s) {
    crypto_auth_hmacsha256_update(&st_, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return *this;
  }
  // Call it last and once: finalising changes st_, so later additions would not extend the same
  // message.
  Digest finish() {
    Digest out{};
    crypto_auth_hmacsha256_final(&st_, out.data());
    return out;
  }
  const crypto_auth_hmacsha256_state& state() const { return st_; }

 private:
  crypto_auth_hmacsha256_state st_{};
};

// One HKDF-Expand block (L = 32): HMAC(PRK, info || 0x01) on a copy of the keyed state.
Key32 hkdf_expand_block(const crypto_auth_hmacsha256_state& keyed, std::string_view info) {
  // Working on a copy leaves the caller's state just keyed, so the next label starts from the same
  // PRK.
  crypto_auth_hmacsha256_state st = keyed;
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(info.data()), info.size());
  const uint8_t one = 0x01;
  crypto_auth_hmacsha256_update(&st, &one, 1);
  Key32 out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

uint32_t len32(std::string_view s) { return static_cast<uint32_t>(s.size()); }

}  // namespace

Digest sha256_digest(std::span<const uint8_t> data) {
  ensure_sodium();
  Digest out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Digest relay_admission_proof(std::span<const uint8_t> token, std::string_view room_id) {
  return Hmac(token).add(kVersionLabel).add(kAdmissionLabel).add(be32(len32(room_id))).add(room_id).finish();
}

// Only the room id varies in length, so only it is prefixed: room "ab" enters as 00 00 00 02 61
// 62. Without the prefix, bytes could move between room id and role name and still give the same
// message.
Digest pairing_token_proof(std::span<const uint8_t> token, std::string_view room_id, std::string_view role_name,
                           const Key32& device_pubkey, const Key32& connection_salt) {
  return Hmac(token)
      .add(kVersionLabel)
      .add(be32(len32(room_id)))
      .add(room_id)
      .add(role_name)
      .add(device_pubkey)
      .add(connection_salt)
      .finish();
}

// Differing lengths return at once; for equal lengths the loop visits all bytes, so timing does
// not show where the first difference lies.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  // Keep the compiler from turning the accumulation into an early exit.
  volatile uint8_t sink = diff;
  return sink == 0;
}

bool verify_pairing_token_proof(std::span<const uint8_t> token, std::string_view room_id, std::string_view role_name,
                                const Key32& device_pubkey, const Key32& connection_salt, const Digest& presented) {
  Digest expected = pairing_token_proof(token, room_id, role_name, device_pubkey, connection_salt);
  return constant_time_equal(expected, presented);
}

Key32 x25519(const Key32& private_key, const Key32& point) {
  ensure_sodium();
  // libsodium clamps the scalar itself. It returns -1 for an all-zero result and, for known
  // small-order inputs, without writing the output at all; the zeroed buffer covers both.
  Key32 out{};
  if (crypto_scalarmult_curve25519(out.data(), private_key.data(), point.data()) != 0) out.fill(0);
  return out;
}

Key32 x25519_public_key(const Key32& private_key) {
  ensure_sodium();
  Key32 out{};
  crypto_scalarmult_curve25519_base(out.data(), private_key.data());
  return out;
}

// A clamped scalar is a multiple of 8, the curve's cofactor, so it takes a point of small order to
// zero.
bool is_low_order_point(const Key32& public_key) {
  Key32 scalar;
  scalar.fill(0x42);  // clamped by X25519 to 0x40, 0x42 * 31
  Key32 r = x25519(scalar, public_key);
  return sodium_is_zero(r.data(), r.size()) == 1;
}

void random_bytes(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

KeyPair generate_key_pair() {
  KeyPair kp;
  random_bytes(kp.private_key);
  kp.public_key = x25519_public_key(kp.private_key);
  return kp;
}

// cli_public_key only enters the salt and is not checked against cli_private_key; a mismatched
// pair would give keys the app does not share.
SessionKeys derive_session_keys(std::string_view room_id, const Key32& cli_private_key, const Key32& cli_public_key,
                                const Key32& app_public_key, const Digest& token_sha256, const Key32& cli_salt,
                                const Key32& app_salt) {
  Key32 shared = x25519(cli_private_key, app_public_key);

  // HKDF-Extract: the salt (always over 64 bytes) is the HMAC key, hashed first by HMAC itself.
  crypto_hash_sha256_state salt_hash;
  ensure_sodium();
  crypto_hash_sha256_init(&salt_hash);
  auto feed = [&](std::span<const uint8_t> b) { crypto_hash_sha256_update(&salt_hash, b.data(), b.size()); };
  auto feed_text = [&](std::string_view s) { feed({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
  // These pieces total 202 bytes plus the room id. Hashing them as they come gives the same PRK as
  // handing HMAC the whole salt, without assembling it in memory.
  feed_text(kVersionLabel);
  feed(be32(len32(room_id)));
  feed_text(room_id);
  feed(cli_public_key);
  feed(app_public_key);
  feed(token_sha256);
  feed_text(kConnectionSaltLabel);
  feed(cli_salt);
  feed(app_salt);
  Digest salt_key{};
  crypto_hash_sha256_final(&salt_hash, salt_key.data());

  Hmac extract(salt_key);
  Digest prk = extract.add(shared).finish();
  Hmac expand(prk);
  SessionKeys keys;
  keys.keys[0] = hkdf_expand_block(expand.state(), kCliToAppKeyLabel);
  keys.keys[1] = hkdf_expand_block(expand.state(), kAppToCliKeyLabel);
  // The Hmac objects wipe their own states on destruction; these plain arrays have to be wiped by
  // hand.
  sodium_memzero(shared.data(), shared.size());
  sodium_memzero(prk.data(), prk.size());
  return keys;
}

}  // namespace qv::link
