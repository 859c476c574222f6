// What a received message may cost once decoded: every list is held to its cap at its header
// (a header that claims more is refused before anything of the list is read or reserved), and
// all of a message's objects to one budget. A workspace request over a limit still decodes, as
// a refusal the app gets an answer to; any other message over a limit fails to decode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.hpp"
#include "protocol/decode_limits.hpp"
#include "protocol/plain_msg.hpp"
#include "protocol/test_bytes.hpp"

using namespace qv::proto;
using qv::testing::hex;

namespace decode_limits_test {

// Literal bytes, put together: hex, a str with its fixstr header, n copies of one byte.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& h(std::string_view digits) {
    auto v = hex(digits);
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Bytes& s(std::string_view text) {
    b.push_back(static_cast<uint8_t>(0xa0 + text.size()));
    b.insert(b.end(), text.begin(), text.end());
    return *this;
  }
  Bytes& times(uint64_t n, uint8_t byte) {
    b.insert(b.end(), n, byte);
    return *this;
  }
  Bytes& times(uint64_t n, std::string_view digits) {
    for (uint64_t i = 0; i < n; ++i) h(digits);
    return *this;
  }
};

// A workspace_request git_stage whose paths list is `list`; the operation comes first, so the
// envelope's other fields are read after it.
std::vector<uint8_t> git_stage_with(const Bytes& list) {
  Bytes m;
  m.h("81").s("workspace_request").h("85");
  m.s("operation").h("82").s("op").s("git_stage").s("args").h("81").s("paths");
  m.b.insert(m.b.end(), list.b.begin(), list.b.end());
  m.s("request_id").s("r").s("project_id").s("p").s("deadline_unix_ms").h("05").s("idempotency_key").h("c0");
  return m.b;
}

// A hello_v2 whose protocol_versions and capabilities lists are given.
std::vector<uint8_t> hello_with(const Bytes& versions, const Bytes& capabilities) {
  Bytes m;
  m.h("81").s("hello_v2").h("82").s("protocol_versions");
  m.b.insert(m.b.end(), versions.b.begin(), versions.b.end());
  m.s("capabilities");
  m.b.insert(m.b.end(), capabilities.b.begin(), capabilities.b.end());
  return m.b;
}

// A TerminalRow map whose cells are `cells`.
std::vector<uint8_t> row_with(const Bytes& cells) {
  Bytes m;
  m.h("83").s("line_id").h("00").s("wrapped").h("c2").s("cells");
  m.b.insert(m.b.end(), cells.b.begin(), cells.b.end());
  return m.b;
}

// A TerminalPatchV2 map whose ops list is `ops`.
std::vector<uint8_t> patch_with(const Bytes& ops) {
  Bytes m;
  m.h("86").s("terminal_run_id").s("t").s("base_snapshot_id").h("01").s("from_state_seq").h("01");
  m.s("to_state_seq").h("02").s("attrs").h("90").s("ops");
  m.b.insert(m.b.end(), ops.b.begin(), ops.b.end());
  return m.b;
}

// An ops list of `n` bells, each as its bare name (5 bytes on the wire).
Bytes bells(uint64_t n) {
  Bytes ops = Bytes().h("dd");
  for (int shift = 24; shift >= 0; shift -= 8) ops.b.push_back(static_cast<uint8_t>(n >> shift));
  return ops.times(n, "a4 62 65 6c 6c");
}

// A git history item up to its last field, `decorations`, whose list the caller writes.
Bytes history_item_before_decorations() {
  return Bytes()
      .h("87")
      .s("oid")
      .s("a")
      .s("short_oid")
      .s("a")
      .s("subject")
      .s("s")
      .s("author")
      .s("x")
      .s("authored_at_unix_ms")
      .h("00")
      .s("parent_oids")
      .h("90")
      .s("decorations");
}

constexpr const char* kOk = "<ok>";
constexpr const char* kEof = "IO error while reading marker: failed to fill whole buffer";

// "<ok>" or the decode error's text.
template <class T>
std::string decode_text(const std::vector<uint8_t>& bytes) {
  auto r = decode<T>(bytes);
  return r ? kOk : r.error().text();
}

