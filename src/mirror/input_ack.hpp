#pragma once
// Which input of one terminal stream has been taken: the acknowledgement state kept by the
// receiving side (the session's terminal, a mirrored workspace shell).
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

// Binds the state to `stream_id`; a different id starts its numbering again at 0.
void reset_input_ack_for_stream(InputAckState& state, std::string_view stream_id);
// The acknowledgement for the state; "legacy" while no stream id is known.
proto::InputAckV2 make_input_ack(const InputAckState& state);

}  // namespace qv::mirror
