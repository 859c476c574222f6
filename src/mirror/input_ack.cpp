/*
 * Keeps one count for one stream at a time: taking input or raising the count first rebinds the
 * state to the caller's stream, and within a stream the count only goes up.
 */
#include "mirror/input_ack.hpp"

#include "base/saturating.hpp"

namespace qv::mirror {

void reset_input_ack_for_stream(InputAckState& state, std::string_view stream_id) {
  // An unset id never matches, so even an empty first id binds.
  if (state.input_stream_id && *state.input_stream_id == stream_id) return;
  state.input_stream_id = std::string(stream_id);
  state.highest_contiguous_input_seq = 0;
}

std::string_view to_string(InputDecision d) {
  switch (d) {
    case InputDecision::Accept: return "Accept";
    case InputDecision::Duplicate: return "Duplicate";
    case InputDecision::Gap: return "Gap";
  }
  return "Accept";
}

InputDecision accept_input(InputAckState& state, std::string_view stream_id, std::uint64_t seq) {
  reset_input_ack_for_stream(state, stream_id);
  // Tested before the gap: at the largest value the expected number saturates to the count itself
  // and would otherwise be accepted again.
  if (seq <= state.highest_contiguous_input_seq) return InputDecision::Duplicate;
  if (seq != expected_input_seq(state)) return InputDecision::Gap;
  state.highest_contiguous_input_seq = seq;
  return InputDecision::Accept;
}

void raise_input_ack(InputAckState& state, std::string_view stream_id, std::uint64_t last_input_ack) {
  reset_input_ack_for_stream(state, stream_id);
  // From 5, a value of 9 skips ahead: 6 to 9 are then duplicates and 10 is next.
  if (last_input_ack > state.highest_contiguous_input_seq) state.highest_contiguous_input_seq = last_input_ack;
}

std::uint64_t expected_input_seq(const InputAckState& state) {
  return qv::sat_add(state.highest_contiguous_input_seq, 1);
}

proto::InputAckV2 make_input_ack(const InputAckState& state) {
  return proto::InputAckV2{state.input_stream_id.value_or(std::string(proto::kDefaultInputStreamId)),
                           state.highest_contiguous_input_seq};
}

}  // namespace qv::mirror
