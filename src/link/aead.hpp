#pragma once
// ChaCha20-Poly1305 (IETF) of one end-to-end message: the nonce binds direction and sequence,
// the associated data binds room, direction, sequence and the message's kind name.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "link/crypto.hpp"
#include "protocol/outer_frame.hpp"
#include "base/result.hpp"

namespace qv::link {

using proto::Direction;

inline constexpr std::string_view kNonceTagCliToApp = "c2a:";
inline constexpr std::string_view kNonceTagAppToCli = "a2c:";
inline constexpr size_t kAeadTagLen = 16;

using Nonce12 = std::array<uint8_t, 12>;

Nonce12 frame_nonce(Direction direction, uint64_t seq);

std::vector<uint8_t> secure_frame_aad(std::string_view room_id, Direction direction, uint64_t seq,
                                      std::string_view kind_name);

// The same associated data, built without allocating for rooms of ordinary length.
class FrameAad {
 public:
  FrameAad(std::string_view room_id, Direction direction, uint64_t seq, std::string_view kind_name);
  std::span<const uint8_t> bytes() const { return {large_.empty() ? small_.data() : large_.data(), len_}; }

 private:
  std::array<uint8_t, 192> small_;
  std::vector<uint8_t> large_;
  size_t len_ = 0;
};

// Whose code may seal: Fastest lets payloads of 1 KiB and more go to OpenSSL's wide-vector
// code. Where sealing is a small share of the work (compressed payloads) it did not pay: beside
// deflate it cost more than it saved, so such payloads are sealed by libsodium.
enum class SealWith { Fastest, Libsodium };

// Seals `buffer` in place: its first buffer.size() - 16 bytes are the plaintext, the tag goes
// into the last 16. False when the plaintext exceeds the cipher's length limit.
bool aead_seal_in_place(const SessionKeys& keys, Direction direction, std::string_view room_id, uint64_t seq,
                        std::string_view kind_name, std::span<uint8_t> buffer, SealWith with = SealWith::Fastest);

// Checks the tag first and decrypts into `out` (resized, its storage reused) only when it
// verifies; `out` is untouched otherwise.
bool aead_open_into(const SessionKeys& keys, Direction direction, std::string_view room_id, uint64_t seq,
                    std::string_view kind_name, std::span<const uint8_t> sealed, std::vector<uint8_t>& out);

// ciphertext || tag with the key of `direction`.
Result<std::vector<uint8_t>> aead_seal(const SessionKeys& keys, Direction direction, std::string_view room_id,
                                       uint64_t seq, std::string_view kind_name, std::span<const uint8_t> plaintext);

// Fails for input shorter than the tag or a tag that does not verify; releases nothing then.
Result<std::vector<uint8_t>> aead_open(const SessionKeys& keys, Direction direction, std::string_view room_id,
                                       uint64_t seq, std::string_view kind_name, std::span<const uint8_t> sealed);

}  // namespace qv::link
