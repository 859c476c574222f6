/*
 * Pins the wire format of the inner messages, from the handshake and session resumption to
 * transcripts, input, terminal streams and status reports. Messages are compared with literal
 * bytes in both directions, and tables of input are decoded to check either the resulting message
 * or the exact error text. Two helpers run those tables, while lambdas in the tests wrap a varying
 * body in the fixed bytes around it. Much of the coverage concerns leniency: which fields have
 * defaults, which forms a value may take, and where the tolerance ends. One test covers the
 * builders that repair text before it is put into a message.
 */
#include <gtest/gtest.h>

#include <span>
#include <utility>

#include "protocol/codec.hpp"
#include "protocol/plain_msg.hpp"
#include "wire_test_util.hpp"

namespace qv::proto {
namespace plain_msg_test {

using testing::cat;
using testing::error_text;
using testing::hx;
using testing::ms;

std::vector<uint8_t> enc(const PlainMsg& m) { return testing::ok_bytes(encode_plain_msg(m)); }
std::string dec_err(const std::vector<uint8_t>& b) { return error_text(decode_plain_msg(b)); }

// A decode that must fail with exactly this text.
struct ErrorCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string error;
};
// EXPECT lets the remaining rows run after a mismatch, so one run reports each text that changed,
// identified by its row name.
void expect_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(dec_err(c.bytes), c.error) << c.name;
}

// Encodings that must decode to these messages.
void expect_decodes(std::span<const std::pair<std::vector<uint8_t>, PlainMsg>> oks) {
  // A failed ASSERT here returns from this helper only. The rows after it are skipped, but the
  // calling test goes on to its next statements, such as its error table.
  for (const auto& [bytes, want] : oks) {
    auto r = decode_plain_msg(bytes);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(*r, want);
  }
}

TEST(PlainMsgEncode, LiteralBytes) {
  // Columns of 65535 take the three-byte form cd ff ff and 24 rows take one byte, so the row
  // covers both ends of a 16-bit field.
  ResizeEventV2 resize{9, 65535, 24, "legacy", 0};
  struct Case {
    const char* name;
    PlainMsg msg;
    std::vector<uint8_t> bytes;
  };
  // Optional fields that are absent are still written, as nil: a process exit without a code keeps
  // the key `code`, and a default resume lists five keys. Empty lists and empty byte strings both
  // appear as 90, and non-empty bytes use a bin header, as in c4 02 68 69. Integers take their
  // shortest form, so the exit codes -1, 200 and -200 need one, two and three bytes. The stream id
  // "legacy" is spelled out although the decoder would supply it.
  const Case cases[] = {
      {"heartbeat", Heartbeat{}, hx("a9 68 65 61 72 74 62 65 61 74")},
      {"process_exit without code", ProcessExit{}, cat({hx("81"), ms("process_exit"), hx("81"), ms("code"), hx("c0")})},
      {"process_exit -1", ProcessExit{-1}, cat({hx("81"), ms("process_exit"), hx("81"), ms("code"), hx("ff")})},
      {"process_exit 200", ProcessExit{200}, cat({hx("81"), ms("process_exit"), hx("81"), ms("code"), hx("cc c8")})},
      {"process_exit -200", ProcessExit{-200},
       cat({hx("81"), ms("process_exit"), hx("81"), ms("code"), hx("d1 ff 38")})},
      {"resume of an empty app", ResumeV2{},
       cat({hx("81"), ms("resume_v2"), hx("85"), ms("terminal_run_id"), hx("c0"), ms("last_applied_state_seq"),
            hx("00"), ms("last_snapshot_id"), hx("c0"), ms("input_stream_id"), ms("legacy"), ms("last_input_ack"),
            hx("00")})},
      {"resume accepted", ResumeAcceptedV2{ResumeAcceptMode::ReplayingPatches, 42},
       cat({hx("81"), ms("resume_accepted_v2"), hx("82"), ms("mode"), ms("replaying_patches"), ms("target_state_seq"),
            hx("2a")})},
      {"render ack", RenderAckV2{"r", 1, ~0ULL},
       cat({hx("81"), ms("render_ack_v2"), hx("83"), ms("terminal_run_id"), ms("r"), ms("snapshot_id"), hx("01"),
            ms("applied_state_seq"), hx("cf ff ff ff ff ff ff ff ff")})},
      {"request snapshot", RequestSnapshotV2{std::nullopt, SnapshotRequestReason::Reconnect, 0, 0},
       cat({hx("81"), ms("request_snapshot_v2"), hx("84"), ms("terminal_run_id"), hx("c0"), ms("reason"),
            ms("reconnect"), ms("cols"), hx("00"), ms("rows"), hx("00")})},
      {"hello", HelloV2{{2, 300}, {ProtocolCapability::TerminalState, ProtocolCapability::TerminalStreams}},
       cat({hx("81"), ms("hello_v2"), hx("82"), ms("protocol_versions"), hx("92 02 cd 01 2c"), ms("capabilities"),
            hx("92"), ms("terminal_state"), ms("terminal_streams")})},
      {"hello ack", HelloAckV2{65535, {}},
       cat({hx("81"), ms("hello_ack_v2"), hx("82"), ms("selected_protocol_version"), hx("cd ff ff"), ms("capabilities"),
            hx("90")})},
      {"protocol reject", ProtocolRejectV2{"old", {}},
       cat({hx("81"), ms("protocol_reject_v2"), hx("82"), ms("reason"), ms("old"), ms("supported_versions"),
            hx("90")})},
      {"request transcript", RequestTranscriptV2{"r", std::nullopt, 4294967295u},
       cat({hx("81"), ms("request_transcript_v2"), hx("83"), ms("terminal_run_id"), ms("r"), ms("before_entry_id"),
            hx("c0"), ms("max_entries"), hx("ce ff ff ff ff")})},
      {"empty transcript chunk", TranscriptChunkV2{"r", 0, {}, {}, true},
       cat({hx("81"), ms("transcript_chunk_v2"), hx("85"), ms("terminal_run_id"), ms("r"), ms("before_entry_id"),
            hx("00"), ms("entries"), hx("90"), ms("attrs"), hx("90"), ms("has_more"), hx("c3")})},
      {"input event with no bytes", InputEventV2{"s", ~0ULL, {}},
       cat({hx("81"), ms("input_event_v2"), hx("83"), ms("input_stream_id"), ms("s"), ms("input_seq"),
            hx("cf ff ff ff ff ff ff ff ff"), ms("bytes"), hx("90")})},
      {"input ack", InputAckV2{"legacy", 3},
       cat({hx("81"), ms("input_ack_v2"), hx("82"), ms("input_stream_id"), ms("legacy"),
            ms("highest_contiguous_input_seq"), hx("03")})},
      {"resize", resize,
       cat({hx("81"), ms("resize_event_v2"), hx("85"), ms("resize_seq"), hx("09"), ms("cols"), hx("cd ff ff"),
            ms("rows"), hx("18"), ms("input_stream_id"), ms("legacy"), ms("last_input_ack"), hx("00")})},
      {"resize ack", ResizeAckV2{9}, cat({hx("81"), ms("resize_ack_v2"), hx("81"), ms("resize_seq"), hx("09")})},
      {"stream exit 0", TerminalStreamV2{"workspace_shell", TerminalStreamExit{0}},
       cat({hx("81"), ms("terminal_stream_v2"), hx("82"), ms("stream_id"), ms("workspace_shell"), ms("message"),
            hx("81"), ms("exit"), hx("81"), ms("code"), hx("00")})},
      {"stream input", TerminalStreamV2{"s", TerminalStreamInput{"i", 1, {0x68, 0x69}}},
       cat({hx("81"), ms("terminal_stream_v2"), hx("82"), ms("stream_id"), ms("s"), ms("message"), hx("81"),
            ms("input"), hx("83"), ms("input_stream_id"), ms("i"), ms("input_seq"), hx("01"), ms("bytes"),
            hx("c4 02 68 69")})},
      {"stream resize ack", TerminalStreamV2{"s", ResizeAckV2{2}},
       cat({hx("81"), ms("terminal_stream_v2"), hx("82"), ms("stream_id"), ms("s"), ms("message"), hx("81"),
            ms("resize_ack"), hx("81"), ms("resize_seq"), hx("02")})},
      {"cli status", CliStatus{200, 0, 0, 0, "", 0},
       cat({hx("81"), ms("cli_status"), hx("86"), ms("cpu_percent_x10"), hx("cc c8"), ms("memory_bytes"), hx("00"),
            ms("rx_bytes_per_sec"), hx("00"), ms("tx_bytes_per_sec"), hx("00"), ms("process_name"), hx("a0"),
            ms("collected_at_unix_ms"), hx("00")})},
      {"cli metadata", CliMetadata{"x", std::nullopt},
       cat({hx("81"), ms("cli_metadata"), hx("82"), ms("project_path"), ms("x"), ms("project_id"), hx("c0")})},
  };
  for (const auto& c : cases) {
    // Comparing hex text instead of vectors makes a mismatch readable in the test output.
    EXPECT_EQ(testing::to_hex(enc(c.msg)), testing::to_hex(c.bytes)) << c.name;
    // Decoding starts from the literal bytes and not from the encoder's output, so a mistake
    // shared by encoder and decoder cannot cancel out.
    auto back = decode_plain_msg(c.bytes);
    ASSERT_TRUE(back.ok()) << c.name << ": " << error_text(back);
    EXPECT_EQ(*back, c.msg) << c.name;
  }
  // The totals can be checked by hand. For ProcessExit it is 1 for the map, 13 for the kind name,
  // 1 for the inner map, 5 for `code` and 1 for nil, which makes 21. The stream exit has two
  // nested one-entry maps and comes to 68.
  const std::pair<PlainMsg, size_t> sizes[] = {{Heartbeat{}, 10},
                                               {ProcessExit{}, 21},
                                               {ResumeV2{}, 99 + 11},
                                               {TerminalStreamV2{"workspace_shell", TerminalStreamExit{0}}, 68},
                                               {CliStatus{200, 0, 0, 0, "", 0}, 117},
                                               {CliMetadata{"x", std::nullopt}, 42}};
  for (const auto& [m, size] : sizes) EXPECT_EQ(enc(m).size(), size) << kind_name(m);
}