// "<ok>", "refused: {text}" for a workspace request decoded as a refusal, or the error's text.
std::string plain_msg_text(const std::vector<uint8_t>& bytes) {
  auto r = decode_plain_msg(bytes);
  if (!r) return r.error().text();
  if (auto* w = std::get_if<WorkspaceRequestEnvelope>(&*r); w && w->refusal) return "refused: " + *w->refusal;
  return kOk;
}

std::string over_cap(uint64_t n, uint64_t max) {
  return "invalid length " + std::to_string(n) + ", expected a sequence of at most " + std::to_string(max) +
         " elements";
}

TEST(DecodeLimits, EveryListIsHeldToItsCapAtItsHeader) {
  struct Case {
    const char* name;
    std::function<std::string()> decode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"git_stage paths at the cap",
       [] { return plain_msg_text(git_stage_with(Bytes().h("dd 00 01 00 00").times(65536, 0xa0))); }, kOk},
      {"git_stage paths one over the cap",
       [] { return plain_msg_text(git_stage_with(Bytes().h("dd 00 01 00 01").times(65537, 0xa0))); },
       "refused: " + over_cap(65537, kMaxRequestPaths)},
      // A header that claims more items than bytes follow fails where the input ends, having
      // read only what is there, and is held to the cap all the same.
      {"git_stage paths claiming 2^32-1 with two following",
       [] { return plain_msg_text(git_stage_with(Bytes().h("dd ff ff ff ff a0 a0"))); },
       "invalid type: integer `5`, expected a string"},  // the fields after it read as paths
      {"hello versions at the cap",
       [] { return plain_msg_text(hello_with(Bytes().h("dc 01 00").times(256, 0x02), Bytes().h("90"))); }, kOk},
      {"hello versions one over the cap",
       [] { return plain_msg_text(hello_with(Bytes().h("dc 01 01").times(257, 0x02), Bytes().h("90"))); },
       over_cap(257, kMaxProtocolVersions)},
      {"hello versions claiming 2^32-1 with one following",
       [] { return plain_msg_text(hello_with(Bytes().h("dd ff ff ff ff 02"), Bytes().h("90"))); },
       "wrong msgpack marker FixStr(12)"},  // the next key read as a version
      {"hello versions claiming 2^32-1 with more than the cap following",
       [] { return plain_msg_text(hello_with(Bytes().h("dd ff ff ff ff").times(257, 0x02), Bytes().h("90"))); },
       over_cap(4294967295, kMaxProtocolVersions)},
      {"hello capabilities at the cap",
       [] { return plain_msg_text(hello_with(Bytes().h("91 02"), Bytes().h("dc 01 00").times(256, 0xa0))); }, kOk},
      {"hello capabilities one over the cap",
       [] { return plain_msg_text(hello_with(Bytes().h("91 02"), Bytes().h("dc 01 01").times(257, 0xa0))); },
       over_cap(257, kMaxCapabilities)},
      {"row runs claiming 2^32-1", [] { return decode_text<TerminalRow>(row_with(Bytes().h("dd ff ff ff ff"))); },
       kEof},
      {"row runs one over the cap",
       [] { return decode_text<TerminalRow>(row_with(Bytes().h("dd 00 01 00 00").times(65536, 0x80))); },
       over_cap(65536, kMaxRowCells)},
      {"run cells claiming 2^32-1",
       [] {
         return decode_text<TerminalRow>(
             row_with(Bytes().h("91 82").s("attr_id").h("00").s("cells").h("dd ff ff ff ff")));
       },
       kEof},
      {"run cells at the cap",
       [] {
         Bytes cells = Bytes().h("91 82").s("attr_id").h("00").s("cells").h("dc ff ff");
         for (int i = 0; i < 65535; ++i) cells.h("82").s("text").s("x").s("width").h("01");
         return decode_text<TerminalRow>(row_with(cells));
       },
       kOk},
      {"palette colours claiming 2^32-1",
       [] {
         return decode_text<PaletteState>(Bytes()
                                              .h("84")
                                              .s("default_fg")
                                              .s("default")
                                              .s("default_bg")
                                              .s("default")
                                              .s("cursor")
                                              .s("default")
                                              .s("ansi")
                                              .h("dd ff ff ff ff")
                                              .times(4097, "a7 64 65 66 61 75 6c 74")
                                              .b);
       },
       over_cap(4294967295, kMaxPaletteColors)},
      {"patch operations claiming 2^32-1",
       [] {
         return decode_text<TerminalPatchV2>(Bytes()
                                                 .h("86")
                                                 .s("terminal_run_id")
                                                 .s("t")
                                                 .s("base_snapshot_id")
                                                 .h("01")
                                                 .s("from_state_seq")
                                                 .h("01")
                                                 .s("to_state_seq")
                                                 .h("02")
                                                 .s("attrs")
                                                 .h("90")
                                                 .s("ops")
                                                 .h("dd ff ff ff ff")
                                                 .s("bell")
                                                 .b);
       },
       kEof},
      // The cap is what the decoded-size budget holds: a patch at it decodes, and one past it
      // is refused for its count, not for its size.
      {"patch operations at the cap", [] { return decode_text<TerminalPatchV2>(patch_with(bells(kMaxPatchOps))); },
       kOk},
      {"patch operations one over the cap",
       [] { return decode_text<TerminalPatchV2>(patch_with(bells(kMaxPatchOps + 1))); },
       over_cap(kMaxPatchOps + 1, kMaxPatchOps)},
      {"200000 patch operations", [] { return decode_text<TerminalPatchV2>(patch_with(bells(200000))); },
       over_cap(200000, kMaxPatchOps)},
      {"input bytes as an array claiming 2^32-1",
       [] {
         return decode_text<InputEventV2>(Bytes().h("82").s("input_seq").h("01").s("bytes").h("dd ff ff ff ff 61").b);
       },
       kEof},
      {"a default-capped list claiming 2^32-1",
       [] { return decode_text<GitHistoryItem>(history_item_before_decorations().h("dd ff ff ff ff a0").b); }, kEof},
      {"a default-capped list one over its cap",
       [] {
         return decode_text<GitHistoryItem>(
             history_item_before_decorations().h("dd 00 10 00 01").times(kMaxListItems + 1, 0xa0).b);
       },
       over_cap(kMaxListItems + 1, kMaxListItems)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(), c.want) << c.name;
}

