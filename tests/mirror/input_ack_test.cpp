// The input acknowledgement state of one terminal stream.
#include <gtest/gtest.h>

#include "mirror/input_ack.hpp"

namespace qv::mirror {
namespace {

using proto::default_input_stream_id;
using proto::InputAckV2;

TEST(InputAckStateTest, RebindsOnlyOnANewStream) {
  InputAckState st;
  EXPECT_EQ(make_input_ack(st), (InputAckV2{"legacy", 0}));
  reset_input_ack_for_stream(st, default_input_stream_id());
  EXPECT_EQ(st.input_stream_id, std::optional<std::string>("legacy"));
  EXPECT_EQ(st.highest_contiguous_input_seq, 0u);
  st.highest_contiguous_input_seq = 5;
  reset_input_ack_for_stream(st, "legacy");
  EXPECT_EQ(st.highest_contiguous_input_seq, 5u);
  reset_input_ack_for_stream(st, "");
  EXPECT_EQ(st.input_stream_id, std::optional<std::string>(""));
  EXPECT_EQ(st.highest_contiguous_input_seq, 0u);
  st.highest_contiguous_input_seq = 2;
  reset_input_ack_for_stream(st, "other");
  EXPECT_EQ(make_input_ack(st), (InputAckV2{"other", 0}));
}

}  // namespace
}  // namespace qv::mirror