TEST(PlainMsgEncode, AppendsIntoExistingBuffer) {
  // The buffer starts with one byte that must survive, which shows that the encoder appends and
  // does not clear or overwrite what is already there.
  std::vector<uint8_t> out = {0x01};
  ASSERT_TRUE(encode_plain_msg_into(out, Heartbeat{}).ok());
  EXPECT_EQ(out, cat({hx("01"), hx("a9 68 65 61 72 74 62 65 61 74")}));
  // The same into a buffer that grows without zeroing, for a message with bulk rows.
  TerminalSnapshotV2 snap;
  // The row's text travels as bulk cell data, the kind of content for which the two buffer types
  // could take different paths. The plain vector encoding made next serves as the reference.
  snap.scrollback_window.push_back(TerminalRow{7, false, RowCells::ascii("hello")});
  auto whole = encode_plain_msg(PlainMsg{snap});
  ASSERT_TRUE(whole.ok());
  qv::ByteBuffer grown = {0x01};
  ASSERT_TRUE(encode_plain_msg_into(grown, PlainMsg{snap}).ok());
  // The buffer is copied into a vector because cat returns one. The expected value is the old
  // first byte followed by the complete encoding.
  EXPECT_EQ(std::vector<uint8_t>(grown.begin(), grown.end()), cat({hx("01"), *whole}));
  // The number of names has to agree with the exclusive bound in the error for index 23. A new
  // kind changes both, together with the list of names in the error texts.
  EXPECT_EQ(plain_msg_kind_names().size(), 23u);
  EXPECT_EQ(kind_name(PlainMsg{WorkspaceEventEnvelope{}}), "workspace_event");
}

