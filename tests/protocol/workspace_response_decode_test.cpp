// What the answer decoders accept and reject, with their error texts, on both roads: the value
// after its kind (read straight) and before it (held, then read by the buffered rules).
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/workspace_response.hpp"
#include "workspace_response_testing.hpp"

namespace qv::proto {
namespace workspace_response_decode_test {

using testing::B;
using testing::Bytes;
using testing::decode_error;
using testing::encode;

// The three readers start one layer apart: the result is a map with Ok or Err, the response inside
// Ok is the kind and value framing, and the envelope puts the two ids around the result. A test
// uses the reader of the layer it checks, so its input doesn't have to spell out the layers
// outside.
const std::function<WorkspaceResult(Reader&)> kResult = [](Reader& r) { return proto::read<WorkspaceResult>(r); };
// Starts at the kind and value framing, so input for this reader must not be wrapped by ok().
const std::function<WorkspaceResponse(Reader&)> kResponse = [](Reader& r) { return proto::read<WorkspaceResponse>(r); };
const std::function<WorkspaceResponseEnvelope(Reader&)> kEnvelope = [](Reader& r) {
  return proto::read<WorkspaceResponseEnvelope>(r);
};

// The names stand in the order of their indexes, 0 for capabilities up to 14 for ack, the same
// numbers that a numeric kind and the variant's alternatives use. A new kind changes this list and
// the range in the "kind 15" text, and can shift the indexes that the checks below name.
const char* const kAllKinds =
    "one of `capabilities`, `directory`, `file_search`, `file`, `git_summary`, `git_status`, `git_diff`, "
    "`git_history`, `git_commit_detail`, `git_refs`, `git_mutation`, `shell_list`, `shell_created`, "
    "`shell_snapshot`, `ack`";

// The decoder knows the kind by the time it reaches the value and can read it straight into its
// type. 82 announces exactly these two entries.
Bytes kind_first(std::string_view kind, const Bytes& value) {
  return B().b({0x82}).s("kind").s(kind).s("value").add(value);
}
// The value comes up before its kind is known, so it has to be held and interpreted later. The two
// entries are the same as from kind_first(), so a difference in the outcome comes from their
// order.
Bytes value_first(std::string_view kind, const Bytes& value) {
  return B().b({0x82}).s("value").add(value).s("kind").s(kind);
}
// Puts a framing under the success side; 81 is a map of one entry.
Bytes ok(const Bytes& framing) { return B().b({0x81}).s("Ok").add(framing); }

// Covers the two outer layers, the side map and the framing, mostly with ack, whose value may be
// missing and so adds few rules of its own.
TEST(WorkspaceResponseDecode, ResultAndFraming) {
  // The error is compared as a whole text, so its wording is part of what is fixed here. This
  // decode_error() gives an empty string on success, unlike the one of the same name in the
  // request tests, which gives "<ok>".
  struct Case {
    const char* name;
    Bytes in;
    std::string error;  // "" = accepted
  };
  // A complete response although it has a single entry: ack needs no value, whereas directory and
  // file are refused without one.
  Bytes ack_kind = B().b({0x81}).s("kind").s("ack");
  // c2 is false, and the bare 13 is the code's index: internal, the last of fourteen, so 14 is the
  // first index out of range. The code may also come as its name or as a map from one name to nil;
  // {"busy": 1} fails on the 1, and a map of two fails on its length.
  Bytes error_map = B().b({0x83}).s("code").b({13}).s("message").s("m").s("retryable").b({0xc2});
  // A kind may be a string, bytes or an index, and integer key 0 stands for the kind key. An
  // unknown text key is skipped, but nil as a key is refused. A framing array must have exactly
  // two elements, even for ack. Bin is read as an array of its bytes: c4 02 0e 00 gives kind 14,
  // which is ack, and then the value 0, so it fails with the same text as "ack value 0". A
  // repeated key fails even when both entries are equal. The side map takes one entry, so Ok and
  // Err together fail on the length.
  const Case cases[] = {
      {"ack without value", ok(ack_kind), ""},
      {"ack value nil", ok(kind_first("ack", {0xc0})), ""},
      {"ack value nil first", ok(value_first("ack", {0xc0})), ""},
      {"ack value 0", ok(kind_first("ack", {0x00})),
       "invalid type: integer `0`, expected unit variant WorkspaceResponse::Ack"},
      {"ack value 0 first", ok(value_first("ack", {0x00})),
       "invalid type: integer `0`, expected unit variant WorkspaceResponse::Ack"},
      {"directory without value", ok(B().b({0x81}).s("kind").s("directory")), "missing field `value`"},
      {"file without value", ok(B().b({0x81}).s("kind").s("file")), "missing field `value`"},
      {"value alone", ok(B().b({0x81}).s("value").b({0x80})), "missing field `kind`"},
      {"empty framing", ok({0x80}), "missing field `kind`"},
      {"kind 14", ok(B().b({0x81}).s("kind").b({14})), ""},
      {"kind 15", ok(B().b({0x81}).s("kind").b({15})),
       "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"kind as int key 0", ok(B().b({0x81, 0x00}).s("ack")), ""},
      {"kind as bytes", ok(B().b({0x81}).s("kind").b({0xc4, 0x03}).raw("ack")), ""},
      {"kind key as bytes", ok(B().b({0x81, 0xc4, 0x04}).raw("kind").s("ack")), ""},
      {"unknown kind", ok(B().b({0x81}).s("kind").s("dir")),
       std::string("unknown variant `dir`, expected ") + kAllKinds},
      {"kind as float", ok(B().b({0x81}).s("kind").b({0xca, 0, 0, 0, 0})),
       "invalid type: floating point `0.0`, expected variant identifier"},
      {"extra key", ok(B().b({0x82}).s("kind").s("ack").s("extra").b({0x81, 0x01, 0x02})), ""},
      {"duplicate kind", ok(B().b({0x83}).s("kind").s("ack").s("value").b({0xc0}).s("kind").s("ack")),
       "duplicate field `kind`"},
      {"duplicate value first", ok(B().b({0x82}).s("value").b({0xc0}).s("value").b({0xc0})), "duplicate field `value`"},
      {"nil framing key", ok(B().b({0x81, 0xc0, 0xc0})),
       "invalid type: unit value, expected \"kind\", \"value\", or other ignored fields"},
      {"array of one", ok(B().b({0x91}).s("ack")),
       "invalid length 1, expected adjacently tagged enum WorkspaceResponse"},
      {"array of two", ok(B().b({0x92}).s("ack").b({0xc0})), ""},
      {"array of three", ok(B().b({0x93}).s("ack").b({0xc0, 0xc0})), "array had incorrect length, expected 2"},
      {"empty array", ok({0x90}), "invalid length 0, expected adjacently tagged enum WorkspaceResponse"},
      {"bin ack", ok({0xc4, 0x02, 0x0e, 0x00}),
       "invalid type: integer `0`, expected unit variant WorkspaceResponse::Ack"},
      {"bin index first", ok({0xc4, 0x01, 0x0f}), "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"bin one byte", ok({0xc4, 0x01, 0x03}), "invalid length 1, expected adjacently tagged enum WorkspaceResponse"},
      {"bin file", ok({0xc4, 0x02, 0x03, 0x07}),
       "invalid type: integer `7`, expected internally tagged enum FilePreview"},
      {"bin empty", ok({0xc4, 0x00}), "invalid length 0, expected adjacently tagged enum WorkspaceResponse"},
      {"framing as string", ok(B().s("ack")),
       "invalid type: string \"ack\", expected adjacently tagged enum WorkspaceResponse"},
      {"bare Ok", B().s("Ok"), "invalid type: unit variant, expected newtype variant"},
      {"bare 1", {0x01}, "invalid type: unit variant, expected newtype variant"},
      {"bare nil", {0xc0}, "invalid type: unit value, expected `Ok` or `Err`"},
      {"both sides", B().b({0x82}).s("Ok").add(ack_kind).s("Err").add(error_map),
       "array had incorrect length, expected 2"},
      {"index 0 side", B().b({0x81, 0x00}).add(ack_kind), ""},
      {"index 2 side", {0x81, 0x02, 0xc0}, "invalid value: integer `2`, expected `Ok` or `Err`"},
      {"lower case side", B().b({0x81}).s("ok").add(ack_kind), "unknown variant `ok`, expected `Ok` or `Err`"},
      {"binary side", B().b({0x81, 0xc4, 0x02}).raw("Ok").add(ack_kind), ""},
      {"bad bytes side", {0x81, 0xc4, 0x02, 0xff, 0xfe, 0xc0}, "invalid value: byte array, expected `Ok` or `Err`"},
      {"error code index", B().b({0x81}).s("Err").add(error_map), ""},
      {"error code 14", B().b({0x81}).s("Err").b({0x83}).s("code").b({14}).s("message").s("m").s("retryable").b({0xc2}),
       "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {"error code map",
       B().b({0x81})
           .s("Err")
           .b({0x83})
           .s("code")
           .b({0x81})
           .s("busy")
           .b({0xc0})
           .s("message")
           .s("m")
           .s("retryable")
           .b({0xc2}),
       ""},
      {"error code map value",
       B().b({0x81})
           .s("Err")
           .b({0x83})
           .s("code")
           .b({0x81})
           .s("busy")
           .b({0x01})
           .s("message")
           .s("m")
           .s("retryable")
           .b({0xc2}),
       "wrong msgpack marker FixPos(1)"},
      {"error code map of two",
       B().b({0x81}).s("Err").b({0x81}).s("code").b({0x82}).s("busy").b({0xc0}).s("busy").b({0xc0}),
       "array had incorrect length, expected 2"},
      {"error code unknown", B().b({0x81}).s("Err").b({0x81}).s("code").s("nope"),
       "unknown variant `nope`, expected one of `unsupported`, `invalid_request`, `permission_denied`, "
       "`path_outside_project`, `not_found`, `too_large`, `binary`, `git_not_installed`, `not_git_repository`, "
       "`conflict`, `timeout`, `busy`, `cancelled`, `internal`"},
      {"error without retryable", B().b({0x81}).s("Err").b({0x82}).s("code").s("busy").s("message").s("m"),
       "missing field `retryable`"},
      {"error code twice", B().b({0x81}).s("Err").b({0x82}).s("code").s("busy").s("code").s("busy"),
       "duplicate field `code`"},
      {"error retryable int",
       B().b({0x81}).s("Err").b({0x83}).s("code").s("busy").s("message").s("m").s("retryable").b({0x01}),
       "invalid type: integer `1`, expected a boolean"},
      {"error array short", B().b({0x81}).s("Err").b({0x92}).s("busy").s("m"),
       "invalid length 2, expected struct WorkspaceError with 3 elements"},
      {"error array long", B().b({0x81}).s("Err").b({0x94}).s("busy").s("m").b({0xc2, 0xc2}),
       "array had incorrect length, expected 3"},
      {"error empty bin", B().b({0x81}).s("Err").b({0xc4, 0x00}),
       "invalid length 0, expected struct WorkspaceError with 3 elements"},
      {"error bin", B().b({0x81}).s("Err").b({0xc4, 0x01, 0x04}),
       "invalid type: integer `4`, expected enum WorkspaceErrorCode"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a failure, and the case name tells which one it
    // was.
    EXPECT_EQ(decode_error(c.in, kResult), c.error) << c.name;
  }

  // The table shows acceptance and error texts but not decoded values, so one error is read again
  // and its fields are compared.
  WorkspaceResult r;
  // ok() builds the success side alone, so the Err map is written out here.
  ASSERT_EQ(decode_error(B().b({0x81}).s("Err").add(error_map).done(), kResult, &r), "");
  // The index 13 has to arrive as Internal, and c2 as false.
  EXPECT_EQ(r, WorkspaceResult(WorkspaceError{WorkspaceErrorCode::Internal, "m", false}));
}

// Checks the outermost record, whose three fields are all required and can be found by name, by
// number or by position.
TEST(WorkspaceResponseDecode, Envelope) {
  // A short accepted result, {"Ok": {"kind": "ack"}}, so that the cases differ in the envelope
  // around it.
  Bytes result = B().b({0x81}).s("Ok").b({0x81}).s("kind").s("ack");
  // Alternative 14 is ack. The response converts to the success side of the result, so the
  // expected value needs no further wrapper.
  WorkspaceResponseEnvelope want{"r", "p", WorkspaceResponse(std::in_place_index<14>)};
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  // The numbers 0, 1 and 2 stand for request_id, project_id and result. In "integer keys and
  // unknown" the keys are 2, "Result", 1, 0 and 7: names are matched with their case, so "Result"
  // is skipped just like 7. When several fields are missing, the first in declared order is named:
  // project_id, not result. Bin counts as an array of its bytes here too, so c4 01 05 offers 5 as
  // request_id. "truncated" announces three entries and ends after one, which fails at the next
  // marker.
  const Case cases[] = {
      {"written order", B().b({0x83}).s("request_id").s("r").s("project_id").s("p").s("result").add(result), ""},
      {"reversed", B().b({0x83}).s("result").add(result).s("project_id").s("p").s("request_id").s("r"), ""},
      {"integer keys and unknown",
       B().b({0x85, 0x02}).add(result).s("Result").b({0x01, 0x01}).s("p").b({0x00}).s("r").b({0x07, 0x90}), ""},
      {"array", B().b({0x93}).s("r").s("p").add(result), ""},
      {"key as bin", B().b({0x83, 0xc4, 0x0a}).raw("request_id").s("r").s("project_id").s("p").s("result").add(result),
       ""},
      {"only request_id", B().b({0x81}).s("request_id").s("r"), "missing field `project_id`"},
      {"duplicate", B().b({0x82}).s("request_id").s("r").s("request_id").s("r"), "duplicate field `request_id`"},
      {"array short", B().b({0x92}).s("r").s("p"),
       "invalid length 2, expected struct WorkspaceResponseEnvelope with 3 elements"},
      {"array long", B().b({0x94}).s("r").s("p").add(result).b({0xc0}), "array had incorrect length, expected 3"},
      {"empty bin", {0xc4, 0x00}, "invalid length 0, expected struct WorkspaceResponseEnvelope with 3 elements"},
      {"bin", {0xc4, 0x01, 0x05}, "invalid type: integer `5`, expected a string"},
      {"nil", {0xc0}, "invalid type: unit value, expected struct WorkspaceResponseEnvelope"},
      {"reserved", {0xc1}, "wrong msgpack marker Reserved"},
      {"field key nil", {0x81, 0xc0, 0xc0}, "invalid type: unit value, expected field identifier"},
      {"bad utf8 id", B().b({0x83}).s("request_id").b({0xa1, 0xff}).s("project_id").s("p").s("result").add(result),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"truncated", B().b({0x83}).s("request_id").s("r"), "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so a case can't pass on fields left by the one before.
    WorkspaceResponseEnvelope got;
    EXPECT_EQ(decode_error(c.in, kEnvelope, &got), c.error) << c.name;
    // Accepted forms must all give the same envelope, whatever their order and kind of key. After
    // an error there is no value to compare.
    if (c.error.empty()) {
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

// One answer value read on both roads; the two expected texts may differ.
struct ValueCase {
  const char* name;
  const char* kind;
  // The encoded value alone; run_value_cases() adds the framing in both orders.
  Bytes value;
  std::string straight;  // "" = accepted
  // The text from the held value. It differs from straight where the two sets of rules part: as
  // capabilities, the bin c4 01 05 is read straight as an array whose first element is 5, but is
  // refused as a byte array when held.
  std::string buffered;
};

// Sends each value through both orders. Nothing here infers one road from the other, so a rule
// that holds on both has to be given in both columns, even when the text is the same.
void run_value_cases(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    // Fresh for each case: a takes the straight reading and b the buffered one.
    WorkspaceResponse a, b;
    EXPECT_EQ(decode_error(kind_first(c.kind, c.value), kResponse, &a), c.straight) << c.name << " (straight)";
    EXPECT_EQ(decode_error(value_first(c.kind, c.value), kResponse, &b), c.buffered) << c.name << " (buffered)";
    // Some values are accepted on one road alone, such as an empty bin for a list, and then there
    // is no second value to compare.
    if (c.straight.empty() && c.buffered.empty()) {
      // This shows that the roads agree, not that the value is right; the reads after the tables
      // compare chosen values with fixed ones.
      EXPECT_EQ(a, b) << c.name;
    }
  }
}

// Returns ten key and value pairs without a map header, so the caller can put 8a in front for
// exactly these, or 8b when it adds one more.
B caps_entries(bool reversed) {
  // The numbers come in several widths: 100 and 20 take one byte, cd 03 e8 is 1000, ce 00 10 00 00
  // is 1048576, and ce ff ff ff ff is 4294967295, the largest u32.
  std::vector<std::pair<const char*, Bytes>> f = {{"files", {0xc3}},
                                                  {"git_read", {0xc3}},
                                                  {"git_write", {0xc2}},
                                                  {"shell", {0xc3}},
                                                  {"directory_page_size", {100}},
                                                  {"directory_entry_limit", {0xcd, 0x03, 0xe8}},
                                                  {"git_history_page_size", {20}},
                                                  {"text_preview_limit", {0xce, 0xff, 0xff, 0xff, 0xff}},
                                                  {"image_preview_limit", {0xce, 0x00, 0x10, 0x00, 0x00}},
                                                  {"shell_limit", {0x01}}};
  // The pairs are turned around as units, so each key keeps its value.
  if (reversed) std::reverse(f.begin(), f.end());
  B out;
  for (auto& [k, v] : f) out.s(k).add(v);
  return out;
}

TEST(WorkspaceResponseDecode, CapabilitiesOnBothRoads) {
  // Encoded by the real writer from the same ten values that caps_entries() spells out by hand, so
  // the comparison further down ties the writer, the reader and the literal bytes together.
  Bytes written = encode([](Writer& w) {
    write(w, WorkspaceResponse(std::in_place_index<0>,
                               WorkspaceCapabilities{true, true, false, true, 100, 1000, 20, 4294967295u, 1048576, 1}));
  });
  // Kept as the reference that the reversed map is compared with after the table.
  WorkspaceResponse from_written;
  ASSERT_EQ(decode_error(written, kResponse, &from_written), "");

  // The same values by position, without keys or header. The last one is the single byte 01, so
  // cutting one byte off the end removes exactly one element for the "array of 9" case.
  Bytes ten_values = B().b({0xc3, 0xc3, 0xc2, 0xc3, 100,  0xcd, 0x03, 0xe8, 20,   0xce,
                            0xff, 0xff, 0xff, 0xff, 0xce, 0x00, 0x10, 0x00, 0x00, 0x01});
  // Integers are checked against the field's own range: 256 is one too many for the u8 shell_limit
  // and 65536 for the u16 page size. -1 and 1.0 are refused as well, as is 1 for a boolean. Text
  // in a number field gives a marker error when read straight and a type error when held. Too few
  // elements give one text on both roads, too many give two different ones. In "missing two" just
  // files is present, and the first missing field in declared order, git_read, is named.
  std::vector<ValueCase> cases = {
      {"reversed", "capabilities", B().b({0x8a}).add(caps_entries(true)), "", ""},
      {"extra key", "capabilities", B().b({0x8b}).s("extra").b({0x91, 0x01}).add(caps_entries(false)), "", ""},
      {"integer key 3 and 10", "capabilities", B().b({0x8b, 0x0a, 0xc3}).add(caps_entries(false)).done(), "", ""},
      {"array", "capabilities", B().b({0x9a}).add(ten_values), "", ""},
      {"missing two", "capabilities", B().b({0x81}).s("files").b({0xc3}), "missing field `git_read`",
       "missing field `git_read`"},
      {"files twice", "capabilities", B().b({0x82}).s("files").b({0xc3}).s("files").b({0xc3}),
       "duplicate field `files`", "duplicate field `files`"},
      {"shell_limit 256", "capabilities", B().b({0x81}).s("shell_limit").b({0xcd, 0x01, 0x00}),
       "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8"},
      {"page size 65536", "capabilities", B().b({0x81}).s("directory_page_size").b({0xce, 0, 1, 0, 0}),
       "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16"},
      {"page size -1", "capabilities", B().b({0x81}).s("directory_page_size").b({0xff}),
       "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u16"},
      {"page size 1.0", "capabilities", B().b({0x81}).s("directory_page_size").b({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}),
       "invalid type: floating point `1.0`, expected u16", "invalid type: floating point `1.0`, expected u16"},
      {"page size text", "capabilities", B().b({0x81}).s("directory_page_size").s("x"),
       "wrong msgpack marker FixStr(1)", "invalid type: string \"x\", expected u16"},
      {"files as 1", "capabilities", B().b({0x81}).s("files").b({0x01}),
       "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean"},
      {"files as map", "capabilities", B().b({0x81}).s("files").b({0x80}), "wrong msgpack marker FixMap(0)",
       "invalid type: map, expected a boolean"},
      {"array of 9", "capabilities", B().b({0x99}).add(Bytes(ten_values.begin(), ten_values.end() - 1)),
       "invalid length 9, expected struct WorkspaceCapabilities with 10 elements",
       "invalid length 9, expected struct WorkspaceCapabilities with 10 elements"},
      {"array of 11", "capabilities", B().b({0x9b}).add(ten_values).b({0xc0}),
       "array had incorrect length, expected 10", "invalid length 11, expected 10 elements in sequence"},
      {"empty bin",
       "capabilities",
       {0xc4, 0x00},
       "invalid length 0, expected struct WorkspaceCapabilities with 10 elements",
       "invalid type: byte array, expected struct WorkspaceCapabilities"},
      {"bin",
       "capabilities",
       {0xc4, 0x01, 0x05},
       "invalid type: integer `5`, expected a boolean",
       "invalid type: byte array, expected struct WorkspaceCapabilities"},
      {"nil",
       "capabilities",
       {0xc0},
       "invalid type: unit value, expected struct WorkspaceCapabilities",
       "invalid type: unit value, expected struct WorkspaceCapabilities"},
  };
  run_value_cases(cases);

  WorkspaceResponse got;
  // The reversed map has to equal what the writer's own order gave, so the order of the keys plays
  // no part in the value.
  ASSERT_EQ(decode_error(kind_first("capabilities", B().b({0x8a}).add(caps_entries(true))), kResponse, &got), "");
  EXPECT_EQ(got, from_written);
  // Integer key 3 stands for shell, and a later key 10 is skipped.
  Bytes keyed = B().b({0x8a}).add(caps_entries(false)).done();
  // The search covers the header byte a5 and the value c3 as well as the name. shell_limit has the
  // longer header ab, so it can't be taken for this entry.
  Bytes shell_entry = B().s("shell").b({0xc3});
  auto at = std::search(keyed.begin(), keyed.end(), shell_entry.begin(), shell_entry.end());
  // Without a hit, the erase below would start at the end of the vector.
  ASSERT_NE(at, keyed.end());
  // The named entry has to go, since shell would otherwise come twice and be refused as a
  // duplicate.
  keyed.erase(at, at + static_cast<ptrdiff_t>(shell_entry.size()));
  // 8b announces eleven entries: the nine that remain and the two appended next.
  keyed[0] = 0x8b;
  // Key 3 carries false, the opposite of the entry just removed. Key 10 is one past the last
  // field, which is number 9.
  keyed.insert(keyed.end(), {0x03, 0xc2, 0x0a, 0xc3});
  ASSERT_EQ(decode_error(kind_first("capabilities", keyed), kResponse, &got), "");
  // A missing shell would have been an error, so this false came in under key 3.
  EXPECT_FALSE(std::get<0>(got).shell);
  // The largest u32 comes through at full width, without turning into -1 or being cut.
  EXPECT_EQ(std::get<0>(got).text_preview_limit, 4294967295u);
}

// Covers records that hold lists or other records. Here the roads part over bin: read straight, it
// counts as an array of its bytes; held, it is refused where a list or a record is expected.
TEST(WorkspaceResponseDecode, PagesListsAndGitRecords) {
  // The name, the path, false for is_directory and the size 10. The fifth field can be left off
  // the end of the array, while six elements are too many.
  Bytes entry4 = B().b({0x94}).s("a").s("d/a").b({0xc2, 0x0a});
  // One change as a map with old_path nil. The "mixed change forms" case puts it beside a change
  // written as an array, as both forms may stand in one list.
  Bytes change = B().b({0x84}).s("path").s("a").s("old_path").b({0xc0}).s("status").s("added").s("staged").b({0xc3});
  // All eight fields, nested in the mutation case. Here upstream is given as nil; "summary without
  // upstream" leaves it out, and both are accepted.
  Bytes summary = B().b({0x88})
                      .s("branch")
                      .s("main")
                      .s("upstream")
                      .b({0xc0})
                      .s("ahead")
                      .b({0})
                      .s("behind")
                      .b({0})
                      .s("staged_count")
                      .b({0})
                      .s("unstaged_count")
                      .b({0})
                      .s("untracked_count")
                      .b({0})
                      .s("fingerprint")
                      .s("f");
  // A history item by position: four texts, the time 0 and two empty lists, seven elements in all.
  // It serves as the item of a commit detail.
  Bytes item = B().b({0x97}).s("o").s("s").s("subj").s("me").b({0x00, 0x90, 0x90});
  // An empty bin is an empty list when read straight, and c4 01 07 fails at its element 7; held,
  // both are refused as byte arrays. A field number written as cd 00 01 is taken as key 1 straight
  // but refused held, though the one-byte 01 works on both roads. Optional fields such as
  // next_offset may be missing from a map, yet a DirectoryPage array needs all five elements. A
  // nil upstream counts as given, so a second one is a duplicate. The bytes of a content page may
  // be an array of integers, but not text.
  std::vector<ValueCase> cases = {
      {"entry array of 4", "file_search", B().b({0x82}).s("entries").b({0x91}).add(entry4).s("capped").b({0xc2}), "",
       ""},
      {"entry array of 6", "file_search",
       B().b({0x82}).s("entries").b({0x91, 0x96}).s("a").s("d/a").b({0xc2, 0x0a, 0x01, 0x01}).s("capped").b({0xc2}),
       "array had incorrect length, expected 5", "invalid length 6, expected 5 elements in sequence"},
      {"entry without size", "file_search",
       B().b({0x81}).s("entries").b({0x91, 0x83}).s("name").s("a").s("path").s("p").s("is_directory").b({0xc2}),
       "missing field `size`", "missing field `size`"},
      {"entry without name and size", "file_search", B().b({0x81}).s("entries").b({0x91, 0x81}).s("path").s("p"),
       "missing field `name`", "missing field `name`"},
      {"entries empty bin", "file_search", B().b({0x82}).s("entries").b({0xc4, 0x00}).s("capped").b({0xc2}), "",
       "invalid type: byte array, expected a sequence"},
      {"entries bin", "file_search", B().b({0x82}).s("entries").b({0xc4, 0x01, 0x07}).s("capped").b({0xc2}),
       "invalid type: integer `7`, expected struct DirectoryEntry", "invalid type: byte array, expected a sequence"},
      {"entries as map", "file_search", B().b({0x81}).s("entries").b({0x80}), "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence"},
      {"search empty map", "file_search", {0x80}, "missing field `entries`", "missing field `entries`"},
      {"search empty bin",
       "file_search",
       {0xc4, 0x00},
       "invalid length 0, expected struct FileSearchPage with 2 elements",
       "invalid type: byte array, expected struct FileSearchPage"},
      {"page without next_offset", "directory",
       B().b({0x84}).s("path").s("d").s("entries").b({0x90}).s("has_more").b({0xc2}).s("capped").b({0xc2}), "", ""},
      {"page array of 4", "directory", B().b({0x94}).s("d").b({0x90, 0xc0, 0xc2}),
       "invalid length 4, expected struct DirectoryPage with 5 elements",
       "invalid length 4, expected struct DirectoryPage with 5 elements"},
      {"next_offset 65536", "directory", B().b({0x81}).s("next_offset").b({0xce, 0, 1, 0, 0}),
       "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16"},
      {"page bin",
       "directory",
       {0xc4, 0x01, 0x41},
       "invalid type: integer `65`, expected a string",
       "invalid type: byte array, expected struct DirectoryPage"},
      {"path not utf8", "directory", B().b({0x81}).s("path").b({0xa1, 0xff}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0",
       "invalid value: byte array, expected a string"},
      {"path as bin text", "directory",
       B().b({0x85})
           .s("path")
           .b({0xc4, 0x01, 'd'})
           .s("entries")
           .b({0x90})
           .s("next_offset")
           .b({0xc0})
           .s("has_more")
           .b({0xc2})
           .s("capped")
           .b({0xc2}),
       "", ""},
      {"status changes key as uint16", "git_status",
       B().b({0x83}).s("branch").s("m").b({0xcd, 0x00, 0x01, 0x90}).s("fingerprint").s("f"), "",
       "invalid type: integer `1`, expected field identifier"},
      {"status changes key as fixint", "git_status",
       B().b({0x83}).s("branch").s("m").b({0x01, 0x90}).s("fingerprint").s("f"), "", ""},
      {"status array of 4", "git_status", B().b({0x94}).s("m").b({0x90}).s("f").b({0xc0}),
       "array had incorrect length, expected 3", "invalid length 4, expected 3 elements in sequence"},
      {"status array of 2", "git_status", B().b({0x92}).s("m").b({0x90}),
       "invalid length 2, expected struct GitStatus with 3 elements",
       "invalid length 2, expected struct GitStatus with 3 elements"},
      {"mixed change forms", "git_status",
       B().b({0x83})
           .s("branch")
           .s("m")
           .s("changes")
           .b({0x92})
           .add(change)
           .b({0x94})
           .s("b")
           .b({0xc0})
           .s("deleted")
           .b({0xc2})
           .s("fingerprint")
           .s("f"),
       "", ""},
      {"second change without staged", "git_status",
       B().b({0x83})
           .s("branch")
           .s("m")
           .s("changes")
           .b({0x92})
           .add(change)
           .b({0x82})
           .s("path")
           .s("b")
           .s("status")
           .s("added")
           .s("fingerprint")
           .s("f"),
       "missing field `staged`", "missing field `staged`"},
      {"change array of 3", "git_status",
       B().b({0x83})
           .s("branch")
           .s("m")
           .s("changes")
           .b({0x91, 0x93})
           .s("a")
           .b({0xc0})
           .s("added")
           .s("fingerprint")
           .s("f"),
       "invalid length 3, expected struct GitChange with 4 elements",
       "invalid length 3, expected struct GitChange with 4 elements"},
      {"changes bin", "git_status", B().b({0x81}).s("changes").b({0xc4, 0x01, 0x02}),
       "invalid type: integer `2`, expected struct GitChange", "invalid type: byte array, expected a sequence"},
      {"summary bin",
       "git_summary",
       {0xc4, 0x01, 0x02},
       "invalid type: integer `2`, expected a string",
       "invalid type: byte array, expected struct GitSummary"},
      {"summary empty bin",
       "git_summary",
       {0xc4, 0x00},
       "invalid length 0, expected struct GitSummary with 8 elements",
       "invalid type: byte array, expected struct GitSummary"},
      {"summary upstream twice", "git_summary", B().b({0x82}).s("upstream").b({0xc0}).s("upstream").s("o"),
       "duplicate field `upstream`", "duplicate field `upstream`"},
      {"summary without ahead and fingerprint", "git_summary", B().b({0x81}).s("branch").s("m"),
       "missing field `ahead`", "missing field `ahead`"},
      {"summary empty", "git_summary", {0x80}, "missing field `branch`", "missing field `branch`"},
      {"summary capital Branch", "git_summary",
       B().b({0x87})
           .s("Branch")
           .s("m")
           .s("ahead")
           .b({0})
           .s("behind")
           .b({0})
           .s("staged_count")
           .b({0})
           .s("unstaged_count")
           .b({0})
           .s("untracked_count")
           .b({0})
           .s("fingerprint")
           .s("f"),
       "missing field `branch`", "missing field `branch`"},
      {"summary without upstream", "git_summary",
       B().b({0x87})
           .s("branch")
           .s("m")
           .s("ahead")
           .b({0})
           .s("behind")
           .b({0})
           .s("staged_count")
           .b({0})
           .s("unstaged_count")
           .b({0})
           .s("untracked_count")
           .b({0})
           .s("fingerprint")
           .s("f"),
       "", ""},
      {"mutation", "git_mutation", B().b({0x82}).s("operation_id").s("git-1-2").s("summary").add(summary), "", ""},
      {"mutation bin",
       "git_mutation",
       {0xc4, 0x01, 0x00},
       "invalid type: integer `0`, expected a string",
       "invalid type: byte array, expected struct GitMutationResult"},
      {"history decorations empty bin", "git_history",
       B().b({0x81}).s("items").b({0x91, 0x97}).s("o").s("s").s("subj").s("me").b({0x00, 0xc4, 0x00, 0x90}), "",
       "invalid type: byte array, expected a sequence"},
      {"history decorations bin", "git_history",
       B().b({0x81}).s("items").b({0x91, 0x97}).s("o").s("s").s("subj").s("me").b({0x00, 0xc4, 0x01, 0x41, 0x90}),
       "invalid type: integer `65`, expected a string", "invalid type: byte array, expected a sequence"},
      {"history time -1", "git_history",
       B().b({0x81}).s("items").b({0x91, 0x97}).s("o").s("s").s("subj").s("me").b({0xff, 0x90, 0x90}),
       "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
      {"history time max", "git_history",
       B().b({0x82})
           .s("items")
           .b({0x91, 0x97})
           .s("o")
           .s("s")
           .s("subj")
           .s("me")
           .b({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x90, 0x90})
           .s("next_cursor")
           .b({0xc0}),
       "", ""},
      {"history item twice oid", "git_history",
       B().b({0x81}).s("items").b({0x91, 0x82}).s("oid").s("o").s("oid").s("o"), "duplicate field `oid`",
       "duplicate field `oid`"},
      {"history page bin",
       "git_history",
       {0xc4, 0x01, 0x41},
       "invalid type: integer `65`, expected a sequence",
       "invalid type: byte array, expected struct GitHistoryPage"},
      {"history item as bool", "git_history", B().b({0x81}).s("items").b({0x91, 0xc3}),
       "invalid type: boolean `true`, expected struct GitHistoryItem",
       "invalid type: boolean `true`, expected struct GitHistoryItem"},
      {"decorations as map", "git_history", B().b({0x81}).s("items").b({0x91, 0x81}).s("decorations").b({0x80}),
       "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
      {"decoration as number", "git_history", B().b({0x81}).s("items").b({0x91, 0x81}).s("decorations").b({0x91, 0x05}),
       "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
      {"commit detail empty diff", "git_commit_detail",
       B().b({0x84})
           .s("item")
           .add(item)
           .s("body")
           .s("b")
           .s("changed_paths")
           .b({0x90})
           .s("diff")
           .b({0x93, 0x90, 0xc0, 0xc2}),
       "", ""},
      {"commit detail bin",
       "git_commit_detail",
       {0xc4, 0x01, 0x01},
       "invalid type: integer `1`, expected struct GitHistoryItem",
       "invalid type: byte array, expected struct GitCommitDetail"},
      {"content page without truncated", "git_diff", B().b({0x81}).s("bytes").b({0x90}), "missing field `truncated`",
       "missing field `truncated`"},
      {"content page without bytes and truncated",
       "git_diff",
       {0x80},
       "missing field `bytes`",
       "missing field `bytes`"},
      {"content page bytes as ints", "git_diff",
       B().b({0x83}).s("bytes").b({0x92, 0x68, 0x69}).s("next_cursor").s("2").s("truncated").b({0xc3}), "", ""},
      {"content page bytes as text", "git_diff", B().b({0x81}).s("bytes").s("hi"),
       "invalid type: string \"hi\", expected a sequence", "invalid type: string \"hi\", expected a sequence"},
      {"content page empty bin",
       "git_diff",
       {0xc4, 0x00},
       "invalid length 0, expected struct ContentPage with 3 elements",
       "invalid type: byte array, expected struct ContentPage"},
      {"refs empty array", "git_refs", {0x90}, "", ""},
      {"refs empty bin", "git_refs", {0xc4, 0x00}, "", "invalid type: byte array, expected a sequence"},
      {"refs bin",
       "git_refs",
       {0xc4, 0x01, 0x01},
       "invalid type: integer `1`, expected struct GitRef",
       "invalid type: byte array, expected a sequence"},
      {"refs map",
       "git_refs",
       {0x80},
       "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence"},
      {"ref reversed with extra and int key", "git_refs",
       B().b({0x91, 0x86, 0x04})
           .s("abc")
           .s("current")
           .b({0xc3})
           .s("x")
           .b({0x01})
           .s("kind")
           .s("local")
           .s("short_name")
           .s("main")
           .s("name")
           .s("refs/heads/main"),
       "", ""},
      {"ref current as 1", "git_refs", B().b({0x91, 0x81}).s("current").b({0x01}),
       "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean"},
      {"ref array of 4", "git_refs", B().b({0x91, 0x94}).s("n").s("s").s("k").b({0xc2}),
       "invalid length 4, expected struct GitRef with 5 elements",
       "invalid length 4, expected struct GitRef with 5 elements"},
      {"ref array of 6", "git_refs", B().b({0x91, 0x96}).s("n").s("s").s("k").b({0xc2}).s("o").b({0xc0}),
       "array had incorrect length, expected 5", "invalid length 6, expected 5 elements in sequence"},
  };
  run_value_cases(cases);

  WorkspaceResponse got;
  // The same input as "ref reversed with extra and int key" in the table, read once more to check
  // the value itself. 86 announces six entries for five fields: "x" is skipped, and key 4 stands
  // for the fifth field.
  ASSERT_EQ(decode_error(kind_first("git_refs", B().b({0x91, 0x86, 0x04})
                                                    .s("abc")
                                                    .s("current")
                                                    .b({0xc3})
                                                    .s("x")
                                                    .b({0x01})
                                                    .s("kind")
                                                    .s("local")
                                                    .s("short_name")
                                                    .s("main")
                                                    .s("name")
                                                    .s("refs/heads/main")),
                         kResponse, &got),
            "");
  // The literal follows the declared order, so abc, which came first in the input under key 4,
  // stands last here. Index 9 is git_refs.
  EXPECT_EQ(got, WorkspaceResponse(std::in_place_index<9>,
                                   std::vector<GitRef>{{"refs/heads/main", "main", "local", true, "abc"}}));
}

// A descriptor stands by itself in a shell list and also inside a snapshot, and one snapshot form
// serves two kinds, shell_created and shell_snapshot.
TEST(WorkspaceResponseDecode, ShellRecords) {
  // Six of the seven fields: exit_code is left out, which a map allows. In an array all seven have
  // to be there, so the "descriptor array of 6" case is refused.
  Bytes desc = B().b({0x86})
                   .s("shell_id")
                   .s("s")
                   .s("title")
                   .s("t")
                   .s("cols")
                   .b({80})
                   .s("rows")
                   .b({24})
                   .s("last_output_seq")
                   .b({0})
                   .s("exited")
                   .b({0xc2});
  // Takes the bytes field already encoded, header included, so a case can pass bin, an array of
  // integers or an element out of range while the other four fields stay valid. The descriptor is
  // captured by reference, so the lambda must not outlive it.
  auto snapshot = [&](const Bytes& bytes) {
    return B()
        .b({0x85})
        .s("descriptor")
        .add(desc)
        .s("first_output_seq")
        .b({1})
        .s("last_output_seq")
        .b({2})
        .s("bytes")
        .add(bytes)
        .s("complete_screen")
        .b({0xc3})
        .done();
  };
  // Key 4 in "integer key 4" is last_output_seq, here 7. An exit_code of nil still counts as
  // given, so the second one is a duplicate. 2147483648 is one more than an i32 holds. The bytes
  // of a snapshot may be bin or an integer array on both roads, empty or not, in contrast to a
  // list of records, where held bin is refused. Each integer has to fit a u8, so 256, cd 01 00,
  // fails. A whole snapshot as bin fails straight at its first byte, which is taken for the
  // descriptor.
  std::vector<ValueCase> cases = {
      {"descriptor of 6 entries", "shell_list", B().b({0x91}).add(desc), "", ""},
      {"integer key 4", "shell_list",
       B().b({0x91, 0x87})
           .s("shell_id")
           .s("s")
           .s("title")
           .s("t")
           .s("cols")
           .b({80})
           .s("rows")
           .b({24})
           .b({0x04, 0x07})
           .s("exited")
           .b({0xc2})
           .s("exit_code")
           .b({0xc0}),
       "", ""},
      {"exit code twice", "shell_list", B().b({0x91, 0x82}).s("exit_code").b({0xc0}).s("exit_code").b({0x01}),
       "duplicate field `exit_code`", "duplicate field `exit_code`"},
      {"descriptor array of 8", "shell_list", B().b({0x91, 0x98}).s("s").s("t").b({80, 24, 0, 0xc2, 0xc0, 0xc0}),
       "array had incorrect length, expected 7", "invalid length 8, expected 7 elements in sequence"},
      {"descriptor array of 6", "shell_list", B().b({0x91, 0x96}).s("s").s("t").b({80, 24, 0, 0xc2}),
       "invalid length 6, expected struct ShellDescriptor with 7 elements",
       "invalid length 6, expected struct ShellDescriptor with 7 elements"},
      {"cols 65536", "shell_list", B().b({0x91, 0x81}).s("cols").b({0xce, 0, 1, 0, 0}),
       "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16"},
      {"exited as 1", "shell_list", B().b({0x91, 0x81}).s("exited").b({0x01}),
       "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean"},
      {"exit code too big", "shell_list", B().b({0x91, 0x81}).s("exit_code").b({0xce, 0x80, 0, 0, 0}),
       "invalid value: integer `2147483648`, expected i32", "invalid value: integer `2147483648`, expected i32"},
      {"list bin",
       "shell_list",
       {0xc4, 0x01, 0x41},
       "invalid type: integer `65`, expected struct ShellDescriptor",
       "invalid type: byte array, expected a sequence"},
      {"list empty bin", "shell_list", {0xc4, 0x00}, "", "invalid type: byte array, expected a sequence"},
      {"snapshot bytes bin", "shell_created", snapshot({0xc4, 0x02, 0x68, 0x69}), "", ""},
      {"snapshot bytes ints", "shell_created", snapshot({0x92, 0x68, 0x69}), "", ""},
      {"snapshot bytes empty array", "shell_snapshot", snapshot({0x90}), "", ""},
      {"snapshot bytes empty bin", "shell_snapshot", snapshot({0xc4, 0x00}), "", ""},
      {"snapshot byte 256", "shell_snapshot", snapshot({0x91, 0xcd, 0x01, 0x00}),
       "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8"},
      {"snapshot bin",
       "shell_created",
       {0xc4, 0x01, 0x05},
       "invalid type: integer `5`, expected struct ShellDescriptor",
       "invalid type: byte array, expected struct ShellSnapshot"},
      {"snapshot empty bin",
       "shell_created",
       {0xc4, 0x00},
       "invalid length 0, expected struct ShellSnapshot with 5 elements",
       "invalid type: byte array, expected struct ShellSnapshot"},
      {"snapshot empty", "shell_created", {0x80}, "missing field `descriptor`", "missing field `descriptor`"},
      {"descriptor empty", "shell_list", {0x91, 0x80}, "missing field `shell_id`", "missing field `shell_id`"},
  };
  run_value_cases(cases);

  WorkspaceResponse a, b;
  // The same two payload bytes go in as bin here and as an integer array in the next read, and
  // under different kinds, so the checks below cover both the encoding and the choice of
  // alternative.
  ASSERT_EQ(decode_error(kind_first("shell_created", snapshot({0xc4, 0x02, 0x68, 0x69})), kResponse, &a), "");
  ASSERT_EQ(decode_error(kind_first("shell_snapshot", snapshot({0x92, 0x68, 0x69})), kResponse, &b), "");
  // 12 and 13 are the places of shell_created and shell_snapshot in kAllKinds, counted from 0.
  EXPECT_EQ(a.index(), 12u);
  EXPECT_EQ(b.index(), 13u);
  // The contents are compared, not the variants, which would differ by their index.
  EXPECT_EQ(std::get<12>(a), std::get<13>(b));
  // Just the payload is kept; the bin header c4 and the length 02 are gone.
  EXPECT_EQ(std::get<12>(a).bytes, Bytes({0x68, 0x69}));
  // The descriptor had no exit_code entry, and that has to stay distinct from an exit code of 0.
  EXPECT_EQ(std::get<12>(a).descriptor.exit_code, std::nullopt);
}

// A preview carries its kind among its own fields, not beside a separate value. Even on the
// straight road, fields that stand ahead of the kind therefore have to be kept until it turns up.
TEST(WorkspaceResponseDecode, FilePreviews) {
  // The names stand in index order: text is 0, binary 4 and too_large 5, so a kind of 6 is the
  // first out of range.
  const std::string six = "one of `text`, `image`, `archive`, `database`, `binary`, `too_large`";
  // The two columns agree except for "kind as uint16", where cd 00 04 is accepted as index 4
  // straight and refused held. Bin for entries and text that isn't UTF-8 give the held texts even
  // when the kind comes first. Integer key 0 doesn't stand for the kind here, unlike in the
  // framing. In array form the kind isn't counted: two elements are reported as length 1. Bad
  // bytes in an unknown kind show up as the replacement character, ef bf bd. An archive entry may
  // leave out its fourth element; a database object takes nil for an absent table.
  std::vector<ValueCase> cases = {
      {"kind last", "file", B().b({0x83}).s("path").s("a.bin").s("size").b({10}).s("kind").s("binary"), "", ""},
      {"kind as index", "file", B().b({0x83}).s("kind").b({4}).s("path").s("a.bin").s("size").b({10}), "", ""},
      {"kind as uint16", "file", B().b({0x83}).s("kind").b({0xcd, 0x00, 0x04}).s("path").s("a.bin").s("size").b({10}),
       "", "invalid type: integer `4`, expected variant identifier"},
      {"kind as bin", "file",
       B().b({0x83, 0xc4, 0x04}).raw("kind").b({0xc4, 0x06}).raw("binary").s("path").s("a.bin").s("size").b({10}), "",
       ""},
      {"kind 6", "file", B().b({0x83}).s("kind").b({6}).s("path").s("a.bin").s("size").b({10}),
       "invalid value: integer `6`, expected variant index 0 <= i < 6",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"unknown kind", "file", B().b({0x81}).s("kind").s("txt"), "unknown variant `txt`, expected " + six,
       "unknown variant `txt`, expected " + six},
      {"kind bytes not utf8",
       "file",
       {0x81, 0xa4, 'k', 'i', 'n', 'd', 0xc4, 0x02, 0x74, 0xff},
       "unknown variant `t\xef\xbf\xbd`, expected " + six,
       "unknown variant `t\xef\xbf\xbd`, expected " + six},
      {"two kinds", "file", B().b({0x83}).s("kind").s("binary").s("path").s("a").s("kind").s("binary"),
       "duplicate field `kind`", "duplicate field `kind`"},
      {"no kind", "file", B().b({0x82}).s("path").s("a").s("size").b({1}), "missing field `kind`",
       "missing field `kind`"},
      {"integer key is no tag", "file", B().b({0x82, 0x00}).s("binary").s("path").s("a"), "missing field `kind`",
       "missing field `kind`"},
      {"array", "file", B().b({0x93}).s("binary").s("a.bin").b({10}), "", ""},
      {"array short", "file", B().b({0x92}).s("binary").s("a.bin"),
       "invalid length 1, expected struct variant FilePreview::Binary with 2 elements",
       "invalid length 1, expected struct variant FilePreview::Binary with 2 elements"},
      {"array long", "file", B().b({0x94}).s("binary").s("a.bin").b({10, 1}),
       "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected 2 elements in sequence"},
      {"empty array", "file", {0x90}, "missing field `kind`", "missing field `kind`"},
      {"text unknown key", "file",
       B().b({0x86})
           .s("kind")
           .s("text")
           .s("path")
           .s("p")
           .s("x")
           .b({0x81, 0x01, 0x02})
           .s("language")
           .s("c")
           .s("content")
           .s("int")
           .s("truncated")
           .b({0xc2}),
       "", ""},
      {"text without truncated", "file",
       B().b({0x84}).s("kind").s("text").s("path").s("p").s("language").s("c").s("content").s("x"),
       "missing field `truncated`", "missing field `truncated`"},
      {"text content not utf8", "file",
       B().b({0x85})
           .s("kind")
           .s("text")
           .s("path")
           .s("p")
           .s("language")
           .s("c")
           .s("content")
           .b({0xa1, 0xff})
           .s("truncated")
           .b({0xc2}),
       "invalid value: byte array, expected a string", "invalid value: byte array, expected a string"},
      {"text truncated as text", "file", B().b({0x82}).s("kind").s("text").s("truncated").s("no"),
       "invalid type: string \"no\", expected a boolean", "invalid type: string \"no\", expected a boolean"},
      {"image width too big", "file", B().b({0x82}).s("kind").s("image").s("width").b({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}),
       "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
      {"image bytes", "file",
       B().b({0x87})
           .s("kind")
           .s("image")
           .s("path")
           .s("i")
           .s("mime")
           .s("image/png")
           .s("width")
           .b({1})
           .s("height")
           .b({1})
           .s("bytes")
           .b({0xc4, 0x01, 0x00})
           .s("truncated")
           .b({0xc2}),
       "", ""},
      {"image bytes as ints", "file",
       B().b({0x87})
           .s("kind")
           .s("image")
           .s("path")
           .s("i")
           .s("mime")
           .s("image/png")
           .s("width")
           .b({1})
           .s("height")
           .b({1})
           .s("bytes")
           .b({0x91, 0x00})
           .s("truncated")
           .b({0xc2}),
       "", ""},
      {"archive entry time nil", "file",
       B().b({0x85})
           .s("kind")
           .s("archive")
           .s("path")
           .s("a")
           .s("format")
           .s("zip")
           .s("entries")
           .b({0x91, 0x84})
           .s("path")
           .s("f")
           .s("is_directory")
           .b({0xc2})
           .s("size")
           .b({1})
           .s("modified_unix_seconds")
           .b({0xc0})
           .s("has_more")
           .b({0xc2}),
       "", ""},
      {"archive entry array of 3", "file",
       B().b({0x85})
           .s("kind")
           .s("archive")
           .s("path")
           .s("a")
           .s("format")
           .s("zip")
           .s("entries")
           .b({0x91, 0x93})
           .s("f")
           .b({0xc2, 1})
           .s("has_more")
           .b({0xc2}),
       "", ""},
      {"archive entries as map", "file", B().b({0x82}).s("kind").s("archive").s("entries").b({0x80}),
       "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
      {"archive entries as bin", "file", B().b({0x82}).s("kind").s("archive").s("entries").b({0xc4, 0x00}),
       "invalid type: byte array, expected a sequence", "invalid type: byte array, expected a sequence"},
      {"archive entry as text", "file", B().b({0x82}).s("kind").s("archive").s("entries").b({0x91}).s("x"),
       "invalid type: string \"x\", expected struct ArchiveEntry",
       "invalid type: string \"x\", expected struct ArchiveEntry"},
      {"database object of 3", "file",
       B().b({0x82}).s("kind").s("database").s("objects").b({0x91, 0x93}).s("t").s("table").b({0x90}),
       "invalid type: sequence, expected a string", "invalid type: sequence, expected a string"},
      {"database object of 2", "file",
       B().b({0x82}).s("kind").s("database").s("objects").b({0x91, 0x92}).s("t").s("table"),
       "invalid length 3, expected struct DatabaseObject with 4 elements",
       "invalid length 3, expected struct DatabaseObject with 4 elements"},
      {"database object nil table", "file",
       B().b({0x86})
           .s("kind")
           .s("database")
           .s("path")
           .s("d")
           .s("format")
           .s("sqlite")
           .s("size")
           .b({1})
           .s("objects")
           .b({0x91, 0x94})
           .s("t")
           .s("table")
           .b({0xc0, 0x91, 0x94})
           .s("id")
           .s("INT")
           .b({0xc3, 0xc2})
           .s("has_more")
           .b({0xc2}),
       "", ""},
      {"database column short", "file",
       B().b({0x82})
           .s("kind")
           .s("database")
           .s("objects")
           .b({0x91, 0x94})
           .s("t")
           .s("table")
           .b({0xc0, 0x91, 0x92})
           .s("id")
           .s("INT"),
       "invalid length 2, expected struct DatabaseColumn with 4 elements",
       "invalid length 2, expected struct DatabaseColumn with 4 elements"},
      {"database size negative", "file", B().b({0x82}).s("kind").s("database").s("size").b({0xd0, 0x80}),
       "invalid value: integer `-128`, expected u64", "invalid value: integer `-128`, expected u64"},
      {"too large", "file", B().b({0x84}).s("kind").s("too_large").s("path").s("p").s("size").b({5}).s("limit").b({4}),
       "", ""},
      {"preview as text", "file", B().s("x"), "invalid type: string \"x\", expected internally tagged enum FilePreview",
       "invalid type: string \"x\", expected internally tagged enum FilePreview"},
      {"preview as bin",
       "file",
       {0xc4, 0x00},
       "invalid type: byte array, expected internally tagged enum FilePreview",
       "invalid type: byte array, expected internally tagged enum FilePreview"},
  };
  run_value_cases(cases);

  WorkspaceResponse got;
  // Both tags come late: the preview's kind is its last field, and the framing's kind follows the
  // whole preview, so neither level knows its type until its last entry.
  ASSERT_EQ(
      decode_error(value_first("file", B().b({0x83}).s("path").s("a.bin").s("size").b({10}).s("kind").s("binary")),
                   kResponse, &got),
      "");
  // Index 3 is file, and the kind inside the preview selects the binary record.
  EXPECT_EQ(got, WorkspaceResponse(std::in_place_index<3>, FilePreview(BinaryPreview{"a.bin", 10})));
  // Width 1 and height 2 differ, so swapped fields would show here, while the accepted image cases
  // in the table use 1 for both. The bytes come as an integer array, 91 07, and have to end up as
  // the single byte 07.
  ASSERT_EQ(decode_error(kind_first("file", B().b({0x87})
                                                .s("kind")
                                                .s("image")
                                                .s("path")
                                                .s("i")
                                                .s("mime")
                                                .s("image/png")
                                                .s("width")
                                                .b({1})
                                                .s("height")
                                                .b({2})
                                                .s("bytes")
                                                .b({0x91, 0x07})
                                                .s("truncated")
                                                .b({0xc3})),
                         kResponse, &got),
            "");
  EXPECT_EQ(got,
            WorkspaceResponse(std::in_place_index<3>, FilePreview(ImagePreview{"i", "image/png", 1, 2, {0x07}, true})));
}

}  // namespace workspace_response_decode_test
}  // namespace qv::proto
