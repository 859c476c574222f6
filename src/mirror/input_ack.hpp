#pragma once
// Which input of one terminal stream has been taken: the acknowledgement state kept by the
// receiving side (the session's terminal, a mirrored workspace shell), and the one rule that
// sequences input for both: follow the named stream, accept only the next number, raise the count
// to what the app says it has seen.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/stream_records.hpp"

namespace qv::mirror {

struct InputAckState {
  std::optional<std::string> input_stream_id;  // unset until the first stream id arrives
  uint64_t highest_contiguous_input_seq = 0;
  bool operator==(const InputAckState&) const = default;
};

enum class InputDecision : std::uint8_t { Accept = 0, Duplicate = 1, Gap = 2 };
std::string_view to_string(InputDecision d);

// Binds the state to `stream_id` (follows the stream); a different id starts its numbering again at 0.
void reset_input_ack_for_stream(InputAckState& state, std::string_view stream_id);
// Follows the event's stream, then: a number at or below the count is a duplicate, the next one
// is accepted and becomes the count, a higher one is a gap and leaves the count. Numbers start at 1.
InputDecision accept_input(InputAckState& state, std::string_view stream_id, std::uint64_t seq);
// A resume or a resize carries the app's view: follows its stream and raises the count to
// `last_input_ack` when that is higher.
void raise_input_ack(InputAckState& state, std::string_view stream_id, std::uint64_t last_input_ack);
// The number the stream accepts next; it saturates, so a stream at the top accepts nothing more.
std::uint64_t expected_input_seq(const InputAckState& state);
// The acknowledgement for the state; "legacy" while no stream id is known.
proto::InputAckV2 make_input_ack(const InputAckState& state);

}  // namespace qv::mirror