TEST(PlainMsgDecode, KindIdentifierForms) {
  // The same message in five spellings: a bare name, a one-entry map with nil, the index 0x11
  // (17), the name as bin, and a bare name followed by three bytes that are not read. A kind
  // without fields may stand alone; kinds with a payload may not.
  const char* heartbeats[] = {"a9 68 65 61 72 74 62 65 61 74", "81 a9 68 65 61 72 74 62 65 61 74 c0", "11",
                              "c4 09 68 65 61 72 74 62 65 61 74", "a9 68 65 61 72 74 62 65 61 74 00 01 02"};
  for (const char* h : heartbeats) {
    auto r = decode_plain_msg(hx(h));
    ASSERT_TRUE(r.ok()) << h << ": " << error_text(r);
    EXPECT_EQ(*r, PlainMsg(Heartbeat{})) << h;
  }
  // {7: patch} is the same as {"terminal_patch_v2": patch}.
  TerminalPatchV2 patch;
  patch.terminal_run_id = "ab12";
  auto by_name = enc(patch);
  // The name is replaced in place: after the map header come 18 bytes, one string marker and the
  // 17 letters of terminal_patch_v2, and the single index byte 07 takes their position. The
  // payload after it stays untouched, so an equal result shows that only the identifier differs.
  auto by_index = by_name;
  by_index.erase(by_index.begin() + 1, by_index.begin() + 1 + 18);
  by_index.insert(by_index.begin() + 1, 0x07);
  auto r = decode_plain_msg(by_index);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(*r, PlainMsg(patch));

  // A missing code and a nil code both mean no code. The fourth row has an unknown key before the
  // real one and carries the lowest 32-bit value, d2 80 00 00 00. It is written as -2147483647 - 1
  // because the literal 2147483648 does not fit an int.
  const std::pair<std::vector<uint8_t>, ProcessExit> exits[] = {
      {cat({hx("81"), ms("process_exit"), hx("80")}), ProcessExit{}},
      {cat({hx("81"), ms("process_exit"), hx("81"), ms("code"), hx("c0")}), ProcessExit{}},
      {cat({hx("81"), ms("process_exit"), hx("91 07")}), ProcessExit{7}},
      {cat({hx("81"), ms("process_exit"), hx("82"), ms("x"), hx("c3"), ms("code"), hx("d2 80 00 00 00")}),
       ProcessExit{-2147483647 - 1}},
  };
  for (const auto& [bytes, want] : exits) {
    auto e = decode_plain_msg(bytes);
    ASSERT_TRUE(e.ok()) << error_text(e);
    EXPECT_EQ(*e, PlainMsg(want));
  }
}

