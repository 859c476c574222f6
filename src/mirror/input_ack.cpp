#include "mirror/input_ack.hpp"

namespace qv::mirror {

void reset_input_ack_for_stream(InputAckState& state, std::string_view stream_id) {
  if (state.input_stream_id && *state.input_stream_id == stream_id) return;
  state.input_stream_id = std::string(stream_id);
  state.highest_contiguous_input_seq = 0;
}

proto::InputAckV2 make_input_ack(const InputAckState& state) {
  return proto::InputAckV2{state.input_stream_id.value_or(std::string(proto::kDefaultInputStreamId)),
                           state.highest_contiguous_input_seq};
}

}  // namespace qv::mirror
