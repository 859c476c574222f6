// Workspace answers and events inside whole end-to-end messages.
#include <gtest/gtest.h>

#include "protocol/plain_msg.hpp"
#include "workspace_response_testing.hpp"

namespace qv::proto {
namespace workspace_response_plain_test {

using testing::B;
using testing::Bytes;
using testing::hex;

// Sends workspace answers and events through encode_plain_msg and decode_plain_msg, where a
// one-entry map around the envelope names the type of message. One test pins literal bytes and
// sizes and then requires that decoding gives back an equal message. The other pads an envelope
// with nested arrays to find the exact depth at which decoding stops.
TEST(WorkspaceResponsePlainMsg, MessagesRoundTripWithTheirLiteralFrames) {
  WorkspaceResponseEnvelope ack{"r1", "p", WorkspaceResponse(std::in_place_index<14>)};
  auto enc = encode_plain_msg(PlainMsg(ack));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc.value(), B().b({0x81})
                             .s("workspace_response")
                             .b({0x83})
                             .s("request_id")
                             .s("r1")
                             .s("project_id")
                             .s("p")
                             .s("result")
                             .add(hex("81 a2 4f 6b 81 a4 6b 69 6e 64 a3 61 63 6b"))
                             .done());
  EXPECT_EQ(enc.value().size(), 69u);

  WorkspaceEventEnvelope exit{"p1", 7, ShellExitEvent{"shell-1", -1}};
  auto ev = encode_plain_msg(PlainMsg(exit));
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev.value().size(), 96u);
  // The wrapper takes 17 bytes: 1 for the map and 1 + 15 for the name workspace_event. The other
  // 79 are the event's envelope.
  EXPECT_EQ(Bytes(ev.value().begin(), ev.value().begin() + 17), B().b({0x81}).s("workspace_event").done());

  for (const PlainMsg& m :
       {PlainMsg(ack), PlainMsg(exit),
        PlainMsg(WorkspaceResponseEnvelope{"r", "p", WorkspaceError{WorkspaceErrorCode::TooLarge, "big", false}}),
        PlainMsg(WorkspaceResponseEnvelope{
            "r", "p", WorkspaceResponse(std::in_place_index<3>, FilePreview(BinaryPreview{"a", 1}))})}) {
    auto bytes = encode_plain_msg(m);
    ASSERT_TRUE(bytes.ok());
    auto back = decode_plain_msg(bytes.value());
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), m);
  }
}

TEST(WorkspaceResponsePlainMsg, NestingCountsFromTheEnvelope) {
  // The outer one-entry map takes no level, so the envelope and 1022 arrays below it decode.
  auto message = [](size_t n) {
    // Each 91 is an array holding the next one and the final 90 is the empty innermost, so n bytes
    // make n levels. n must be at least 1, or back() has no element.
    Bytes nested(n, 0x91);
    nested.back() = 0x90;
    // The fourth entry, x, is no field of the envelope; its value is skipped, and skipping still
    // counts levels.
    return B()
        .b({0x81})
        .s("workspace_response")
        .b({0x84})
        .s("request_id")
        .s("r")
        .s("project_id")
        .s("p")
        .s("result")
        .b({0x81})
        .s("Ok")
        .b({0x81})
        .s("kind")
        .s("ack")
        .s("x")
        .add(nested)
        .done();
  };
  EXPECT_TRUE(decode_plain_msg(message(1022)).ok());
  // One array more makes 1024 levels with the envelope, one past the limit.
  auto deep = decode_plain_msg(message(1023));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "depth limit exceeded");
}

}  // namespace workspace_response_plain_test
}  // namespace qv::proto