TEST(PlainMsgDecode, ErrorTexts) {
  // The names stand in index order, from 0 for `hello_v2` to 22 for `workspace_event`, so moving
  // one changes both this text and the meaning of index identifiers on the wire.
  const std::string all_kinds =
      "one of `hello_v2`, `hello_ack_v2`, `protocol_reject_v2`, `resume_v2`, `resume_accepted_v2`, `process_exit`, "
      "`terminal_snapshot_v2`, `terminal_patch_v2`, `render_ack_v2`, `request_snapshot_v2`, `request_transcript_v2`, "
      "`transcript_chunk_v2`, `input_event_v2`, `input_ack_v2`, `resize_event_v2`, `resize_ack_v2`, "
      "`terminal_stream_v2`, `heartbeat`, `cli_status`, `cli_metadata`, `workspace_request`, `workspace_response`, "
      "`workspace_event`";
  // The name is judged before its value: after the unknown `nope` comes c1, which would raise its
  // own error if it were read. A bin name with a bad byte is repaired for the message, while the
  // same byte in a string name fails as invalid UTF-8. Index 5 is valid in general but not in the
  // signed form d0 05. Process exit takes one element as an array, yet the same value in a bin is
  // refused, because a raw byte cannot fill an optional field.
  const ErrorCase cases[] = {
      {"empty", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"heartbeat with 0", cat({hx("81"), ms("heartbeat"), hx("00")}), "wrong msgpack marker FixPos(0)"},
      {"heartbeat key without value", cat({hx("81"), ms("heartbeat")}),
       "IO error while reading marker: failed to fill whole buffer"},
      {"index 23", hx("81 17 c0"), "invalid value: integer `23`, expected variant index 0 <= i < 23"},
      {"unknown name, value never read", cat({hx("81"), ms("nope"), hx("c1")}),
       "unknown variant `nope`, expected " + all_kinds},
      {"unknown bin name", hx("81 c4 02 ff 61 c0"),
       "unknown variant `\xef\xbf\xbd"
       "a`, expected " +
           all_kinds},
      {"invalid UTF-8 name", hx("81 a2 ff 61 c0"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"two entries", cat({hx("82"), ms("heartbeat"), hx("c0"), ms("heartbeat"), hx("c0")}),
       "array had incorrect length, expected 2"},
      {"bare process_exit", ms("process_exit"), "invalid type: unit variant, expected struct variant"},
      {"bare hello", ms("hello_v2"), "invalid type: unit variant, expected newtype variant"},
      {"signed-form index", hx("d0 05"), "invalid type: integer `5`, expected variant identifier"},
      {"array", hx("91 11"), "invalid type: sequence, expected variant identifier"},
      {"code twice", cat({hx("81"), ms("process_exit"), hx("82"), ms("code"), hx("c0"), ms("code"), hx("01")}),
       "duplicate field `code`"},
      {"exit empty array", cat({hx("81"), ms("process_exit"), hx("90")}),
       "invalid length 0, expected struct variant PlainMsg::ProcessExit with 1 element"},
      {"exit empty bin", cat({hx("81"), ms("process_exit"), hx("c4 00")}),
       "invalid length 0, expected struct variant PlainMsg::ProcessExit with 1 element"},
      {"exit bin", cat({hx("81"), ms("process_exit"), hx("c4 01 07")}), "invalid type: integer `7`, expected option"},
      {"exit array of two", cat({hx("81"), ms("process_exit"), hx("92 01 02")}),
       "array had incorrect length, expected 1"},
      {"exit code 2^31", cat({hx("81"), ms("process_exit"), hx("91 ce 80 00 00 00")}),
       "invalid value: integer `2147483648`, expected i32"},
      {"truncated payload", cat({hx("81"), ms("resize_ack_v2"), hx("81"), ms("resize_seq"), hx("cd 01")}),
       "IO error while reading data: failed to fill whole buffer"},
      {"workspace request without its fields", cat({hx("81"), ms("workspace_request"), hx("80")}),
       "missing field `request_id`"},
  };
  expect_errors(cases);
}

TEST(PlainMsgDecode, NestingBudget) {
  // An unknown key of a resize ack holding nested arrays: 1023 containers open at once decode
  // (the record's own map counts), 1024 fail.
  auto with_depth = [](size_t arrays) {
    // The nested arrays are the value of the unknown key `x`, so they are skipped and not decoded.
    // The nil closes the innermost one, and the real field `resize_seq` comes last, so success
    // also shows that reading resumes at the right byte after the skip.
    auto b = cat({hx("81"), ms("resize_ack_v2"), hx("82"), ms("x")});
    b.insert(b.end(), arrays, 0x91);
    b.push_back(0xc0);
    auto tail = cat({ms("resize_seq"), hx("01")});
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // 1022 arrays and the record's map make 1023 open containers. The one-entry map that names the
  // kind is not counted, otherwise this case would already fail.
  EXPECT_TRUE(decode_plain_msg(with_depth(1022)).ok()) << dec_err(with_depth(1022));
  EXPECT_EQ(dec_err(with_depth(1023)), "depth limit exceeded");
}

TEST(HandshakeRecords, CapabilityListTolerance) {
  using C = ProtocolCapability;
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    std::vector<C> want;
  };
  // An element survives if it is a known name, or a one-entry map from a name or index to nil;
  // other well-formed elements are dropped without an error. Bare integers go, and so do the
  // entries of a bin list. An index may be a plain small integer, cc or cf, but the 16-bit form cd
  // is dropped. In the name maps row the entry with value true disappears and the string and bin
  // spellings remain, giving two. Order and duplicates are kept.
  const Case cases[] = {
      {"unknown name dropped",
       cat({hx("93"), ms("terminal_state"), ms("nope"), ms("compression")}),
       {C::TerminalState, C::Compression}},
      {"bare integers dropped, indexed maps kept",
       hx("94 00 06 81 00 c0 81 06 c0"),
       {C::TerminalState, C::Compression}},
      {"index 10, uint16 index and non-nil value dropped", hx("93 81 0a c0 81 cd 00 01 c0 81 00 c3"), {}},
      {"uint8 and uint64 indices kept",
       hx("92 81 cc 01 c0 81 cf 00 00 00 00 00 00 00 02 c0"),
       {C::SnapshotRecovery, C::ExactlyOnceInput}},
      {"name maps",
       cat({hx("93 81"), ms("compression"), hx("c0 81"), ms("compression"), hx("c3 81 c4 0b"),
            std::vector<uint8_t>{'c', 'o', 'm', 'p', 'r', 'e', 's', 's', 'i', 'o', 'n'}, hx("c0")}),
       {C::Compression, C::Compression}},
      {"odd elements dropped",
       cat({hx("98 c0 c3 cb 00 00 00 00 00 00 00 00 91 91 00 80 82 00 c0 01 c0 a2 ff fe c4 01 00")}),
       {}},
      {"duplicates kept",
       cat({hx("92"), ms("terminal_state"), ms("terminal_state")}),
       {C::TerminalState, C::TerminalState}},
      {"bin list", hx("c4 02 00 06"), {}},
      {"empty", hx("90"), {}},
  };
  for (const auto& c : cases) {
    // The version list stays empty in these rows, so the outcome depends on the capability list
    // alone.
    auto bytes =
        cat({hx("81"), ms("hello_v2"), hx("82"), ms("protocol_versions"), hx("90"), ms("capabilities"), c.list});
    auto r = decode_plain_msg(bytes);
    ASSERT_TRUE(r.ok()) << c.name << ": " << error_text(r);
    // Dropped elements leave no placeholder behind: three elements with one unknown name give a
    // vector of two.
    EXPECT_EQ(std::get<HelloV2>(*r).capabilities, c.want) << c.name;
  }
  auto hello = [](std::vector<uint8_t> body) { return cat({hx("81"), ms("hello_v2"), body}); };
  // Tolerance ends where the bytes stop being valid MessagePack. The string a5 61 promises five
  // bytes and has one, so the reader cannot tell where the next element begins and the whole
  // message fails.
  EXPECT_EQ(dec_err(hello(cat({hx("82"), ms("protocol_versions"), hx("90"), ms("capabilities"), hx("92"),
                               ms("compression"), hx("a5 61")}))),
            "IO error while reading data: unexpected end of file");
  EXPECT_EQ(dec_err(hello(cat({hx("82"), ms("protocol_versions"), hx("90"), ms("capabilities"), hx("91 c1")}))),
            "wrong msgpack marker Reserved");
  EXPECT_EQ(dec_err(hello(cat({hx("81"), ms("protocol_versions"), hx("90")}))), "missing field `capabilities`");
  // Protocol versions get no such tolerance: one value out of range or of the wrong type rejects
  // the message, where an odd capability would be dropped.
  EXPECT_EQ(
      dec_err(hello(cat({hx("82"), ms("protocol_versions"), hx("91 ce 00 01 11 70"), ms("capabilities"), hx("90")}))),
      "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(dec_err(hello(cat({hx("82"), ms("protocol_versions"), hx("91"), ms("x"), ms("capabilities"), hx("90")}))),
            "wrong msgpack marker FixStr(1)");
  EXPECT_EQ(dec_err(hello(cat({hx("82"), ms("protocol_versions"), hx("90"), ms("capabilities"), hx("80")}))),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(dec_err(hello(hx("93 90 90 90"))), "array had incorrect length, expected 2");
  EXPECT_EQ(dec_err(cat({hx("81"), ms("hello_ack_v2"), hx("91 01")})),
            "invalid length 1, expected struct HelloAckV2 with 2 elements");
  // A bin is accepted as a list of small integers, so c4 02 01 02 gives versions 1 and 2. For
  // capabilities the same form gives an empty list, since bare integers do not count there.
  auto versions = decode_plain_msg(cat({hx("81"), ms("protocol_reject_v2"), hx("92"), ms("r"), hx("c4 02 01 02")}));
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(std::get<ProtocolRejectV2>(*versions).supported_versions, (std::vector<uint16_t>{1, 2}));
}

TEST(ResumeRecords, DefaultsFormsAndErrors) {
  auto resume = [](std::vector<uint8_t> body) { return cat({hx("81"), ms("resume_v2"), body}); };
  // Only these two counters are required. They are given in the reverse of their encoded order,
  // and the other three fields take their defaults.
  auto minimal =
      decode_plain_msg(resume(cat({hx("82"), ms("last_input_ack"), hx("00"), ms("last_applied_state_seq"), hx("00")})));
  ASSERT_TRUE(minimal.ok()) << error_text(minimal);
  EXPECT_EQ(*minimal, PlainMsg(ResumeV2{}));
  // Encoding again gives the full 110 bytes, because defaults are written out: a short input does
  // not return to its original form.
  EXPECT_EQ(enc(*minimal).size(), 110u);

  // A default applies when the key is absent, not when its value is nil, so a nil
  // `input_stream_id` fails although leaving it out is fine. Missing fields are reported only when
  // required, which is why an empty snapshot request names `reason` and skips the optional run id,
  // while an empty render ack names its run id. The array form of a resume needs its fifth
  // element, as `last_input_ack` has no default. An enum given as a map must have nil as its
  // value.
  const ErrorCase cases[] = {
      {"input_stream_id nil",
       resume(cat({hx("83"), ms("last_applied_state_seq"), hx("00"), ms("input_stream_id"), hx("c0"),
                   ms("last_input_ack"), hx("00")})),
       "invalid type: unit value, expected a string"},
      {"no last_input_ack", resume(cat({hx("81"), ms("last_applied_state_seq"), hx("00")})),
       "missing field `last_input_ack`"},
      {"empty resume", resume(hx("80")), "missing field `last_applied_state_seq`"},
      {"resume of four", resume(hx("94 c0 00 c0 a1 61")), "invalid length 4, expected struct ResumeV2 with 5 elements"},
      {"resume as bin", resume(hx("c4 01 00")), "invalid type: integer `0`, expected option"},
      {"resume as empty bin", resume(hx("c4 00")), "invalid length 0, expected struct ResumeV2 with 5 elements"},
      {"render ack run id nil", cat({hx("81"), ms("render_ack_v2"), hx("93 c0 00 00")}),
       "invalid type: unit value, expected a string"},
      {"mode Up_to_date", cat({hx("81"), ms("resume_accepted_v2"), hx("92"), ms("Up_to_date"), hx("00")}),
       "unknown variant `Up_to_date`, expected one of `up_to_date`, `replaying_patches`, `sending_snapshot`"},
      {"mode as map with value", cat({hx("81"), ms("resume_accepted_v2"), hx("92 81 02 00 00")}),
       "wrong msgpack marker FixPos(0)"},
      {"mode as bin", cat({hx("81"), ms("resume_accepted_v2"), hx("c4 02 02 00")}),
       "invalid type: integer `2`, expected enum ResumeAcceptMode"},
      {"reason 5", cat({hx("81"), ms("request_snapshot_v2"), hx("94 c0 05 00 00")}),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"cols 65536", cat({hx("81"), ms("request_snapshot_v2"), hx("94 c0 04 ce 00 01 00 00 00")}),
       "invalid value: integer `65536`, expected u16"},
      {"empty snapshot request", cat({hx("81"), ms("request_snapshot_v2"), hx("80")}), "missing field `reason`"},
      {"empty render ack", cat({hx("81"), ms("render_ack_v2"), hx("80")}), "missing field `terminal_run_id`"},
  };
  expect_errors(cases);

  // The mode is accepted as a map from name to nil and as a plain index, and the reason as index
  // 4, the last of five. In the snapshot request `rows` comes before `cols`, showing that keys are
  // matched by name and not by position.
  const std::pair<std::vector<uint8_t>, PlainMsg> oks[] = {
      {cat({hx("81"), ms("resume_accepted_v2"), hx("92 81"), ms("sending_snapshot"), hx("c0 00")}),
       ResumeAcceptedV2{ResumeAcceptMode::SendingSnapshot, 0}},
      {cat({hx("81"), ms("resume_accepted_v2"), hx("92 02 cf ff ff ff ff ff ff ff ff")}),
       ResumeAcceptedV2{ResumeAcceptMode::SendingSnapshot, ~0ULL}},
      {cat({hx("81"), ms("request_snapshot_v2"), hx("84"), ms("terminal_run_id"), hx("c0"), ms("reason"), hx("04"),
            ms("rows"), hx("00"), ms("cols"), hx("00")}),
       RequestSnapshotV2{std::nullopt, SnapshotRequestReason::Reconnect, 0, 0}},
      {cat({hx("81"), ms("resume_v2"), hx("95"), ms("run"), hx("05 07"), ms("s"), hx("09")}),
       ResumeV2{"run", 5, 7, "s", 9}},
  };
  expect_decodes(oks);
}

TEST(TranscriptRecords, FormsFragmentsAndErrors) {
  TerminalTranscriptEntryV2 entry{3, "r", 4, TerminalTranscriptEntryKind::ScreenFrame, 80, {}, 5, std::nullopt};
  // The entry has no fragment, so its map has seven keys (87) and `frame_fragment` is left out
  // altogether. This differs from the chunk's own `before_entry_id`, which is written as nil when
  // absent.
  auto entry_bytes =
      cat({hx("87"), ms("entry_id"), hx("03"), ms("terminal_run_id"), ms("r"), ms("state_seq"), hx("04"), ms("kind"),
           ms("screen_frame"), ms("cols"), hx("50"), ms("rows"), hx("90"), ms("captured_at_unix_ms"), hx("05")});
  TranscriptChunkV2 chunk{"r", std::nullopt, {entry}, {CellAttr{}}, false};
  auto chunk_bytes = enc(chunk);
  auto prefix = cat({hx("81"), ms("transcript_chunk_v2"), hx("85"), ms("terminal_run_id"), ms("r"),
                     ms("before_entry_id"), hx("c0"), ms("entries"), hx("91")});
  // Guards the iterator arithmetic in the next statement: with a shorter encoding the end of the
  // range would lie beyond the vector.
  ASSERT_GE(chunk_bytes.size(), prefix.size() + entry_bytes.size());
  EXPECT_EQ(testing::to_hex(std::vector<uint8_t>(
                chunk_bytes.begin(), chunk_bytes.begin() + static_cast<long>(prefix.size() + entry_bytes.size()))),
            testing::to_hex(cat({prefix, entry_bytes})));

  auto with_fragment = entry;
  // The index is the highest one valid for the largest 32-bit count, since an index has to stay
  // below its count.
  with_fragment.frame_fragment = WireFragment{3, 4294967294u, 4294967295u};
  TranscriptChunkV2 chunk2{"r", 200, {with_fragment}, {}, true};
  auto back = decode_plain_msg(enc(chunk2));
  ASSERT_TRUE(back.ok()) << error_text(back);
  EXPECT_EQ(*back, PlainMsg(chunk2));

  // Builds the chunk as an array of five: run id, no earlier entry, a list of one entry, no
  // attributes and false. An error can then come only from the entry passed in.
  auto chunk_with_entry = [](std::vector<uint8_t> e) {
    return cat({hx("81"), ms("transcript_chunk_v2"), hx("95"), ms("r"), hx("c0 91"), e, hx("90 c2")});
  };
  // Holds eight positions, the last being the fragment under test. The kind is written as 81 02
  // c0, a map from index 2 to nil, which stands for ScreenFrame.
  auto entry_array = [](std::vector<uint8_t> fragment) {
    return cat({hx("98 03"), ms("r"), hx("04 81 02 c0 50 90 05"), fragment});
  };
  // The fragment may be missing, giving an entry of seven elements, or nil, and both mean none. In
  // the bin form 09 01 02 07 the first three bytes fill the three fields and the fourth is
  // ignored.
  const std::pair<std::vector<uint8_t>, std::optional<WireFragment>> fragments[] = {
      {cat({hx("97 03"), ms("r"), hx("04 02 50 90 05")}), std::nullopt},
      {entry_array(hx("c0")), std::nullopt},
      {entry_array(hx("93 09 00 02")), WireFragment{9, 0, 2}},
      {entry_array(hx("c4 04 09 01 02 07")), WireFragment{9, 1, 2}},
  };
  for (const auto& [e, want] : fragments) {
    auto r = decode_plain_msg(chunk_with_entry(e));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(std::get<TranscriptChunkV2>(*r).entries.at(0).frame_fragment, want);
  }
  // Fragment coordinates are checked once the fragment is complete: index 2 of 2 and index 0 of 0
  // are refused, but a fragment without its count is reported as a missing field. Entries may have
  // seven or eight elements, so six fails as too short, with its length in the text, and nine
  // fails as too long, with only the expected number.
  const ErrorCase cases[] = {
      {"index equals count", chunk_with_entry(entry_array(hx("93 09 02 02"))),
       "invalid transcript fragment coordinates"},
      {"count 0", chunk_with_entry(entry_array(hx("93 09 00 00"))), "invalid transcript fragment coordinates"},
      {"count missing",
       chunk_with_entry(entry_array(cat({hx("82"), ms("frame_id"), hx("00"), ms("fragment_index"), hx("05")}))),
       "missing field `fragment_count`"},
      {"entry of nine", chunk_with_entry(cat({hx("99 03"), ms("r"), hx("04 02 50 90 05 c0 c0")})),
       "array had incorrect length, expected 8"},
      {"entry of six", chunk_with_entry(cat({hx("96 03"), ms("r"), hx("04 02 50 90")})),
       "invalid length 6, expected struct TerminalTranscriptEntryV2 with 8 elements"},
      {"kind index 3", chunk_with_entry(cat({hx("97 03"), ms("r"), hx("04 03 50 90 05")})),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"kind with 1", chunk_with_entry(cat({hx("97 03"), ms("r"), hx("04 81"), ms("screen_frame"), hx("01 50 90 05")})),
       "wrong msgpack marker FixPos(1)"},
      {"kind unknown", chunk_with_entry(cat({hx("97 03"), ms("r"), hx("04"), ms("frame"), hx("50 90 05")})),
       "unknown variant `frame`, expected one of `normal_scrollback`, `alt_screen_frame`, `screen_frame`"},
      {"cols 65536", chunk_with_entry(cat({hx("97 03"), ms("r"), hx("04 02 ce 00 01 00 00 90 05")})),
       "invalid value: integer `65536`, expected u16"},
      {"max_entries 2^32",
       cat({hx("81"), ms("request_transcript_v2"), hx("93"), ms("r"), hx("c0 cf 00 00 00 01 00 00 00 00")}),
       "invalid value: integer `4294967296`, expected u32"},
      {"request of two", cat({hx("81"), ms("request_transcript_v2"), hx("92"), ms("r"), hx("c0")}),
       "invalid length 2, expected struct RequestTranscriptV2 with 3 elements"},
      {"chunk as bin", cat({hx("81"), ms("transcript_chunk_v2"), hx("c4 01 00")}),
       "invalid type: integer `0`, expected a string"},
      {"chunk of four", cat({hx("81"), ms("transcript_chunk_v2"), hx("94"), ms("r"), hx("c0 90 90")}),
       "invalid length 4, expected struct TranscriptChunkV2 with 5 elements"},
  };
  expect_errors(cases);
  // Leaving out `before_entry_id` means no position is given, and a `max_entries` of 0 is decoded
  // as it stands and not rejected.
  auto req = decode_plain_msg(cat(
      {hx("81"), ms("request_transcript_v2"), hx("82"), ms("max_entries"), hx("00"), ms("terminal_run_id"), ms("r")}));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(*req, PlainMsg(RequestTranscriptV2{"r", std::nullopt, 0}));
}

TEST(InputResizeRecords, DefaultsFormsAndErrors) {
  // Where the stream id is absent, "legacy" is filled in, and a missing `last_input_ack` in a
  // resize becomes 0. An array may stop after the last required element: four elements give a
  // resize its own stream id and leave the acknowledgement at 0. A bin works as a list of
  // integers, so 05 01 02 fills sequence, columns and rows, and the second byte of a resize ack is
  // ignored.
  const std::pair<std::vector<uint8_t>, PlainMsg> oks[] = {
      {cat({hx("81"), ms("input_event_v2"), hx("82"), ms("bytes"), hx("92 68 69"), ms("input_seq"), hx("01")}),
       InputEventV2{"legacy", 1, {0x68, 0x69}}},
      {cat({hx("81"), ms("input_event_v2"), hx("83"), ms("input_seq"), hx("00"), ms("bytes"), hx("c4 00"), ms("zz"),
            hx("c0")}),
       InputEventV2{"legacy", 0, {}}},
      {cat({hx("81"), ms("input_ack_v2"), hx("81"), ms("highest_contiguous_input_seq"), hx("02")}),
       InputAckV2{"legacy", 2}},
      {cat({hx("81"), ms("resize_event_v2"), hx("83"), ms("rows"), hx("02"), ms("cols"), hx("01"), ms("resize_seq"),
            hx("05")}),
       ResizeEventV2{5, 1, 2, "legacy", 0}},
      {cat({hx("81"), ms("resize_event_v2"), hx("94 05 01 02"), ms("s")}), ResizeEventV2{5, 1, 2, "s", 0}},
      {cat({hx("81"), ms("resize_event_v2"), hx("c4 03 05 01 02")}), ResizeEventV2{5, 1, 2, "legacy", 0}},
      {cat({hx("81"), ms("resize_ack_v2"), hx("c4 02 05 06")}), ResizeAckV2{5}},
  };
  expect_decodes(oks);
  // The reported length is the position of the first required element that is missing, not the
  // size of the input. An empty input event therefore says 1: position 0 is the stream id, which
  // has a default, and the sequence number at position 1 is the first real gap. A resize bin of
  // three bytes decodes, but a fourth byte falls on the stream id, which cannot be an integer.
  // Surplus elements fail in an array and are ignored in a bin.
  const ErrorCase cases[] = {
      {"input event empty array", cat({hx("81"), ms("input_event_v2"), hx("90")}),
       "invalid length 1, expected struct InputEventV2 with 3 elements"},
      {"input event of two", cat({hx("81"), ms("input_event_v2"), hx("92"), ms("s"), hx("01")}),
       "invalid length 2, expected struct InputEventV2 with 3 elements"},
      {"input event empty bin", cat({hx("81"), ms("input_event_v2"), hx("c4 00")}),
       "invalid length 1, expected struct InputEventV2 with 3 elements"},
      {"input ack of one", cat({hx("81"), ms("input_ack_v2"), hx("91"), ms("s")}),
       "invalid length 1, expected struct InputAckV2 with 2 elements"},
      {"byte 256", cat({hx("81"), ms("input_event_v2"), hx("93"), ms("s"), hx("01 91 cd 01 00")}),
       "invalid value: integer `256`, expected u8"},
      {"resize without cols",
       cat({hx("81"), ms("resize_event_v2"), hx("82"), ms("resize_seq"), hx("01"), ms("rows"), hx("01")}),
       "missing field `cols`"},
      {"resize of two", cat({hx("81"), ms("resize_event_v2"), hx("92 01 02")}),
       "invalid length 2, expected struct ResizeEventV2 with 5 elements"},
      {"resize bin of four", cat({hx("81"), ms("resize_event_v2"), hx("c4 04 05 01 02 03")}),
       "invalid type: integer `3`, expected a string"},
      {"resize of six", cat({hx("81"), ms("resize_event_v2"), hx("96 01 02 03"), ms("s"), hx("00 00")}),
       "array had incorrect length, expected 5"},
      {"resize ack empty", cat({hx("81"), ms("resize_ack_v2"), hx("90")}),
       "invalid length 0, expected struct ResizeAckV2 with 1 element"},
      {"resize ack empty bin", cat({hx("81"), ms("resize_ack_v2"), hx("c4 00")}),
       "invalid length 0, expected struct ResizeAckV2 with 1 element"},
      {"cols 65536", cat({hx("81"), ms("resize_event_v2"), hx("93 01 ce 00 01 00 00 01")}),
       "invalid value: integer `65536`, expected u16"},
  };
  expect_errors(cases);
}

TEST(TerminalStreams, FormsAndErrors) {
  // Puts a message into a stream record with the fixed id "s", so the rows below spell out only
  // the inner variant and its payload.
  auto stream = [](std::vector<uint8_t> message) {
    return cat({hx("81"), ms("terminal_stream_v2"), hx("82"), ms("stream_id"), ms("s"), ms("message"), message});
  };
  // Inside a stream the variants have their own short names and their own numbering: `input_ack`
  // without a suffix, and index 10 for exit. The payload records are the same as at top level and
  // keep their defaults, as the resize array of three shows. An exit may have no code, given as an
  // empty map or as nil.
  const std::pair<std::vector<uint8_t>, TerminalStreamMessageV2> oks[] = {
      {cat({hx("81"), ms("input_ack"), hx("81"), ms("highest_contiguous_input_seq"), hx("01")}),
       InputAckV2{"legacy", 1}},
      {cat({hx("81"), ms("resize"), hx("93 01 02 03")}), ResizeEventV2{1, 2, 3, "legacy", 0}},
      {cat({hx("81"), ms("resume"), hx("82"), ms("last_applied_state_seq"), hx("00"), ms("last_input_ack"), hx("00")}),
       ResumeV2{}},
      {cat({hx("81 0a 80")}), TerminalStreamExit{}},
      {cat({hx("81"), ms("exit"), hx("81"), ms("code"), hx("c0")}), TerminalStreamExit{}},
      {cat({hx("81"), ms("exit"), hx("91 ff")}), TerminalStreamExit{-1}},
      {cat({hx("81"), ms("input"), hx("84"), ms("bytes"), hx("90"), ms("x"), hx("00"), ms("input_seq"),
            hx("cf ff ff ff ff ff ff ff ff"), ms("input_stream_id"), ms("i")}),
       TerminalStreamInput{"i", ~0ULL, {}}},
  };
  for (const auto& [message, want] : oks) {
    auto r = decode_plain_msg(stream(message));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(std::get<TerminalStreamV2>(*r).message, want);
  }
  // Keys of the stream record reversed.
  auto reversed = decode_plain_msg(cat({hx("81"), ms("terminal_stream_v2"), hx("83"), ms("message"), hx("81 09 91 07"),
                                        ms("q"), hx("c0"), ms("stream_id"), ms("s")}));
  // The message arrives before the stream id it belongs to, with an unknown key between them. 81
  // 09 91 07 is variant 9, a resize ack, in array form with sequence 7.
  ASSERT_TRUE(reversed.ok()) << error_text(reversed);
  EXPECT_EQ(*reversed, PlainMsg(TerminalStreamV2{"s", ResizeAckV2{7}}));

  // Stream input has to name its input stream: the "legacy" default of the top-level input event
  // does not apply here. Names of top-level kinds are unknown in this place. A bare variant name
  // fails with one of two texts, "newtype variant" where the payload is a record of its own, as
  // for snapshot, and "struct variant" where the fields belong to the variant, as for exit. A
  // wrong type for the record itself is described by value, as in string "s".
  const ErrorCase cases[] = {
      {"input without stream id",
       stream(cat({hx("81"), ms("input"), hx("82"), ms("input_seq"), hx("01"), ms("bytes"), hx("90")})),
       "missing field `input_stream_id`"},
      {"kind name as variant", stream(cat({hx("81"), ms("terminal_snapshot_v2"), hx("80")})),
       "unknown variant `terminal_snapshot_v2`, expected one of `snapshot`, `patch`, `render_ack`, `request_snapshot`, "
       "`resume`, `resume_accepted`, `input`, `input_ack`, `resize`, `resize_ack`, `exit`"},
      {"index 11", stream(hx("81 0b 80")), "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"bare snapshot", stream(ms("snapshot")), "invalid type: unit variant, expected newtype variant"},
      {"bare exit", stream(ms("exit")), "invalid type: unit variant, expected struct variant"},
      {"two entries", stream(cat({hx("82"), ms("exit"), hx("80"), ms("exit"), hx("80")})),
       "array had incorrect length, expected 2"},
      {"negative input_seq", stream(cat({hx("81"), ms("input"), hx("93"), ms("i"), hx("ff 90")})),
       "invalid value: integer `-1`, expected u64"},
      {"code 2^31", stream(cat({hx("81"), ms("exit"), hx("91 ce 80 00 00 00")})),
       "invalid value: integer `2147483648`, expected i32"},
      {"code twice", stream(cat({hx("81"), ms("exit"), hx("82"), ms("code"), hx("00"), ms("code"), hx("00")})),
       "duplicate field `code`"},
      {"exit empty array", stream(cat({hx("81"), ms("exit"), hx("90")})),
       "invalid length 0, expected struct variant TerminalStreamMessageV2::Exit with 1 element"},
      {"input of two", stream(cat({hx("81"), ms("input"), hx("92"), ms("i"), hx("01")})),
       "invalid length 2, expected struct variant TerminalStreamMessageV2::Input with 3 elements"},
      {"input as bin", stream(cat({hx("81"), ms("input"), hx("c4 01 01")})),
       "invalid type: integer `1`, expected a string"},
      {"stream without message", cat({hx("81"), ms("terminal_stream_v2"), hx("81"), ms("stream_id"), ms("s")}),
       "missing field `message`"},
      {"stream empty", cat({hx("81"), ms("terminal_stream_v2"), hx("80")}), "missing field `stream_id`"},
      {"stream of one", cat({hx("81"), ms("terminal_stream_v2"), hx("91"), ms("s")}),
       "invalid length 1, expected struct TerminalStreamV2 with 2 elements"},
      {"stream as string", cat({hx("81"), ms("terminal_stream_v2"), ms("s")}),
       "invalid type: string \"s\", expected struct TerminalStreamV2"},
  };
  expect_errors(cases);
}

TEST(StatusMetadata, FormsAndErrors) {
  // `project_id` may be left out in both the map and the array form. The status row gives the
  // 16-bit and 64-bit fields their largest values, which must come through unchanged.
  const std::pair<std::vector<uint8_t>, PlainMsg> oks[] = {
      {cat({hx("81"), ms("cli_metadata"), hx("81"), ms("project_path"), ms("p")}), CliMetadata{"p", std::nullopt}},
      {cat({hx("81"), ms("cli_metadata"), hx("91"), ms("p")}), CliMetadata{"p", std::nullopt}},
      {cat({hx("81"), ms("cli_metadata"), hx("83"), ms("project_id"), ms("i"), ms("x"), hx("c3"), ms("project_path"),
            ms("p")}),
       CliMetadata{"p", "i"}},
      {cat({hx("81"), ms("cli_status"), hx("96 cd ff ff cf ff ff ff ff ff ff ff ff 00 00"), ms("n"), hx("00")}),
       CliStatus{65535, ~0ULL, 0, 0, "n", 0}},
  };
  expect_decodes(oks);
  // Faults in a value are raised while it is being read, before missing fields are looked for, so
  // a lone out-of-range `cpu_percent_x10` reports its range and not the absent memory field. A
  // repeated key is caught just as early, although `project_path` is missing there too. With
  // several fields absent, the first in declared order is named. In a bin of five bytes the last
  // one falls on the process name, while a bin of four ends before it and reports the length.
  const ErrorCase cases[] = {
      {"cpu 65536", cat({hx("81"), ms("cli_status"), hx("81"), ms("cpu_percent_x10"), hx("ce 00 01 00 00")}),
       "invalid value: integer `65536`, expected u16"},
      {"negative memory", cat({hx("81"), ms("cli_status"), hx("81"), ms("memory_bytes"), hx("ff")}),
       "invalid value: integer `-1`, expected u64"},
      {"lacks memory and name", cat({hx("81"), ms("cli_status"), hx("81"), ms("cpu_percent_x10"), hx("00")}),
       "missing field `memory_bytes`"},
      {"status bin of five", cat({hx("81"), ms("cli_status"), hx("c4 05 01 02 03 04 05")}),
       "invalid type: integer `5`, expected a string"},
      {"status bin of four", cat({hx("81"), ms("cli_status"), hx("c4 04 01 02 03 04")}),
       "invalid length 4, expected struct CliStatus with 6 elements"},
      {"metadata empty", cat({hx("81"), ms("cli_metadata"), hx("80")}), "missing field `project_path`"},
      {"metadata empty bin", cat({hx("81"), ms("cli_metadata"), hx("c4 00")}),
       "invalid length 0, expected struct CliMetadata with 2 elements"},
      {"project_id twice",
       cat({hx("81"), ms("cli_metadata"), hx("82"), ms("project_id"), hx("c0"), ms("project_id"), hx("c0")}),
       "duplicate field `project_id`"},
      {"metadata as nil", cat({hx("81"), ms("cli_metadata"), hx("c0")}),
       "invalid type: unit value, expected struct CliMetadata"},
  };
  expect_errors(cases);
}

TEST(StatusMetadata, BuildersRepairOutsideText) {
  // The byte c3 opens a two-byte character that never ends, so it becomes one replacement
  // character and the letters before it are kept.
  auto s = make_cli_status(1, 2, 3, 4, "sh\xc3", 5);
  EXPECT_EQ(s.process_name, "sh\xef\xbf\xbd");
  auto m = make_cli_metadata("/p/\xff", std::string_view("id"));
  EXPECT_EQ(m.project_path, "/p/\xef\xbf\xbd");
  // What the builders make always decodes again.
  auto back = decode_plain_msg(enc(m));
  // Encoding a string is no proof that it can be read, since the decoder rejects invalid UTF-8.
  // This round trip shows that the repair happens in the builder, before the text reaches the
  // wire.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, PlainMsg(m));
}

}  // namespace plain_msg_test
}  // namespace qv::proto
