#include "link/aead.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <bit>
#include <climits>
#include <cstring>
#include <memory>

#include "link/sodium_init.hpp"

namespace qv::link {

namespace {

const Key32& key_of(const SessionKeys& keys, Direction d) { return keys.keys[static_cast<size_t>(d)]; }

size_t aad_len(std::string_view room_id, std::string_view kind_name) {
  return kVersionLabel.size() + 4 + room_id.size() + 10 + 8 + 4 + kind_name.size();
}

template <int Bytes>
uint8_t* put_be(uint8_t* p, uint64_t v) {
  static_assert(Bytes == 4 || Bytes == 8);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (Bytes == 8) {
      v = __builtin_bswap64(v);
    } else {
      v = __builtin_bswap32(static_cast<uint32_t>(v));
    }
  } else if constexpr (Bytes == 4) {
    v <<= 32;  // the low half, first in memory
  }
  std::memcpy(p, &v, Bytes);
  return p + Bytes;
}
uint8_t* put_text(uint8_t* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Writes the associated data (aad_len bytes) at p.
void fill_aad(uint8_t* p, std::string_view room_id, Direction direction, uint64_t seq, std::string_view kind_name) {
  p = put_text(p, kVersionLabel);
  p = put_be<4>(p, room_id.size());
  p = put_text(p, room_id);
  p = put_text(p, proto::wire_name(direction));
  p = put_be<8>(p, seq);
  p = put_be<4>(p, kind_name.size());
  put_text(p, kind_name);
}

// Sealing is most of what an uncompressed flood costs. OpenSSL's ChaCha20-Poly1305 has code for
// wide vector units that runs about three times libsodium's on such machines, with the same
// bytes (RFC 8439), so such frames are sealed there when the caller allows it and the library
// offers the cipher (a FIPS build may not), and by libsodium otherwise. Below kWideSealFrom
// bytes OpenSSL's per-call set-up costs more than its wider code saves. Opening stays with
// libsodium: it checks a tag without decrypting, which the kind trials need.
constexpr size_t kWideSealFrom = 1024;

const EVP_CIPHER* openssl_cipher() {
  struct Fetched {
    EVP_CIPHER* cipher = fetch();
    ~Fetched() { EVP_CIPHER_free(cipher); }
    static EVP_CIPHER* fetch() {
      EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
      if (c == nullptr) ERR_clear_error();
      return c;
    }
  };
  static const Fetched fetched;
  return fetched.cipher;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One context per thread, keyed again for every frame. False leaves `data` as it was.
bool openssl_seal(const Key32& key, const Nonce12& nonce, std::span<const uint8_t> aad, uint8_t* data, size_t n,
                  uint8_t* tag) {
  const EVP_CIPHER* cipher = openssl_cipher();
  if (cipher == nullptr || n < kWideSealFrom || n > INT_MAX || aad.size() > INT_MAX) return false;
  thread_local const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  EVP_CIPHER_CTX* c = ctx.get();
  int len = 0;
  if (EVP_EncryptInit_ex2(c, cipher, key.data(), nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    ERR_clear_error();  // so no later TLS error report shows this one
    return false;
  }
  const bool encrypted = EVP_EncryptUpdate(c, data, &len, data, static_cast<int>(n)) == 1;
  if (encrypted && static_cast<size_t>(len) == n && EVP_EncryptFinal_ex(c, data + n, &len) == 1 && len == 0 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen), tag) == 1) {
    return true;
  }
  // The key stream from block 1 encrypted the payload; applied again it gives the plaintext back.
  if (encrypted) crypto_stream_chacha20_ietf_xor_ic(data, data, n, nonce.data(), 1, key.data());
  ERR_clear_error();
  return false;
}

}  // namespace

Nonce12 frame_nonce(Direction direction, uint64_t seq) {
  std::string_view tag = direction == Direction::CliToApp ? kNonceTagCliToApp : kNonceTagAppToCli;
  Nonce12 n;
  std::memcpy(n.data(), tag.data(), 4);
  put_be<8>(n.data() + 4, seq);
  return n;
}

std::vector<uint8_t> secure_frame_aad(std::string_view room_id, Direction direction, uint64_t seq,
                                      std::string_view kind_name) {
  std::vector<uint8_t> out(aad_len(room_id, kind_name));
  fill_aad(out.data(), room_id, direction, seq, kind_name);
  return out;
}

FrameAad::FrameAad(std::string_view room_id, Direction direction, uint64_t seq, std::string_view kind_name)
    : len_(aad_len(room_id, kind_name)) {
  uint8_t* p = small_.data();
  if (len_ > small_.size()) {
    large_.resize(len_);
    p = large_.data();
  }
  fill_aad(p, room_id, direction, seq, kind_name);
}

bool aead_seal_in_place(const SessionKeys& keys, Direction direction, std::string_view room_id, uint64_t seq,
                        std::string_view kind_name, std::span<uint8_t> buffer, SealWith with) {
  ensure_sodium();
  if (buffer.size() < kAeadTagLen) return false;
  const size_t n = buffer.size() - kAeadTagLen;
  if (n > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX - kAeadTagLen) return false;
  const Nonce12 nonce = frame_nonce(direction, seq);
  const FrameAad aad(room_id, direction, seq, kind_name);
  const Key32& key = key_of(keys, direction);
  if (with == SealWith::Fastest && openssl_seal(key, nonce, aad.bytes(), buffer.data(), n, buffer.data() + n)) {
    return true;
  }
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(buffer.data(), buffer.data() + n, nullptr, buffer.data(), n,
                                                     aad.bytes().data(), aad.bytes().size(), nullptr, nonce.data(),
                                                     key.data());
  return true;
}

bool aead_open_into(const SessionKeys& keys, Direction direction, std::string_view room_id, uint64_t seq,
                    std::string_view kind_name, std::span<const uint8_t> sealed, std::vector<uint8_t>& out) {
  ensure_sodium();
  if (sealed.size() < kAeadTagLen) return false;
  const size_t n = sealed.size() - kAeadTagLen;
  const Nonce12 nonce = frame_nonce(direction, seq);
  const FrameAad aad(room_id, direction, seq, kind_name);
  const Key32& key = key_of(keys, direction);
  // Without an output buffer libsodium only checks the tag (in constant time), so a failed
  // try costs one Poly1305 pass and writes nothing.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, sealed.data(), n, sealed.data() + n,
                                                         aad.bytes().data(), aad.bytes().size(), nonce.data(),
                                                         key.data()) != 0) {
    return false;
  }
  // The tag verified: decrypt as the AEAD construction does, with the key stream from block 1.
  out.resize(n);
  if (n > 0) crypto_stream_chacha20_ietf_xor_ic(out.data(), sealed.data(), n, nonce.data(), 1, key.data());
  return true;
}

Result<std::vector<uint8_t>> aead_seal(const SessionKeys& keys, Direction direction, std::string_view room_id,
                                       uint64_t seq, std::string_view kind_name, std::span<const uint8_t> plaintext) {
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX - kAeadTagLen) {
    return fail(std::string("plaintext too long for ChaCha20-Poly1305"));
  }
  std::vector<uint8_t> out(plaintext.size() + kAeadTagLen);
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  aead_seal_in_place(keys, direction, room_id, seq, kind_name, out);
  return out;
}

Result<std::vector<uint8_t>> aead_open(const SessionKeys& keys, Direction direction, std::string_view room_id,
                                       uint64_t seq, std::string_view kind_name, std::span<const uint8_t> sealed) {
  if (sealed.size() < kAeadTagLen) return fail(std::string("ciphertext shorter than the authentication tag"));
  std::vector<uint8_t> out;
  if (!aead_open_into(keys, direction, room_id, seq, kind_name, sealed, out)) {
    return fail(std::string("authentication tag mismatch"));
  }
  return out;
}

}  // namespace qv::link
