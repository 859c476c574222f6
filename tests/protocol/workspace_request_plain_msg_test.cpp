// A workspace request carried as a whole end-to-end message.
#include <gtest/gtest.h>

#include "protocol/plain_msg.hpp"
#include "protocol/test_bytes.hpp"
#include "protocol/workspace_request.hpp"
#include "protocol/workspace_request_test_support.hpp"

using namespace qv::proto;
using namespace qv::proto::wsreq_test;
using qv::testing::hex;
using qv::testing::to_hex;

namespace workspace_request_plain_msg_test {

// Checks a workspace request inside a complete plain message, in both directions: one test pins
// the exact encoded bytes and decodes them back, while the others build input by hand and only
// decode it. Handmade input goes from an operation map through `envelope_with` and `message_with`
// to `decode_plain_msg`, with `plain_error` reducing the outcome to a string.
std::vector<uint8_t> T(std::string_view t) { return {t.begin(), t.end()}; }

// The count given to `map(5)` must match the key/value pairs that follow; the nil key still counts
// as one. The fixed values r, p, 5 and nil reappear in the expected envelopes of the tests, so
// change them together.
Mp envelope_with(const Mp& operation) {
  return Mp()
      .map(5)
      .s("request_id")
      .s("r")
      .s("project_id")
      .s("p")
      .s("deadline_unix_ms")
      .u(5)
      .s("idempotency_key")
      .nil()
      .s("operation")
      .add(operation);
}
Mp message_with(const Mp& operation) { return Mp().map(1).s("workspace_request").add(envelope_with(operation)); }

// Success becomes "<ok>", so one string comparison covers both outcomes and an unexpected error
// shows its text.
std::string plain_error(const Mp& m) {
  auto r = decode_plain_msg(m.b);
  return r.ok() ? std::string("<ok>") : r.error().text();
}

TEST(WorkspaceRequestPlainMsg, EncodesAndDecodesTheEnvelope) {
  const PlainMsg msg = WorkspaceRequestEnvelope{"r", "p", 5, std::nullopt, req::Cancel{"x"}};
  auto encoded = encode_plain_msg(msg);
  ASSERT_TRUE(encoded.ok());
  // Text is spelled out and the hex pieces are MessagePack headers and short values: 81 opens a
  // one-entry map, and b1 is a0 plus 17, the length of "workspace_request". Renaming a key means
  // updating the length byte before it.
  std::vector<uint8_t> expected = hex("81 b1");
  for (auto piece : {T("workspace_request"),
                     hex("85 aa"),
                     T("request_id"),
                     hex("a1"),
                     T("r"),
                     hex("aa"),
                     T("project_id"),
                     hex("a1"),
                     T("p"),
                     hex("b0"),
                     T("deadline_unix_ms"),
                     hex("05 af"),
                     T("idempotency_key"),
                     hex("c0 a9"),
                     T("operation"),
                     hex("82 a2"),
                     T("op"),
                     hex("a6"),
                     T("cancel"),
                     hex("a4"),
                     T("args"),
                     hex("81 b1"),
                     T("target_request_id"),
                     hex("a1"),
                     T("x")}) {
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(to_hex(*encoded), to_hex(expected));

  // Decoding starts from the encoder's own output, so this closes the round trip.
  auto decoded = decode_plain_msg(*encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_TRUE(*decoded == msg);
}

TEST(WorkspaceRequestPlainMsg, BothArgumentOrdersGiveTheSameMessage) {
  const Mp args = Mp().map(2).s("cols").u(80).s("rows").u(24);
  auto straight = decode_plain_msg(message_with(op_first("shell_create", args)).b);
  // Here the arguments arrive before the operation name that gives them their type, yet the result
  // must equal the straight order.
  auto held = decode_plain_msg(message_with(args_first("shell_create", args)).b);
  ASSERT_TRUE(straight.ok()) << straight.error().text();
  ASSERT_TRUE(held.ok()) << held.error().text();
  const PlainMsg want = WorkspaceRequestEnvelope{"r", "p", 5, std::nullopt, req::ShellCreate{80, 24}};
  EXPECT_TRUE(*straight == want);
  EXPECT_TRUE(*held == want);
}

TEST(WorkspaceRequestPlainMsg, ErrorsReachTheCallerUnchanged) {
  // Exact text shows that the outer message adds no prefix of its own.
  EXPECT_EQ(plain_error(Mp().map(1).s("workspace_request").map(0)), "missing field `request_id`");
  // Variant names are case-sensitive. Only the start is compared, leaving the rest of the list
  // free to change.
  EXPECT_TRUE(plain_error(message_with(Mp().map(1).s("op").s("Cancel")))
                  .starts_with("unknown variant `Cancel`, expected one of `capabilities`, `cancel`,"));
  // A string "true" is not converted to a boolean, even when the arguments come first.
  EXPECT_EQ(plain_error(message_with(args_first("git_commit", Mp().map(1).s("amend").s("true")))),
            "invalid type: string \"true\", expected a boolean");
}

// The message's own one-entry map takes no nesting; the envelope, the operation and the args
// maps take three units, leaving room for 1020 more containers on either road.
TEST(WorkspaceRequestPlainMsg, NestingBudgetOfTheWholeMessage) {
  // Neighbouring depths pin the exact limit, and both orders must hit it at the same point.
  for (auto road : {&op_first, &args_first}) {
    EXPECT_EQ(plain_error(message_with(road("cancel", args_with_depth(1020)))), "<ok>");
    EXPECT_EQ(plain_error(message_with(road("cancel", args_with_depth(1021)))), "depth limit exceeded");
  }
}

}  // namespace workspace_request_plain_msg_test
