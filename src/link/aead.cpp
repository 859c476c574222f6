#include "link/aead.hpp"

#include <sodium.h>

#include "link/sodium_init.hpp"

namespace qv::link {

namespace {

void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

const Key32& key_of(const SessionKeys& keys, Direction d) { return keys.keys[static_cast<size_t>(d)]; }

}  // namespace

Nonce12 frame_nonce(Direction direction, uint64_t seq) {
  std::string_view tag = direction == Direction::CliToApp ? kNonceTagCliToApp : kNonceTagAppToCli;
  Nonce12 n{};
  for (size_t i = 0; i < 4; ++i) n[i] = static_cast<uint8_t>(tag[i]);
  for (size_t i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(seq >> (8 * (7 - i)));
  return n;
}

std::vector<uint8_t> secure_frame_aad(std::string_view room_id, Direction direction, uint64_t seq,
                                      std::string_view kind_name) {
  std::vector<uint8_t> out;
  out.reserve(room_id.size() + kind_name.size() + 37);
  put_text(out, kVersionLabel);
  put_be(out, static_cast<uint32_t>(room_id.size()), 4);
  put_text(out, room_id);
  put_text(out, proto::wire_name(direction));
  put_be(out, seq, 8);
  put_be(out, static_cast<uint32_t>(kind_name.size()), 4);
  put_text(out, kind_name);
  return out;
}

Result<std::vector<uint8_t>> aead_seal(const SessionKeys& keys, Direction direction, std::string_view room_id,
                                       uint64_t seq, std::string_view kind_name, std::span<const uint8_t> plaintext) {
  ensure_sodium();
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX - kAeadTagLen) {
    return fail(std::string("plaintext too long for ChaCha20-Poly1305"));
  }
  Nonce12 nonce = frame_nonce(direction, seq);
  std::vector<uint8_t> aad = secure_frame_aad(room_id, direction, seq, kind_name);
  std::vector<uint8_t> out(plaintext.size() + kAeadTagLen);
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(), aad.data(),
                                            aad.size(), nullptr, nonce.data(), key_of(keys, direction).data());
  out.resize(static_cast<size_t>(out_len));
  return out;
}

Result<std::vector<uint8_t>> aead_open(const SessionKeys& keys, Direction direction, std::string_view room_id,
                                       uint64_t seq, std::string_view kind_name, std::span<const uint8_t> sealed) {
  ensure_sodium();
  if (sealed.size() < kAeadTagLen) return fail(std::string("ciphertext shorter than the authentication tag"));
  Nonce12 nonce = frame_nonce(direction, seq);
  std::vector<uint8_t> aad = secure_frame_aad(room_id, direction, seq, kind_name);
  std::vector<uint8_t> out(sealed.size() - kAeadTagLen);
  unsigned long long out_len = 0;
  // Checks the tag (in constant time) before decrypting anything.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(), sealed.size(),
                                                aad.data(), aad.size(), nonce.data(),
                                                key_of(keys, direction).data()) != 0) {
    return fail(std::string("authentication tag mismatch"));
  }
  out.resize(static_cast<size_t>(out_len));
  return out;
}

}  // namespace qv::link
