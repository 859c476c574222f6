/*
 * Joins the relay envelope to the generic codec and adds a way to build a data frame in pieces.
 * Whole frames go through encode and decode; a data frame can instead be sized by
 * predict_data_frame_len and begun by write_data_frame_head, with the caller adding the
 * ciphertext. The prediction runs the head writer itself, so the two cannot drift apart.
 */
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
    // A code added to the enum lands here and stays non-retryable until it is listed above.
    default: return false;
  }
}

std::string_view code_text(const std::optional<RelayErrorCode>& code) {
  return code ? wire_name(*code) : std::string_view("unknown");
}

Result<std::vector<uint8_t>> encode_outer_frame(const OuterFrame& f) { return encode(f); }

Result<OuterFrame, DecodeError> decode_outer_frame(std::span<const uint8_t> bytes) { return decode<OuterFrame>(bytes); }

void write_data_frame_head(Writer& w, std::string_view room_id, Direction direction, uint64_t seq, const Nonce12& nonce,
                           uint64_t ciphertext_len) {
  const auto& f = Rec<DataFrame>::fields;
  static_assert(field_count<DataFrame> == 5, "the ciphertext is the last entry");
  // The frame opens with 0x81, 0xa4 and the four letters of data, then 0x85 for the five-entry
  // map.
  w.variant_head(variant_name<OuterFrame, DataFrame>);
  w.map_header(field_count<DataFrame>);
  rec_detail::write_entry(w, std::get<0>(f), room_id);
  rec_detail::write_entry(w, std::get<1>(f), direction);
  rec_detail::write_entry(w, std::get<2>(f), seq);
  rec_detail::write_entry(w, std::get<3>(f), nonce);
  w.key(std::get<4>(f).name);
  // What Writer::bytes puts before the bytes themselves.
  if (ciphertext_len == 0) {
    w.byte(0x90);
  } else {
    w.bin_header(ciphertext_len);
  }
}

// The nonce's actual bytes matter, not just its size: each value from 0x80 up takes two bytes, so
// the twelve take 13 to 25 with their array header.
uint64_t predict_data_frame_len(std::string_view room_id, Direction direction, uint64_t seq, const Nonce12& nonce,
                                uint64_t ciphertext_len) {
  // A bin header holds at most a 32-bit length, so this is refused before the head is measured.
  if (ciphertext_len > 0xffffffffULL) return kLenFailure;
  const uint64_t head =
      predict_value([&](Writer& w) { write_data_frame_head(w, room_id, direction, seq, nonce, ciphertext_len); });
  // The head already includes the ciphertext's own header: for 300 bytes that is 3, and the 300
  // are added here.
  return sat_add(head, ciphertext_len);
}

}  // namespace qv::proto