TEST(DecodeLimits, ARefusedRequestKeepsItsEnvelope) {
  auto r = decode_plain_msg(git_stage_with(Bytes().h("dd 00 01 00 01").times(65537, 0xa0)));
  ASSERT_TRUE(r) << r.error().text();
  const auto& w = std::get<WorkspaceRequestEnvelope>(*r);
  EXPECT_EQ(w.request_id, "r");
  EXPECT_EQ(w.project_id, "p");
  EXPECT_EQ(w.deadline_unix_ms, 5u);
  EXPECT_EQ(w.operation, WorkspaceRequest(req::GitStage{}));
  EXPECT_EQ(w.refusal, over_cap(65537, kMaxRequestPaths));
}

// The budget counts a list's items at its header and text by its length: a message that fits it
// exactly decodes, one byte less of budget refuses it. Both strings are longer than any
// in-object text.
TEST(DecodeLimits, AMessageIsHeldToItsDecodedSize) {
  const std::string path(100, 'a');
  std::vector<uint8_t> op = hex("82 a2 6f 70 a9 67 69 74 5f 73 74 61 67 65 a4 61 72 67 73 81 a5 70 61 74 68 73 92");
  for (int i = 0; i < 2; ++i) {
    op.push_back(0xd9);
    op.push_back(100);
    op.insert(op.end(), path.begin(), path.end());
  }
  const uint64_t cost = 2 * sizeof(std::string) + 2 * path.size();
  auto read_with = [&](uint64_t budget) -> std::string {
    try {
      Reader r(op, Reader::kDepthBudget, budget);
      auto v = read<WorkspaceRequest>(r);
      return std::get<req::GitStage>(v).paths == std::vector<std::string>{path, path} ? kOk : "<wrong paths>";
    } catch (const OverLimitError& e) {
      return "over: " + e.text();
    }
  };
  EXPECT_EQ(read_with(cost), kOk);
  EXPECT_EQ(read_with(cost - 1), "over: decoded message exceeds " + std::to_string(cost - 1) + " bytes");
}

}  // namespace decode_limits_test
