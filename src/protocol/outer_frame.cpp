#include "protocol/outer_frame.hpp"

#include "protocol/codec.hpp"

namespace qv::proto {

std::string_view display_name(Role v) { return v == Role::Cli ? "Cli" : "App"; }

bool is_retryable(RelayErrorCode v) {
  switch (v) {
    case RelayErrorCode::ServerAtCapacity:
    case RelayErrorCode::JoinTimeout:
    case RelayErrorCode::JoinNotificationFailed:
    case RelayErrorCode::HeartbeatTimeout:
    case RelayErrorCode::RateLimited: return true;
    default: return false;
  }
}

std::string_view code_text(const std::optional<RelayErrorCode>& code) {
  return code ? wire_name(*code) : std::string_view("unknown");
}

Result<std::vector<uint8_t>> encode_outer_frame(const OuterFrame& f) { return encode(f); }

Result<OuterFrame, DecodeError> decode_outer_frame(std::span<const uint8_t> bytes) { return decode<OuterFrame>(bytes); }

uint64_t predict_data_frame_len(std::string_view room_id, Direction direction, uint64_t seq, const Nonce12& nonce,
                                uint64_t ciphertext_len) {
  if (ciphertext_len > 0xffffffffULL) return kLenFailure;
  // The frame with an empty ciphertext, then the ciphertext's bin header and bytes in its place.
  uint64_t n = predict_value([&](Writer& w) {
    w.variant_head(variant_name<OuterFrame, DataFrame>);
    write_record_parts<DataFrame>(w, room_id, direction, seq, nonce, std::span<const uint8_t>());
  });
  if (ciphertext_len == 0) return n;
  return sat_add(n - bytes_len(0), bytes_len(ciphertext_len));
}

}  // namespace qv::proto
