#pragma once
// Sealing and opening of end-to-end messages inside OuterFrame::data envelopes, with the
// per-direction sequence state of one task (SecureSession). The holder locks the session for
// the whole of each call.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/aead.hpp"
#include "link/crypto.hpp"
#include "link/frame_bytes.hpp"
#include "protocol/compression.hpp"
#include "protocol/outer_frame.hpp"
#include "protocol/plain_msg.hpp"
#include "base/result.hpp"

namespace qv::link {

inline constexpr uint64_t kMaxRelayFrameBytes = 1048576;
// Failing frames dropped silently in a direction before its first good frame.
inline constexpr uint32_t kMaxSkippedFrames = 128;

struct SecureSession {
  std::string room_id;
  SessionKeys keys;
  std::array<uint64_t, 2> next_send_seq{1, 1};  // by Direction
  std::array<uint64_t, 2> next_recv_seq{1, 1};
  std::array<uint32_t, 2> skipped{0, 0};
  std::array<bool, 2> recv_synced{false, false};
  bool compression = false;
  // While compression is on, kept from frame to frame: the encoded message's room and the
  // compressor. Neither changes a frame's bytes.
  ByteBuffer encoded;
  proto::PayloadCompressor compressor;
};

SecureSession new_secure_session(std::string room_id, const SessionKeys& keys);
// Exactly the state new_secure_session builds: sequences from 1, counters 0, compression off
// (the encoding room and the compressor are kept).
void rekey_secure_session(SecureSession& session, std::string room_id, const SessionKeys& keys);

// The kind names in the order a receiver tries them.
std::span<const std::string_view> kind_trial_order();

// Seals `message` with the next sequence number of `direction` and encodes the envelope. A
// message whose envelope would exceed `limit` bytes is refused before it is encrypted and does
// not use up a sequence number. The message is encoded, sealed and framed in one buffer of
// the predicted frame length; the caller keeps the message.
Result<FrameBytes> encode_secure_frame(SecureSession& session, Direction direction, const proto::PlainMsg& message,
                                       uint64_t limit = kMaxRelayFrameBytes);

// Nothing for frames that are not data frames of `receive`, and for failing frames dropped
// before the direction's first good frame.
Result<std::optional<proto::PlainMsg>> open_secure_frame(SecureSession& session, Direction receive,
                                                         const proto::OuterFrame& frame);

// Opens a data frame with the frame's own room id, direction and sequence, trying each kind.
// The plaintext goes through a buffer of the calling thread that is reused from frame to frame.
Result<std::optional<proto::PlainMsg>> decrypt_secure_frame(const proto::OuterFrame& frame, const SessionKeys& keys);

}  // namespace qv::link
