// What the event decoders accept and reject, with their error texts.
#include <gtest/gtest.h>

#include "protocol/workspace_event.hpp"
#include "workspace_response_testing.hpp"

namespace qv::proto {
namespace workspace_event_decode_test {

using testing::B;
using testing::Bytes;
using testing::decode_error;

// Feeds hand-built MessagePack bytes to the readers of a workspace event and of its envelope and
// compares the outcome with the exact error text, where an empty text means acceptance. The two
// std::function constants hand those readers to decode_error, next to the input and an optional
// target for the decoded value. An event is a kind paired with a value, and the pair may arrive in
// either order. The framing test covers that pair, the second test runs each payload in both
// orders, and the last puts an event inside the envelope.
const std::function<WorkspaceEvent(Reader&)> kEvent = [](Reader& r) { return proto::read<WorkspaceEvent>(r); };
const std::function<WorkspaceEventEnvelope(Reader&)> kEnvelope = [](Reader& r) {
  return proto::read<WorkspaceEventEnvelope>(r);
};

// The argument is an encoded value, marker included, not the payload itself: {0x90} gives an empty
// array and {0xc4, 0x02, 0x68, 0x69} a bin of two bytes. 0x83 announces three entries, so exactly
// one value has to be passed or the count no longer matches what follows.
Bytes output_value(const Bytes& bytes) {
  return B().b({0x83}).s("shell_id").s("s1").s("output_seq").b({3}).s("bytes").add(bytes);
}
// The array form carries the fields by position: 0x96 announces six, and the last three are nil,
// false and nil. It decodes to percent unset, completed false and success unset, which is the
// value the envelope test expects.
Bytes progress6() { return B().b({0x96}).s("op").s("summary").s("m").b({0xc0, 0xc2, 0xc0}); }

// Covers the frame around the value. Besides the two-entry map, an event may be an array of kind
// and value, and a bin is opened as a sequence whose bytes are integers: in {0xc4, 0x01, 0x05} the
// 5 is taken as a variant index and refused, while {0xc4, 0x01, 0x01} names a valid index and then
// lacks the second element.
TEST(WorkspaceEventDecode, KindValueFraming) {
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  // code is the single byte 0xff, the negative fixint for -1, so the decoded event has to carry a
  // signed value.
  Bytes exit_value = B().b({0x82}).s("shell_id").s("s1").s("code").b({0xff});
  // Keys match by name or by position, 0 for kind and 1 for value, and others such as 7 are
  // skipped with their values. A kind may be text, bin or an unsigned index below 4; 0xd0 0x02
  // holds the same 2 in the signed int8 form and is refused. With both entries absent, kind is the
  // one reported. The first two rows must stay first, because the checks after the loop pick them
  // by index.
  const Case cases[] = {
      {"kind first", B().b({0x82}).s("kind").s("shell_exit").s("value").add(exit_value), ""},
      {"value first", B().b({0x82}).s("value").add(exit_value).s("kind").s("shell_exit"), ""},
      {"extra keys around",
       B().b({0x85})
           .s("a")
           .b({0x01})
           .s("value")
           .add(exit_value)
           .b({0x07, 0x90})
           .s("kind")
           .s("shell_exit")
           .s("z")
           .b({0x80}),
       ""},
      {"integer keys", B().b({0x82, 0x01}).add(exit_value).b({0x00}).s("shell_exit"), ""},
      {"kind alone", B().b({0x81}).s("kind").s("git_status_changed"), "missing field `value`"},
      {"value alone", B().b({0x81}).s("value").add(exit_value), "missing field `kind`"},
      {"empty map", {0x80}, "missing field `kind`"},
      {"kind value kind", B().b({0x83}).s("kind").s("shell_exit").s("value").add(exit_value).s("kind").s("shell_exit"),
       "duplicate field `kind`"},
      {"value twice", B().b({0x82}).s("value").b({0xc0}).s("value").b({0xc0}), "duplicate field `value`"},
      {"kind as bytes", B().b({0x82}).s("kind").b({0xc4, 0x0a}).raw("shell_exit").s("value").add(exit_value), ""},
      {"kind 2", B().b({0x82}).s("kind").b({2}).s("value").add(output_value({0x90})), ""},
      {"kind 4", B().b({0x82}).s("kind").b({4}).s("value").b({0xc0}),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"kind as int8", B().b({0x82}).s("kind").b({0xd0, 0x02}).s("value").b({0xc0}),
       "invalid type: integer `2`, expected variant identifier"},
      {"kind capitalised", B().b({0x81}).s("kind").s("Shell_exit"),
       "unknown variant `Shell_exit`, expected one of `git_progress`, `git_status_changed`, `shell_output`, "
       "`shell_exit`"},
      {"kind with blank", B().b({0x81}).s("kind").s("shell_exit "),
       "unknown variant `shell_exit `, expected one of `git_progress`, `git_status_changed`, `shell_output`, "
       "`shell_exit`"},
      {"key nil",
       {0x81, 0xc0, 0xc0},
       "invalid type: unit value, expected \"kind\", \"value\", or other ignored fields"},
      {"key negative",
       {0x81, 0xff, 0xc0},
       "invalid type: integer `-1`, expected \"kind\", \"value\", or other ignored fields"},
      {"array", B().b({0x92}).s("shell_exit").add(exit_value), ""},
      {"array of struct variant array", B().b({0x92}).s("shell_exit").b({0x92}).s("s1").b({0xc0}),
       "invalid type: sequence, expected struct variant WorkspaceEvent::ShellExit"},
      {"array empty", {0x90}, "invalid length 0, expected adjacently tagged enum WorkspaceEvent"},
      {"array of one", B().b({0x91}).s("shell_exit"),
       "invalid length 1, expected adjacently tagged enum WorkspaceEvent"},
      {"array of three", B().b({0x93}).s("shell_exit").add(exit_value).b({0xc0}),
       "array had incorrect length, expected 2"},
      {"bin empty", {0xc4, 0x00}, "invalid length 0, expected adjacently tagged enum WorkspaceEvent"},
      {"bin index", {0xc4, 0x01, 0x05}, "invalid value: integer `5`, expected variant index 0 <= i < 4"},
      {"bin one byte", {0xc4, 0x01, 0x01}, "invalid length 1, expected adjacently tagged enum WorkspaceEvent"},
      {"bin value",
       {0xc4, 0x02, 0x01, 0x02},
       "invalid type: integer `2`, expected struct variant WorkspaceEvent::GitStatusChanged"},
      {"bin progress", {0xc4, 0x02, 0x00, 0x09}, "invalid type: integer `9`, expected struct GitProgressEvent"},
      {"string", B().s("shell_exit"),
       "invalid type: string \"shell_exit\", expected adjacently tagged enum WorkspaceEvent"},
  };
  // One comparison covers accepted and refused rows. EXPECT lets the remaining rows run after a
  // mismatch, and the row's name tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in, kEvent), c.error) << c.name;

  WorkspaceEvent a, b;
  ASSERT_EQ(decode_error(cases[0].in, kEvent, &a), "");
  ASSERT_EQ(decode_error(cases[1].in, kEvent, &b), "");
  // The table checks acceptance alone; this pins the fields of the kind-first row, and the next
  // line ties the value-first row to it.
  EXPECT_EQ(a, WorkspaceEvent(ShellExitEvent{"s1", -1}));
  EXPECT_EQ(a, b);
}

// Values read after their kind (straight) and before it (held); the texts may differ.
TEST(WorkspaceEventDecode, ValuesOnBothRoads) {
  struct Case {
    const char* name;
    const char* kind;
    Bytes value;
    // Expected when kind comes first, so the value is read from the input with its type already
    // known.
    std::string straight;
    // Expected when the value has to be kept until its kind is known. A text in a boolean field
    // shows the difference: here the message names the string, on the straight road only the
    // marker FixStr(1).
    std::string buffered;
  };
  // Several payloads hold just one bad entry, such as percent 256, and are refused for it although
  // other fields are absent: a bad value ends the decode before missing fields are looked for. The
  // exit code 0xce 80 00 00 00 is 2147483648, one above the largest i32. Only the progress payload
  // may be an array; the struct variants insist on a map. A bin progress is opened as a sequence
  // when read straight but stays a byte array when held.
  const Case cases[] = {
      {"output bytes bin", "shell_output", output_value({0xc4, 0x02, 0x68, 0x69}), "", ""},
      {"output bytes ints", "shell_output", output_value({0x92, 0x68, 0x69}), "", ""},
      {"output key as bin", "shell_output",
       B().b({0x83, 0xc4, 0x08}).raw("shell_id").s("s1").s("output_seq").b({3}).s("bytes").b({0x92, 0x68, 0x69}), "",
       ""},
      {"output missing bytes", "shell_output", B().b({0x82}).s("shell_id").s("s1").s("output_seq").b({3}),
       "missing field `bytes`", "missing field `bytes`"},
      {"output seq negative", "shell_output", B().b({0x81}).s("output_seq").b({0xff}),
       "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
      {"output byte 300", "shell_output", B().b({0x81}).s("bytes").b({0x91, 0xcd, 0x01, 0x2c}),
       "invalid value: integer `300`, expected u8", "invalid value: integer `300`, expected u8"},
      {"output as array", "shell_output", B().b({0x93}).s("s1").b({3, 0x90}),
       "invalid type: sequence, expected struct variant WorkspaceEvent::ShellOutput",
       "invalid type: sequence, expected struct variant WorkspaceEvent::ShellOutput"},
      {"output as bin",
       "shell_output",
       {0xc4, 0x00},
       "invalid type: byte array, expected struct variant WorkspaceEvent::ShellOutput",
       "invalid type: byte array, expected struct variant WorkspaceEvent::ShellOutput"},
      {"status changed", "git_status_changed", B().b({0x81}).s("fingerprint").s("f"), "", ""},
      {"status changed empty",
       "git_status_changed",
       {0x80},
       "missing field `fingerprint`",
       "missing field `fingerprint`"},
      {"status changed text", "git_status_changed", B().s("f"),
       "invalid type: string \"f\", expected struct variant WorkspaceEvent::GitStatusChanged",
       "invalid type: string \"f\", expected struct variant WorkspaceEvent::GitStatusChanged"},
      {"exit code absent", "shell_exit", B().b({0x81}).s("shell_id").s("s1"), "", ""},
      {"exit code too big", "shell_exit", B().b({0x82}).s("shell_id").s("s1").s("code").b({0xce, 0x80, 0, 0, 0}),
       "invalid value: integer `2147483648`, expected i32", "invalid value: integer `2147483648`, expected i32"},
      {"exit code twice", "shell_exit", B().b({0x82}).s("code").b({0xc0}).s("code").b({0xc0}), "duplicate field `code`",
       "duplicate field `code`"},
      {"progress array of 6", "git_progress", progress6(), "", ""},
      {"progress array of 5", "git_progress", B().b({0x95}).s("op").s("summary").s("m").b({0xc0, 0xc2}),
       "invalid length 5, expected struct GitProgressEvent with 6 elements",
       "invalid length 5, expected struct GitProgressEvent with 6 elements"},
      {"progress array of 7", "git_progress", B().b({0x97}).s("op").s("summary").s("m").b({0xc0, 0xc2, 0xc0, 0xc0}),
       "array had incorrect length, expected 6", "invalid length 7, expected 6 elements in sequence"},
      {"progress percent absent", "git_progress",
       B().b({0x84}).s("operation_id").s("op").s("phase").s("p").s("message").s("m").s("completed").b({0xc2}), "", ""},
      {"progress percent 256", "git_progress", B().b({0x81}).s("percent").b({0xcd, 0x01, 0x00}),
       "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8"},
      {"progress success as 1", "git_progress", B().b({0x81}).s("success").b({0x01}),
       "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean"},
      {"progress success as text", "git_progress", B().b({0x81}).s("success").s("y"), "wrong msgpack marker FixStr(1)",
       "invalid type: string \"y\", expected a boolean"},
      {"progress missing completed", "git_progress",
       B().b({0x83}).s("operation_id").s("op").s("phase").s("p").s("message").s("m"), "missing field `completed`",
       "missing field `completed`"},
      {"progress bin",
       "git_progress",
       {0xc4, 0x01, 0x01},
       "invalid type: integer `1`, expected a string",
       "invalid type: byte array, expected struct GitProgressEvent"},
      {"progress empty bin",
       "git_progress",
       {0xc4, 0x00},
       "invalid length 0, expected struct GitProgressEvent with 6 elements",
       "invalid type: byte array, expected struct GitProgressEvent"},
      {"progress nil",
       "git_progress",
       {0xc0},
       "invalid type: unit value, expected struct GitProgressEvent",
       "invalid type: unit value, expected struct GitProgressEvent"},
  };
  for (const auto& c : cases) {
    WorkspaceEvent a, b;
    // Both messages hold the same two entries and differ only in their order, so a difference in
    // the outcome comes from the road taken.
    Bytes straight = B().b({0x82}).s("kind").s(c.kind).s("value").add(c.value);
    Bytes held = B().b({0x82}).s("value").add(c.value).s("kind").s(c.kind);
    EXPECT_EQ(decode_error(straight, kEvent, &a), c.straight) << c.name << " (straight)";
    EXPECT_EQ(decode_error(held, kEvent, &b), c.buffered) << c.name << " (buffered)";
    // Rows carry no expected event, so equality between the two roads is what checks the content
    // of an accepted payload. Refused rows have nothing decoded to compare.
    if (c.straight.empty() && c.buffered.empty()) {
      EXPECT_EQ(a, b) << c.name;
    }
  }
}

TEST(WorkspaceEventDecode, Envelope) {
  // progress6() is the array form, so these rows also cover an event whose value isn't a map.
  Bytes event = B().b({0x82}).s("kind").s("git_progress").s("value").add(progress6());
  // The accepted rows all encode these same fields, so one expected value serves the whole table.
  WorkspaceEventEnvelope want{"p", 9, GitProgressEvent{"op", "summary", "m", std::nullopt, false, std::nullopt}};
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  // A bin is read as a sequence of integers here too: its byte 2 lands in project_id, which wants
  // a string. A map holding only event_seq reports project_id, the first field in array order,
  // although event is absent as well.
  const Case cases[] = {
      {"map", B().b({0x83}).s("project_id").s("p").s("event_seq").b({9}).s("event").add(event), ""},
      {"reversed with extra",
       B().b({0x84}).s("event").add(event).s("x").b({0x90}).s("event_seq").b({9}).s("project_id").s("p"), ""},
      {"array", B().b({0x93}).s("p").b({9}).add(event), ""},
      {"array of two", B().b({0x92}).s("p").b({9}),
       "invalid length 2, expected struct WorkspaceEventEnvelope with 3 elements"},
      {"array of four", B().b({0x94}).s("p").b({9}).add(event).b({0xc0}), "array had incorrect length, expected 3"},
      {"missing", B().b({0x81}).s("event_seq").b({9}), "missing field `project_id`"},
      {"duplicate", B().b({0x82}).s("event_seq").b({9}).s("event_seq").b({9}), "duplicate field `event_seq`"},
      {"seq negative", B().b({0x81}).s("event_seq").b({0xff}), "invalid value: integer `-1`, expected u64"},
      {"bin", {0xc4, 0x01, 0x02}, "invalid type: integer `2`, expected a string"},
      {"empty bin", {0xc4, 0x00}, "invalid length 0, expected struct WorkspaceEventEnvelope with 3 elements"},
      {"text", B().s("e"), "invalid type: string \"e\", expected struct WorkspaceEventEnvelope"},
  };
  for (const auto& c : cases) {
    WorkspaceEventEnvelope got;
    EXPECT_EQ(decode_error(c.in, kEnvelope, &got), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

}  // namespace workspace_event_decode_test
}  // namespace qv::proto
