/*
 * Pins the one-line JSON format that carries GUI terminal events and commands, by running literal
 * texts through the encoder, the decoder and the base64 functions. Small helpers build messages
 * and expected envelope text, and the tests walk tables of cases. The encoder test demands exact
 * bytes and feeds its own output to the decoder, so the two must agree. The decoder tests then
 * mark the border between input that may vary and input that must be refused.
 */
#include "gui_bridge/terminal_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::gui_bridge {
namespace terminal_protocol_test {

// The braces pick the iterator-range constructor, since iterators do not convert to bytes. A
// literal passed here ends at its first NUL, so payloads with zero bytes are written as byte lists
// instead.
std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

GuiWorkspaceTerminalMessage cmd(GuiWorkspaceTerminalCommand c) { return {std::move(c)}; }
GuiWorkspaceTerminalMessage ev(GuiWorkspaceTerminalEvent e) { return {std::move(e)}; }

std::string line(std::string_view direction, std::string_view payload, std::string_view token = "T") {
  return "{\"token\":\"" + std::string(token) + "\",\"message\":{\"direction\":\"" + std::string(direction) +
         "\",\"payload\":" + std::string(payload) + "}}\n";
}

// Keys must come as token, message, direction, payload, with kind first inside the payload. A
// reordering that is still valid JSON fails here.
TEST(GuiTerminalEncoder, LiteralLinesInFixedKeyOrder) {
  struct Case {
    GuiWorkspaceTerminalMessage message;
    std::string want;
  };
  // 0xFF splits into the six-bit groups 111111 110000, so 63 and 48, which is `/w` plus two pads;
  // 0xFB 0xFF gives 62, 63, 60, so `+/8=`. A missing exit code is written as null, not left out.
  // In strings, control bytes below 0x20 are escaped while 0x7F and UTF-8 go through raw. The
  // lowest int is spelt as a difference because 2147483648 does not fit a 32-bit int.
  const std::vector<Case> cases = {
      {ev(gui_event::Ready{}), line("event", R"({"kind":"ready"})")},
      {ev(gui_event::Started{"s1"}), line("event", R"({"kind":"started","shell_id":"s1"})")},
      {ev(gui_event::Output{"s1", b("hi\n")}), line("event", R"({"kind":"output","shell_id":"s1","bytes":"aGkK"})")},
      {ev(gui_event::Output{"s1", {0xFF}}), line("event", R"({"kind":"output","shell_id":"s1","bytes":"/w=="})")},
      {ev(gui_event::Output{"s1", {0xFB, 0xFF}}), line("event", R"({"kind":"output","shell_id":"s1","bytes":"+/8="})")},
      {ev(gui_event::Output{"s1", {}}), line("event", R"({"kind":"output","shell_id":"s1","bytes":""})")},
      {ev(gui_event::Exit{"s1", std::nullopt}), line("event", R"({"kind":"exit","shell_id":"s1","code":null})")},
      {ev(gui_event::Exit{"s1", -2147483647 - 1}),
       line("event", R"({"kind":"exit","shell_id":"s1","code":-2147483648})")},
      {ev(gui_event::Heartbeat{}), line("event", R"({"kind":"heartbeat"})")},
      {ev(gui_event::Started{"a\"b\\\n\x01\x1f\x7f\xc3\xa9"}),
       line("event", "{\"kind\":\"started\",\"shell_id\":\"a\\\"b\\\\\\n\\u0001\\u001f\x7f\xc3\xa9\"}")},
      {cmd(gui_cmd::Attach{}), line("command", R"({"kind":"attach"})")},
      {cmd(gui_cmd::Detach{}), line("command", R"({"kind":"detach"})")},
      {cmd(gui_cmd::Input{b("ls\r")}), line("command", R"({"kind":"input","bytes":"bHMN"})")},
      {cmd(gui_cmd::Resize{100, 30}), line("command", R"({"kind":"resize","cols":100,"rows":30})")},
      {cmd(gui_cmd::Close{}), line("command", R"({"kind":"close"})")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = encode_gui_terminal_envelope("T", cases[i].message);
    ASSERT_TRUE(got.ok()) << "case " << i << ": " << got.error().message();
    EXPECT_EQ(*got, cases[i].want) << "case " << i;
    // What we write, we read back.
    auto back = decode_gui_terminal_envelope(*got);
    ASSERT_TRUE(back.ok()) << "case " << i << ": " << back.error().message();
    // Compares the message alone; the token's escaping is checked after the loop.
    EXPECT_EQ(back->message, cases[i].message) << "case " << i;
  }
  auto token = encode_gui_terminal_envelope("a\"b\t", ev(gui_event::Ready{}));
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token,
            "{\"token\":\"a\\\"b\\t\",\"message\":{\"direction\":\"event\",\"payload\":{\"kind\":\"ready\"}}}\n");
  // A lone 0xFF is not UTF-8, so the encoder must fail rather than emit or replace it.
  EXPECT_FALSE(encode_gui_terminal_envelope("T", ev(gui_event::Started{"\xff"})).ok());
}

// Fields a kind does not use are not held to its rules: close passes with `bytes` given twice,
// heartbeat with a `code` that is a string.
TEST(GuiTerminalDecoder, AcceptsAnyKeyOrderExtraKeysAndTrailingSpace) {
  using Env = GuiWorkspaceTerminalEnvelope;
  struct Case {
    std::string line;
    GuiWorkspaceTerminalEnvelope want;
  };
  const std::vector<Case> cases = {
      {line("command", R"({"rows":30,"kind":"resize","note":"x","cols":100})"),
       Env{"T", cmd(gui_cmd::Resize{100, 30})}},
      {line("command", R"({"kind":"resize","cols":0,"rows":65535})"), Env{"T", cmd(gui_cmd::Resize{0, 65535})}},
      {line("command", R"({"kind":"attach","shell_id":"x"})"), Env{"T", cmd(gui_cmd::Attach{})}},
      {line("command", R"({"kind":"close","bytes":1,"bytes":2})"), Env{"T", cmd(gui_cmd::Close{})}},
      {line("command", R"({"kind":"detach"})"), Env{"T", cmd(gui_cmd::Detach{})}},
      {line("command", R"({"kind":"input","bytes":""})"), Env{"T", cmd(gui_cmd::Input{})}},
      {line("command", R"({"kind":"input","bytes":"bHM="})"), Env{"T", cmd(gui_cmd::Input{b("ls")})}},
      {R"({"message":{"payload":{"bytes":"bHMN","kind":"input"},"x":[1,{"y":2}],"direction":"command"},"extra":true,"token":"T"})"
       "\r\n",
       Env{"T", cmd(gui_cmd::Input{b("ls\r")})}},
      {" " + line("event", R"({"kind":"ready"})") + "\xe3\x80\x80", Env{"T", ev(gui_event::Ready{})}},
      {line("event", R"({"kind":"heartbeat","code":"x"})"), Env{"T", ev(gui_event::Heartbeat{})}},
      {line("event", R"({"bytes":"aGkK","shell_id":"s1","kind":"output"})"),
       Env{"T", ev(gui_event::Output{"s1", b("hi\n")})}},
      {line("event", R"({"kind":"exit","shell_id":"s1"})"), Env{"T", ev(gui_event::Exit{"s1", std::nullopt})}},
      {line("event", R"({"kind":"exit","shell_id":"s1","code":null})"),
       Env{"T", ev(gui_event::Exit{"s1", std::nullopt})}},
      {line("event", R"({"kind":"exit","shell_id":"s1","code":-2147483648})"),
       Env{"T", ev(gui_event::Exit{"s1", -2147483647 - 1})}},
      {line("event", R"({"kind":"exit","shell_id":"s1","code":2147483647})"),
       Env{"T", ev(gui_event::Exit{"s1", 2147483647})}},
      {line("event", R"({"kind":"started","shell_id":"s\u0031"})", "\\u0054"), Env{"T", ev(gui_event::Started{"s1"})}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = decode_gui_terminal_envelope(cases[i].line);
    ASSERT_TRUE(got.ok()) << "case " << i << " " << cases[i].line << ": " << got.error().message();
    EXPECT_EQ(*got, cases[i].want) << "case " << i << " " << cases[i].line;
  }
}

// Checks just that decoding fails, not which error comes back. A new case should therefore break
// one rule and be valid otherwise, or it may pass for the wrong reason.
TEST(GuiTerminalDecoder, RefusesWhatBreaksARule) {
  // Closes the payload and the message but not the outer object; a case adds the opening and the
  // last brace around it.
  const std::string ok_tail = R"("direction":"command","payload":{"kind":"attach"}})";
  // `bHN=` fails on its last digit: N is 13, 001101, and its low two bits, which belong to no
  // byte, are not zero; with M, 12, 001100, the text is valid. `1e2` and `80.0` are whole in value
  // but not written as integers. Bad UTF-8 is refused even under a key the kind ignores.
  const std::vector<std::string> refused = {
      // kinds exact per direction
      line("command", R"({"kind":"Attach"})"),
      line("command", R"({"kind":"ready"})"),
      line("event", R"({"kind":"attach"})"),
      line("command", R"({"kind":7})"),
      line("command", R"({"shell_id":"x"})"),
      R"({"token":"T","message":{"direction":"commands","payload":{"kind":"attach"}}})",
      R"({"token":"T","message":{"direction":null,"payload":{"kind":"attach"}}})",
      // one value, one of each key
      line("command", R"({"kind":"attach"})") + line("command", R"({"kind":"attach"})"),
      R"({"token":"T","message":{)" + ok_tail + "} x",
      R"({"token":"T","token":"T","message":{)" + ok_tail + "}",
      R"({"token":"T","message":{)" + ok_tail + R"(,"message":{)" + ok_tail + "}",
      R"({"token":"T","message":{"direction":"command","direction":"command","payload":{"kind":"attach"}}})",
      R"({"token":"T","message":{"direction":"command","payload":{"kind":"attach"},"payload":{"kind":"attach"}}})",
      line("command", R"({"kind":"attach","kind":"attach"})"),
      line("command", R"({"kind":"resize","cols":1,"cols":1,"rows":1})"),
      line("event", R"({"kind":"exit","shell_id":"a","code":null,"code":null})"),
      // sizes are integers 0..65535
      line("command", R"({"kind":"resize","cols":80.0,"rows":24})"),
      line("command", R"({"kind":"resize","cols":1e2,"rows":24})"),
      line("command", R"({"kind":"resize","cols":65536,"rows":24})"),
      line("command", R"({"kind":"resize","cols":-1,"rows":24})"),
      line("command", R"({"kind":"resize","cols":"80","rows":24})"),
      line("command", R"({"kind":"resize","cols":80})"),
      // codes are 32-bit integers or null
      line("event", R"({"kind":"exit","shell_id":"a","code":2147483648})"),
      line("event", R"({"kind":"exit","shell_id":"a","code":-2147483649})"),
      line("event", R"({"kind":"exit","shell_id":"a","code":1.5})"),
      line("event", R"({"kind":"exit","shell_id":"a","code":"1"})"),
      // padded standard base64 only, no stray bits
      line("command", R"({"kind":"input","bytes":"bHM"})"),
      line("command", R"({"kind":"input","bytes":"bHN="})"),
      line("command", R"({"kind":"input","bytes":"bHMN="})"),
      line("command", R"({"kind":"input","bytes":"-_8="})"),
      line("command", R"({"kind":"input","bytes":"bH MN"})"),
      line("command", R"({"kind":"input","bytes":"===="})"),
      line("command", R"({"kind":"input","bytes":7})"),
      line("command", R"({"kind":"input"})"),
      // required fields and their types
      line("event", R"({"kind":"started"})"),
      line("event", R"({"kind":"started","shell_id":1})"),
      line("event", R"({"kind":"output","shell_id":"a"})"),
      R"({"message":{)" + ok_tail + "}",
      R"({"token":1,"message":{)" + ok_tail + "}",
      R"({"token":"T"})",
      R"({"token":"T","message":[]})",
      R"({"token":"T","message":{"direction":"command"}})",
      R"({"token":"T","message":{"direction":"command","payload":"attach"}})",
      // not one JSON object
      "",
      "\n",
      "not json\n",
      "null\n",
      "[]\n",
      "\xef\xbb\xbf" + line("command", R"({"kind":"attach"})"),
      line("command", "{\"kind\":\"attach\",\"x\":\"\xff\"}"),
  };
  for (const auto& l : refused) EXPECT_FALSE(decode_gui_terminal_envelope(l).ok()) << "line: " << l;
}

// Canonical means one text for one byte sequence, which is why a decoded text must encode back to
// itself.
TEST(GuiTerminalBase64, CanonicalPaddedStandardForm) {
  struct Case {
    std::string text;
    // nullopt means the text must be refused; an empty vector is a valid result, as for the empty
    // text.
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // In `AB==` the B is 1, 000001, and its low four bits belong to no byte, so they must be zero.
  // The literal with \xc3\xa9 is split in two because a hex escape takes all the hex digits that
  // follow and would swallow the AA.
  const std::vector<Case> cases = {
      {"", std::vector<std::uint8_t>{}},
      {"AA==", std::vector<std::uint8_t>{0}},
      {"AAA=", std::vector<std::uint8_t>{0, 0}},
      {"AAAA", std::vector<std::uint8_t>{0, 0, 0}},
      {"+/8=", std::vector<std::uint8_t>{0xFB, 0xFF}},
      {"AB==", std::nullopt},  // stray bits
      {"AAB=", std::nullopt},
      {"AA", std::nullopt},  // padding missing
      {"AA=", std::nullopt},
      {"AA===", std::nullopt},
      {"A", std::nullopt},
      {"AA==AA==", std::nullopt},
      {"AA\n==", std::nullopt},
      {"AAA\xff", std::nullopt},  // any byte from 0x80 up (libsodium 1.0.18 takes it for a digit)
      {"\xc3\xa9"
       "AA",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_gui_base64(c.text);
    EXPECT_EQ(got.ok(), c.bytes.has_value()) << "text: " << c.text;
    // The EXPECT above does not stop the test, so both sides are checked before they are
    // dereferenced.
    if (got.ok() && c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << "text: " << c.text;
      EXPECT_EQ(encode_gui_base64(*got), c.text);
    }
  }
}

}  // namespace terminal_protocol_test
}  // namespace qv::gui_bridge
