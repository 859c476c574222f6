#include "link/secure_session.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "protocol/codec.hpp"
#include "protocol/compression.hpp"
#include "protocol/encoded_len.hpp"

namespace qv::link {

namespace {

constexpr uint64_t kMaxSeq = std::numeric_limits<uint64_t>::max();

// The order is part of the protocol and stays as it is, although the input side mostly
// receives input_event_v2 (second here); each miss before the right name costs one tag check.
constexpr std::array<std::string_view, 23> kTrialOrder = {
    "terminal_patch_v2",  "input_event_v2",       "render_ack_v2",         "input_ack_v2",
    "heartbeat",          "terminal_snapshot_v2", "resize_event_v2",       "resize_ack_v2",
    "terminal_stream_v2", "request_snapshot_v2",  "request_transcript_v2", "transcript_chunk_v2",
    "resume_v2",          "resume_accepted_v2",   "hello_ack_v2",          "hello_v2",
    "protocol_reject_v2", "cli_status",           "cli_metadata",          "workspace_request",
    "workspace_response", "workspace_event",      "process_exit",
};

size_t idx(Direction d) { return static_cast<size_t>(d); }

}  // namespace

std::span<const std::string_view> kind_trial_order() { return kTrialOrder; }

SecureSession new_secure_session(std::string room_id, const SessionKeys& keys) {
  SecureSession s;
  s.room_id = std::move(room_id);
  s.keys = keys;
  return s;
}

void rekey_secure_session(SecureSession& session, std::string room_id, const SessionKeys& keys) {
  ByteBuffer encoded = std::move(session.encoded);
  proto::PayloadCompressor compressor = std::move(session.compressor);
  session = new_secure_session(std::move(room_id), keys);
  session.encoded = std::move(encoded);
  session.compressor = std::move(compressor);
}

Result<FrameBytes> encode_secure_frame(SecureSession& session, Direction direction, const proto::PlainMsg& message,
                                       uint64_t limit) {
  const uint64_t seq = session.next_send_seq[idx(direction)];
  if (seq == kMaxSeq) return fail("sequence number overflow");
  const Nonce12 nonce = frame_nonce(direction, seq);

  // Plain payloads are encoded straight into the frame. Compressed ones are encoded first, into
  // the session's room, and framed as compress_payload frames them: 0x01 and the DEFLATE stream,
  // or 0x00 and the encoding.
  uint64_t payload_len = proto::predict_plain_msg_len(message);
  if (payload_len == kLenFailure) {
    return fail(Error(std::string(proto::kWriterOverflow)).context("failed to encode PlainMsg"));
  }
  std::span<const uint8_t> compressed_body;
  bool deflated = false;
  if (session.compression) {
    size_for_overwrite(session.encoded, payload_len, kMaxRelayFrameBytes);
    proto::Writer enc{std::span<uint8_t>(session.encoded)};
    proto::write(enc, message);
    if (enc.failed() || enc.written() != payload_len) {
      return fail(Error(std::string(proto::kWriterOverflow)).context("failed to encode PlainMsg"));
    }
    auto stream = session.compressor.deflate_stream(session.encoded);
    deflated = stream.has_value();
    compressed_body = deflated ? *stream : std::span<const uint8_t>(session.encoded);
    payload_len = 1 + compressed_body.size();
  }

  // The envelope up to its ciphertext is written once, on the stack, and its length gives the
  // prediction; an envelope too long for that (a very long room id) is counted instead.
  std::array<uint8_t, 256> head_room;
  proto::Writer head{std::span<uint8_t>(head_room)};
  proto::write_data_frame_head(head, session.room_id, direction, seq, nonce, payload_len + kAeadTagLen);
  const uint64_t predicted =
      head.failed() ? proto::predict_data_frame_len(session.room_id, direction, seq, nonce, payload_len + kAeadTagLen)
                    : head.written() + payload_len + kAeadTagLen;
  if (predicted > limit) return fail(fmt::format("encoded relay frame exceeds {} bytes: {}", limit, predicted));

  // One buffer of the predicted length, not zeroed: the envelope up to its ciphertext and the
  // payload are written into it through the fixed-buffer writer, and the payload is then sealed
  // in place, its tag after it.
  FrameBytes frame(predicted);
  proto::Writer w{std::span<uint8_t>(frame)};
  if (head.failed()) {
    proto::write_data_frame_head(w, session.room_id, direction, seq, nonce, payload_len + kAeadTagLen);
  } else {
    w.raw(head_room.data(), head.written());
  }
  const size_t at = w.written();
  if (session.compression) {
    w.byte(deflated ? 0x01 : 0x00);
    w.raw(compressed_body.data(), compressed_body.size());
  } else {
    proto::write(w, message);
  }
  if (w.failed() || w.written() != at + payload_len) {
    return fail(Error(std::string(proto::kWriterOverflow)).context("failed to encode PlainMsg"));
  }
  if (at + payload_len + kAeadTagLen != predicted) {
    return fail(fmt::format("secure relay frame length prediction mismatch: predicted {}, encoded {}", predicted,
                            at + payload_len + kAeadTagLen));
  }
  const std::span<uint8_t> sealed = std::span<uint8_t>(frame).subspan(at);
  const SealWith with = session.compression ? SealWith::Libsodium : SealWith::Fastest;
  if (!aead_seal_in_place(session.keys, direction, session.room_id, seq, proto::kind_name(message), sealed, with)) {
    return fail("failed to encrypt PlainMsg");
  }
  // The number is spent once sealed.
  session.next_send_seq[idx(direction)] = seq + 1;
  return frame;
}

Result<std::optional<proto::PlainMsg>> decrypt_secure_frame(const proto::OuterFrame& frame, const SessionKeys& keys) {
  using Opened = std::optional<proto::PlainMsg>;
  const auto* data = std::get_if<proto::DataFrame>(&frame);
  if (!data) return Opened{};
  if (data->nonce != frame_nonce(data->direction, data->seq)) {
    return fail("secure data nonce does not match direction and sequence");
  }
  thread_local std::vector<uint8_t> plain;
  // The kind is not in the envelope, so each name is tried in the protocol's fixed order; a
  // failed try costs one tag check over the ciphertext.
  for (std::string_view kind : kTrialOrder) {
    if (!aead_open_into(keys, data->direction, data->room_id, data->seq, kind, data->ciphertext, plain)) continue;
    auto payload = proto::decompress_payload(plain);
    if (!payload) return fail("failed to decompress PlainMsg payload: " + payload.error().message());
    auto msg = proto::decode_plain_msg(payload->bytes());
    if (!msg) return fail(Error(msg.error().text()).context("failed to decode PlainMsg"));
    if (proto::kind_name(*msg) == kind) return Opened(std::move(*msg));
  }
  return fail("failed to decrypt secure data frame");
}

Result<std::optional<proto::PlainMsg>> open_secure_frame(SecureSession& session, Direction receive,
                                                         const proto::OuterFrame& frame) {
  using Opened = std::optional<proto::PlainMsg>;
  const auto* data = std::get_if<proto::DataFrame>(&frame);
  if (!data || data->direction != receive) return Opened{};
  const size_t d = idx(data->direction);
  const uint64_t seq = data->seq;

  auto failing = [&](Error e) -> Result<Opened> {
    if (session.recv_synced[d] || session.skipped[d] >= kMaxSkippedFrames) return fail(std::move(e));
    ++session.skipped[d];
    return Opened{};
  };

  if (seq < session.next_recv_seq[d]) {
    return failing(
        Error(fmt::format("unexpected secure data sequence: got {}, expected {}", seq, session.next_recv_seq[d])));
  }
  auto opened = decrypt_secure_frame(frame, session.keys);
  if (!opened) return failing(std::move(opened).error());
  if (!opened->has_value()) return Opened{};
  if (seq == kMaxSeq) return fail("secure data sequence number overflow");
  session.next_recv_seq[d] = seq + 1;
  session.recv_synced[d] = true;
  return std::move(*opened);
}

}  // namespace qv::link
