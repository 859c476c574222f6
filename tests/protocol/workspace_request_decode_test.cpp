// Decoding workspace requests: every operation on both argument orders and in the array form,
// and the refusals with their texts.
#include <gtest/gtest.h>

#include "protocol/test_bytes.hpp"
#include "protocol/workspace_request.hpp"
#include "protocol/workspace_request_test_support.hpp"

using namespace qv::proto;
using namespace qv::proto::wsreq_test;

namespace workspace_request_decode_test {

// Decodes hand-built MessagePack requests and checks the resulting operation or the exact refusal
// text, with kOk as the text for acceptance. An operation is a pair of op and args that may arrive
// in either order, so the argument tests are tables of encoded args that run_road_cases sends down
// both roads: args read straight once op is known, or held until op turns up. The earlier tests
// take a sample of each operation through several frames and a full envelope. The last ones cover
// the envelope's own fields, forms and nesting limit.
constexpr const char* kOk = "<ok>";

// One sample of every operation, with values that exercise their fields.
std::vector<WorkspaceRequest> samples() {
  // The position in this list has to equal the variant index, which the main test asserts for each
  // sample. Several values sit at or near the edge of their type: the input_seq is 2^64-1, the
  // cols of the resize are 65535, and the snapshot carries 2^40, which needs more than 32 bits. An
  // empty list and an empty text are included as well, since they must survive as empty and not
  // turn into missing fields.
  return {
      req::Capabilities{},
      req::Cancel{"req-7"},
      req::ListDirectory{"src/lib", 40, 50},
      req::SearchFiles{"main", 300},
      req::ReadFile{"img/a.png", 1u << 20, ImageVariant::Original},
      req::GitSummary{},
      req::GitStatus{},
      req::GitDiff{diff_target::Path{"src/a.cpp", true}, "c-2", 65536},
      req::GitHistory{"fix", "ann", "main", std::nullopt, 25},
      req::GitCommitDetail{"0123abcd", "p3", 4096},
      req::GitListRefs{},
      req::GitStage{{"a.txt", "b/c.txt"}},
      req::GitUnstage{{"a.txt"}},
      req::GitDiscard{{}},
      req::GitApplyPatch{"--- a\n+++ b\n", true, false},
      req::GitCheckout{"feature/x"},
      req::GitCreateBranch{"topic", ""},
      req::GitRenameBranch{"main2"},
      req::GitDeleteBranch{"old", true},
      req::GitCreateTag{"v1.0", "HEAD"},
      req::GitCommit{"Fix the thing\n\nBody", false, true},
      req::GitRemote{GitRemoteKind::Pull},
      req::GitCommitAction{GitCommitActionKind::CherryPick, "beef"},
      req::GitReset{"HEAD~2", GitResetMode::Hard},
      req::ShellList{},
      req::ShellCreate{120, 40},
      // Non-empty bytes are written as bin, which only the straight road takes; see below.
      req::ShellInput{"sh-1", 18446744073709551615ULL, {}},
      req::ShellResize{"sh-1", 65535, 0},
      req::ShellSnapshot{"sh-1", 1ULL << 40},
      req::ShellClose{"sh-1"},
      req::ShellCloseAll{},
  };
}

// Tells operations without arguments from those with a record of fields. The numbers are positions
// in the WorkspaceRequest variant, for example 10 for GitListRefs and 24 for ShellList, so
// inserting an operation in the middle shifts them. A unit operation left out here would make the
// main test cut args out of its written bytes instead of using nil.
bool is_unit(const WorkspaceRequest& r) {
  switch (r.index()) {
    case 0:
    case 5:
    case 6:
    case 10:
    case 24:
    case 30: return true;
    default: return false;
  }
}

// Checks the decoded value against want and then the bytes both of them are written as. The form's
// name goes into the trace, because the same operation passes through here many times and a
// failure would otherwise not tell which frame it came from.
void expect_decodes_to(const std::vector<uint8_t>& bytes, const WorkspaceRequest& want, const char* form) {
  SCOPED_TRACE(form);
  auto got = decode_operation(bytes);
  // ASSERT leaves only this helper, so an empty got.value is not dereferenced and the caller still
  // goes on with its next form.
  ASSERT_TRUE(got.value) << got.error;
  EXPECT_TRUE(*got.value == want);
  // Re-encoding the decoded operation gives the writer's bytes again.
  EXPECT_EQ(write_op(*got.value), write_op(want));
}

// Writes each sample once and reuses its args bytes in the other frames, so the reader is tested
// against the writer's own encoding of the arguments. The frames are the map in both orders, the
// two-element array, op given as index or bin, integer keys, and a map with unknown entries.
TEST(WorkspaceRequestDecode, EveryOperationInEveryForm) {
  auto all = samples();
  // A new operation without a sample stops the test here, and the index check in the loop catches
  // a sample at the wrong place.
  ASSERT_EQ(all.size(), kWorkspaceOperationCount);
  for (size_t idx = 0; idx < all.size(); ++idx) {
    const auto& want = all[idx];
    ASSERT_EQ(want.index(), idx);
    const std::string name(operation_name(want));
    SCOPED_TRACE(name);
    // The output starts with the key "operation", ten bytes with its header, as it would stand
    // inside an envelope. decode_operation wants the value alone, so those ten are cut off for the
    // written map.
    const auto written = write_op(want);
    // The writer's own map: "op" first, the straight road.
    const std::vector<uint8_t> map_form(written.begin() + 10, written.end());
    expect_decodes_to(map_form, want, "written map");

    // Unit operations have no fields to cut out, so nil fills the args slot in the frames that
    // follow.
    Mp args;
    if (is_unit(want)) {
      args.nil();
      expect_decodes_to(op_first(name, args).b, want, "op first, nil args");
    } else {
      // Counts the bytes before the args value: 10 for the "operation" key, 1 for the map header,
      // 3 for "op", 1 plus the length for the name and 5 for "args". For cancel that is 10 + 1 + 3
      // + 1 + 6 + 5 = 26. The sum relies on the writer putting op first, and on names of at most
      // 31 characters, whose text header is a single byte.
      const size_t at = 10 + 1 + 3 + 1 + name.size() + 5;  // after "operation", the map, "op", the name, "args"
      args.b.assign(written.begin() + static_cast<long>(at), written.end());
    }
    expect_decodes_to(args_first(name, args).b, want, "args first");
    expect_decodes_to(Mp().arr(2).s(name).add(args).b, want, "array");
    // idx doubles as the operation's number in the encoded form, which ties that numbering to the
    // order of the variant.
    expect_decodes_to(Mp().map(2).s("op").u(idx).s("args").add(args).b, want, "op as index");
    expect_decodes_to(Mp().map(2).s("op").bin(name).s("args").add(args).b, want, "op as bin");
    // Key 0 means op and key 1 means args. With 1 in front, the arguments have to be held in this
    // form as well.
    expect_decodes_to(Mp().map(2).u(1).add(args).u(0).s(name).b, want, "integer keys, args first");
    // Four entries of which two count. "x" carries an array around a map, so skipping it has to
    // step over nested content, and 7 is an integer key past the two known positions.
    expect_decodes_to(Mp().map(4).s("x").arr(1).map(1).s("y").nil().s("args").add(args).u(7).u(1).s("op").s(name).b,
                      want, "ignored keys around");
  }
}

// A bin is refused for this field when args come first, so the non-empty case is covered here with
// an array of integers, which both roads take. 0x69 is sent in the signed int8 form and has to be
// accepted like the unsigned elements, and 0xff checks the top of the byte range.
TEST(WorkspaceRequestDecode, ShellInputBytesAsArrayOnBothRoads) {
  const WorkspaceRequest want = req::ShellInput{"s", 9, {0x68, 0x69, 0xff}};
  auto args = Mp().map(3).s("shell_id").s("s").s("input_seq").u(9).s("bytes").arr(3).u(0x68).i8(0x69).u(0xff);
  // The helper compares the written form of the result with that of want, not with the array sent
  // here, which the writer doesn't have to reproduce.
  expect_decodes_to(op_first("shell_input", args).b, want, "op first");
  expect_decodes_to(args_first("shell_input", args).b, want, "args first");
}

// Writes and reads back each sample inside a full envelope, once without and once with an
// idempotency key. With 31 operations that makes 62 round trips.
TEST(WorkspaceRequestDecode, EnvelopeRoundTrip) {
  for (const auto& op : samples()) {
    for (auto key : {std::optional<std::string>(), std::optional<std::string>("idem-1")}) {
      // The deadline is larger than 2^32, so a value cut to 32 bits on the writing or the reading
      // side would show as a mismatch.
      WorkspaceRequestEnvelope e{"r-1", "proj", 1734000000000ULL, key, op};
      std::vector<uint8_t> bytes;
      Writer w(bytes);
      write(w, e);
      Reader r(bytes);
      EXPECT_TRUE(read<WorkspaceRequestEnvelope>(r) == e) << operation_name(op);
      // Equality alone would miss bytes left unread behind the operation, hence the check that the
      // reader stopped at the very end.
      EXPECT_EQ(r.pos(), bytes.size());
    }
  }
}

// ---- Refusals of the operation value itself ----

const char* const kAllOps =
    "one of `capabilities`, `cancel`, `list_directory`, `search_files`, `read_file`, `git_summary`, `git_status`, "
    "`git_diff`, `git_history`, `git_commit_detail`, `git_list_refs`, `git_stage`, `git_unstage`, `git_discard`, "
    "`git_apply_patch`, `git_checkout`, `git_create_branch`, `git_rename_branch`, `git_delete_branch`, "
    "`git_create_tag`, `git_commit`, `git_remote`, `git_commit_action`, `git_reset`, `shell_list`, `shell_create`, "
    "`shell_input`, `shell_resize`, `shell_snapshot`, `shell_close`, `shell_close_all`";

// Refusals that come from the frame, from op itself or from an args value of the wrong kind. The
// table also fixes which problem is named when there are several: an empty map reports op, not
// args, and a struct operation with op alone reports args.
TEST(WorkspaceRequestDecode, OperationFormErrors) {
  // A valid argument record, for the rows where only the surrounding frame is wrong.
  const Mp cancel_args = Mp().map(1).s("target_request_id").s("r");
  struct Case {
    const char* what;
    Mp input;
    std::string error;
  };
  // An op index has to be unsigned and below 31: 31 is one too far, and the signed form of 0 is
  // refused although its value is in range. In a bin each byte counts as an integer element, so
  // {0xc4, 0x02, 0x01, 0x05} names operation 1, cancel, and then offers 5 as its args. Invalid
  // UTF-8 is treated by type: in a bin name the bad byte becomes U+FFFD inside the unknown variant
  // text, while a str fails on its encoding.
  const std::vector<Case> cases = {
      {"unit op with empty map args", Mp().map(2).s("op").s("capabilities").s("args").map(0),
       "invalid type: map, expected unit variant WorkspaceRequest::Capabilities"},
      {"array of one", Mp().arr(1).s("capabilities"),
       "invalid length 1, expected adjacently tagged enum WorkspaceRequest"},
      {"empty array", Mp().arr(0), "invalid length 0, expected adjacently tagged enum WorkspaceRequest"},
      {"array of three", Mp().arr(3).s("capabilities").nil().u(1), "array had incorrect length, expected 2"},
      {"struct op without args", Mp().map(1).s("op").s("cancel"), "missing field `args`"},
      {"args without op", Mp().map(1).s("args").add(cancel_args), "missing field `op`"},
      {"empty map", Mp().map(0), "missing field `op`"},
      {"only ignored keys", Mp().map(1).s("opx").u(1), "missing field `op`"},
      {"args as array", op_first("cancel", Mp().arr(1).s("r")),
       "invalid type: sequence, expected struct variant WorkspaceRequest::Cancel"},
      {"args as bin", op_first("cancel", Mp().bin("r")),
       "invalid type: byte array, expected struct variant WorkspaceRequest::Cancel"},
      {"args nil", op_first("cancel", Mp().nil()),
       "invalid type: unit value, expected struct variant WorkspaceRequest::Cancel"},
      {"op twice", Mp().map(2).s("op").s("git_status").s("op").s("git_status"), "duplicate field `op`"},
      {"op twice after args", Mp().map(3).s("op").s("cancel").s("args").add(cancel_args).s("op").s("cancel"),
       "duplicate field `op`"},
      {"args twice, op first", Mp().map(3).s("op").s("cancel").s("args").add(cancel_args).s("args").add(cancel_args),
       "duplicate field `args`"},
      {"args twice, args first", Mp().map(3).s("args").add(cancel_args).s("args").add(cancel_args).s("op").s("cancel"),
       "duplicate field `args`"},
      {"names are case-sensitive", Mp().map(1).s("op").s("Cancel"),
       std::string("unknown variant `Cancel`, expected ") + kAllOps},
      {"bin name with invalid UTF-8", Mp().map(1).s("op").raw({0xc4, 0x02, 'a', 0xff}),
       std::string("unknown variant `a\xEF\xBF\xBD`, expected ") + kAllOps},
      {"str name with invalid UTF-8", Mp().map(1).s("op").s_raw({0xff}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"index too large", Mp().map(1).s("op").u(31), "invalid value: integer `31`, expected variant index 0 <= i < 31"},
      {"negative index", Mp().map(1).s("op").i(-1), "invalid type: integer `-1`, expected variant identifier"},
      {"signed form of 0", Mp().map(1).s("op").i8(0), "invalid type: integer `0`, expected variant identifier"},
      {"op as nil", Mp().map(1).s("op").nil(), "invalid type: unit value, expected variant identifier"},
      {"bare name", Mp().s("git_status"),
       "invalid type: string \"git_status\", expected adjacently tagged enum WorkspaceRequest"},
      {"nil operation", Mp().nil(), "invalid type: unit value, expected adjacently tagged enum WorkspaceRequest"},
      {"reserved marker", Mp().raw({0xc1}), "wrong msgpack marker Reserved"},
      {"key of another kind", Mp().map(1).nil().s("x"),
       "invalid type: unit value, expected \"op\", \"args\", or other ignored fields"},
      {"negative key", Mp().map(1).i(-1).s("x"),
       "invalid type: integer `-1`, expected \"op\", \"args\", or other ignored fields"},
      {"bin of no bytes", Mp().raw({0xc4, 0x00}), "invalid length 0, expected adjacently tagged enum WorkspaceRequest"},
      {"bin of one byte", Mp().raw({0xc4, 0x01, 0x01}),
       "invalid length 1, expected adjacently tagged enum WorkspaceRequest"},
      {"bin naming a struct op", Mp().raw({0xc4, 0x02, 0x01, 0x05}),
       "invalid type: integer `5`, expected struct variant WorkspaceRequest::Cancel"},
      {"bin naming a unit op", Mp().raw({0xc4, 0x03, 0x00, 0x00, 0x00}),
       "invalid type: integer `0`, expected unit variant WorkspaceRequest::Capabilities"},
      {"bin with a bad index", Mp().raw({0xc4, 0x02, 0x1f, 0x00}),
       "invalid value: integer `31`, expected variant index 0 <= i < 31"},
      // Held arguments are checked for well-formedness before the operation is known.
      {"held args with a reserved marker", Mp().map(2).s("args").arr(1).raw({0xc1}).s("op").s("cancel"),
       "wrong msgpack marker Reserved"},
      {"held args cut short", Mp().map(2).s("args").map(1).s("target_request_id").raw({0xa5, 'a'}),
       "IO error while reading data: unexpected end of file"},
      {"op map cut short", Mp().map(2).s("op").s("cancel"),
       "IO error while reading marker: failed to fill whole buffer"},
      // Announced counts are not trusted: the input ends long before them.
      {"held args announcing 2^32-1 entries", Mp().map(2).s("args").raw({0xdf, 0xff, 0xff, 0xff, 0xff}),
       "IO error while reading marker: failed to fill whole buffer"},
      {"input bytes announcing 2^32-1 elements",
       op_first("shell_input", Mp().map(1).s("bytes").raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01})),
       "IO error while reading marker: failed to fill whole buffer"},
      {"paths announcing 2^32-1 elements",
       op_first("git_stage", Mp().map(1).s("paths").raw({0xdd, 0xff, 0xff, 0xff, 0xff})),
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.input.b), c.error) << c.what;
  }
}

// Frames that have to be accepted. For a unit operation op alone is enough, a nil in the args slot
// of the array counts as no arguments, and the index may be wider than needed: u16(6) still
// selects git_status.
TEST(WorkspaceRequestDecode, AcceptedOperationShapes) {
  // An array holding 1 and a map that in turn holds an array with nil, so skipping an unknown key
  // has to walk through three levels.
  const Mp nested = Mp().arr(2).u(1).map(1).s("k").arr(1).nil();
  struct Case {
    const char* what;
    Mp input;
    WorkspaceRequest want;
  };
  // Unknown keys are passed over before and after op, and a key that isn't valid UTF-8 counts as
  // unknown instead of failing the decode. Key 2 is ignored because only the positions 0 and 1
  // have a meaning. In that row the 3 behind the raw key is its value and not another key, which
  // is why the map announces three entries.
  const std::vector<Case> cases = {
      {"op only", Mp().map(1).s("op").s("capabilities"), req::Capabilities{}},
      {"op as index", Mp().map(1).s("op").u(0), req::Capabilities{}},
      {"op as uint16 index", Mp().map(1).s("op").u16(6), req::GitStatus{}},
      {"array with nil args", Mp().arr(2).s("capabilities").nil(), req::Capabilities{}},
      {"ignored keys around", Mp().map(3).s("a").u(1).s("op").s("git_status").s("b").add(nested), req::GitStatus{}},
      {"ignored integer and str keys", Mp().map(3).u(2).add(nested).s_raw({0xff}).u(3).s("op").s("git_list_refs"),
       req::GitListRefs{}},
      {"args first, cancel", args_first("cancel", Mp().map(1).s("target_request_id").s("t")), req::Cancel{"t"}},
  };
  for (const auto& c : cases) {
    auto got = decode_operation(c.input.b);
    // Keeps the next line from dereferencing an empty result. In the test body it also ends the
    // test, so later rows stay unrun after a failure here.
    ASSERT_TRUE(got.value) << c.what << ": " << got.error;
    EXPECT_TRUE(*got.value == c.want) << c.what;
  }
}

// Nesting: the held arguments are re-read with the budget left where they stood, so the limit
// falls at the same depth on both roads.
TEST(WorkspaceRequestDecode, NestingBudgetIsTheSameOnBothRoads) {
  // The operation map and the args map take two units; 1021 more stay within 1023 open.
  for (auto road : {&op_first, &args_first}) {
    EXPECT_EQ(decode_error(road("cancel", args_with_depth(1021)).b), kOk);
    EXPECT_EQ(decode_error(road("cancel", args_with_depth(1022)).b), "depth limit exceeded");
  }
}

// ---- Argument records: each input on the straight road (op first) and the buffered road ----

struct RoadCase {
  const char* what;
  const char* op;
  // The encoded args value alone; run_road_cases puts the operation frame around it in both
  // orders.
  Mp args;
  std::string straight;  // kOk or the error text
  // Kept apart from straight because a held value is described by its content: a str in a u16
  // field is reported here as the string "50", but on the straight road as the marker FixStr(2).
  std::string buffered;
  // Refused rows can leave this out. A row accepted on only one road still sets it, and it is then
  // compared on that road alone.
  std::optional<WorkspaceRequest> want = std::nullopt;  // checked where a road accepts
};

// Runs each row twice from the same args bytes, first with op in front and then with args in
// front. Acceptance and refusal go through one string comparison, so a row can expect kOk on one
// road and an error text on the other.
void run_road_cases(const std::vector<RoadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool buffered : {false, true}) {
      auto bytes = buffered ? args_first(c.op, c.args).b : op_first(c.op, c.args).b;
      auto got = decode_operation(bytes);
      const std::string& expected = buffered ? c.buffered : c.straight;
      // EXPECT keeps going after a mismatch, so a row that fails on both roads reports both in one
      // run.
      EXPECT_EQ(got.value ? std::string(kOk) : got.error, expected) << (buffered ? "args first" : "op first");
      // Both have to be present: a refused decode has no value, and a row may come without an
      // expectation.
      if (got.value && c.want) {
        EXPECT_TRUE(*got.value == *c.want) << (buffered ? "args first" : "op first");
      }
    }
  }
}

// Puts a map header in front of entries that are already encoded one after another. n counts pairs
// of key and value, not single items, and has to match them: path, offset and limit with their
// values make 3.
Mp list_dir(const Mp& entries, int n) { return Mp().map(static_cast<uint64_t>(n)).add(entries); }

// Argument records with text and integer fields. Entries may come in another order, unknown ones
// are skipped, and a field can be named by its position instead of its text. The record has to be
// a map, so the array of "src", 0 and 50 is refused, although the operation around it may itself
// be an array.
TEST(WorkspaceRequestArgs, FileQueries) {
  const auto ld = [](Mp entries, int n) { return list_dir(entries, n); };
  const WorkspaceRequest src_0_50 = req::ListDirectory{"src", 0, 50};
  // u16 takes 65535 and refuses 65536, -1 and 10.0; u32 stops the same way after 4294967295. A
  // signed 5 is fine as a value, but a signed 0 is refused as a key. Position keys depend on the
  // road: uint16 0 works straight and fails when held, while a fixint or uint64 0 works on both. A
  // bad value is reported before a missing field, and among missing fields the first in record
  // order wins, so limit alone gives path.
  run_road_cases({
      {"fields in order", "list_directory", ld(Mp().s("path").s("src").s("offset").u(0).s("limit").u(50), 3), kOk, kOk,
       src_0_50},
      {"fields in another order with an extra entry", "list_directory",
       ld(Mp().s("limit").u(50).s("extra").arr(1).map(1).s("k").f64(1.5).s("path").s("src").s("offset").u(0), 4), kOk,
       kOk, src_0_50},
      {"positional args", "list_directory", Mp().arr(3).s("src").u(0).u(50),
       "invalid type: sequence, expected struct variant WorkspaceRequest::ListDirectory",
       "invalid type: sequence, expected struct variant WorkspaceRequest::ListDirectory"},
      {"u16 at its limit", "list_directory", ld(Mp().s("path").s("").s("offset").u(65535).s("limit").u(0), 3), kOk, kOk,
       req::ListDirectory{"", 65535, 0}},
      {"u16 past its limit", "list_directory", ld(Mp().s("path").s("").s("offset").u(65536).s("limit").u(0), 3),
       "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16"},
      {"negative u16", "list_directory", ld(Mp().s("path").s("").s("offset").i(-1).s("limit").u(0), 3),
       "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u16"},
      {"float u16", "list_directory", ld(Mp().s("path").s("").s("offset").u(0).s("limit").f64(10.0), 3),
       "invalid type: floating point `10.0`, expected u16", "invalid type: floating point `10.0`, expected u16"},
      {"int8 holding 5", "list_directory", ld(Mp().s("path").s("").s("offset").i8(5).s("limit").u(1), 3), kOk, kOk,
       req::ListDirectory{"", 5, 1}},
      {"str in a number field", "list_directory", ld(Mp().s("path").s("").s("offset").u(0).s("limit").s("50"), 3),
       "wrong msgpack marker FixStr(2)", "invalid type: string \"50\", expected u16"},
      {"map in a number field", "list_directory", ld(Mp().s("path").s("").s("offset").map(0).s("limit").u(1), 3),
       "wrong msgpack marker FixMap(0)", "invalid type: map, expected u16"},
      {"path twice", "list_directory", ld(Mp().s("path").s("a").s("path").s("a"), 2), "duplicate field `path`",
       "duplicate field `path`"},
      {"first missing field in order", "list_directory", ld(Mp().s("limit").u(10), 1), "missing field `path`",
       "missing field `path`"},
      {"a bad value comes before a missing field", "list_directory", ld(Mp().s("limit").u(65536), 1),
       "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16"},
      {"fixint positions", "list_directory", ld(Mp().u(0).s("src").u(1).u(0).u(2).u(50).u(3).arr(0), 4), kOk, kOk,
       src_0_50},
      {"uint16 position", "list_directory", ld(Mp().u16(0).s("src").u(1).u(0).u(2).u(50), 3), kOk,
       "invalid type: integer `0`, expected field identifier", src_0_50},
      {"uint64 position", "list_directory", ld(Mp().u64(0).s("src").u(1).u(0).u(2).u(50), 3), kOk, kOk, src_0_50},
      {"signed position", "list_directory", ld(Mp().i8(0).s("src"), 1),
       "invalid type: integer `0`, expected field identifier", "invalid type: integer `0`, expected field identifier"},
      {"nil key", "list_directory", ld(Mp().nil().s("src"), 1), "invalid type: unit value, expected field identifier",
       "invalid type: unit value, expected field identifier"},
      {"text as bin", "list_directory", ld(Mp().s("path").bin("src").s("offset").u(0).s("limit").u(50), 3), kOk, kOk,
       src_0_50},
      {"bin that is not UTF-8", "list_directory", ld(Mp().s("path").raw({0xc4, 0x01, 0xff}), 1),
       "invalid value: byte array, expected a string", "invalid value: byte array, expected a string"},
      {"str that is not UTF-8", "list_directory", ld(Mp().s("path").s_raw({'a', 0xc3}), 1),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1",
       "invalid value: byte array, expected a string"},
      {"text as integer", "search_files", Mp().map(2).s("query").u(5).s("limit").u(1),
       "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
      {"key differing in case is ignored", "search_files", Mp().map(2).s("Query").s("q").s("limit").u(1),
       "missing field `query`", "missing field `query`"},
      {"key that is not UTF-8 is ignored", "search_files",
       Mp().map(3).s_raw({0xff}).u(1).s("query").s("q").s("limit").u(1), kOk, kOk, req::SearchFiles{"q", 1}},
      {"u32 at its limit", "read_file",
       Mp().map(3).s("path").s("p").s("max_bytes").u(4294967295ULL).s("image_variant").s("original"), kOk, kOk,
       req::ReadFile{"p", 4294967295U, ImageVariant::Original}},
      {"u32 past its limit", "read_file",
       Mp().map(3).s("path").s("p").s("max_bytes").u(4294967296ULL).s("image_variant").s("original"),
       "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
      {"cancel with the empty text", "cancel", Mp().map(1).s("target_request_id").s(""), kOk, kOk, req::Cancel{""}},
      {"unit op with nil", "capabilities", Mp().nil(), kOk, kOk, req::Capabilities{}},
      {"unit op with a map", "git_summary", Mp().map(0),
       "invalid type: map, expected unit variant WorkspaceRequest::GitSummary",
       "invalid type: map, expected unit variant WorkspaceRequest::GitSummary"},
      {"unit op with a str", "git_list_refs", Mp().s("x"),
       "invalid type: string \"x\", expected unit variant WorkspaceRequest::GitListRefs",
       "invalid type: string \"x\", expected unit variant WorkspaceRequest::GitListRefs"},
  });
}

// Sends no cursor and a max_bytes of 100, so the expected values below carry nullopt and 100. Only
// the encoded target varies between rows.
Mp diff_args(const Mp& target) { return Mp().map(2).s("target").add(target).s("max_bytes").u(100); }

// Sets optional and required fields side by side. cursor may be absent or nil with the same
// result, whereas a missing author is refused and an empty author is a proper value.
TEST(WorkspaceRequestArgs, DiffHistoryAndCursors) {
  const WorkspaceRequest wt = req::GitDiff{diff_target::WorkingTree{}, std::nullopt, 100};
  // A cursor given first as nil and then as text is a duplicate, so having seen the key must be
  // remembered apart from the value, which is still unset after the nil. The row with the number 5
  // fails on the cursor although target and max_bytes are absent too, because values are checked
  // as they are read and missing fields only at the end.
  run_road_cases({
      {"without cursor", "git_diff", diff_args(Mp().map(1).s("kind").s("working_tree")), kOk, kOk, wt},
      {"cursor nil", "git_diff",
       Mp().map(3).s("target").map(1).s("kind").s("working_tree").s("cursor").nil().s("max_bytes").u(100), kOk, kOk,
       wt},
      {"cursor as a number", "git_diff", Mp().map(1).s("cursor").u(5), "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {"cursor twice, the first nil", "git_diff", Mp().map(2).s("cursor").nil().s("cursor").s("c"),
       "duplicate field `cursor`", "duplicate field `cursor`"},
      {"no target", "git_diff", Mp().map(2).s("cursor").nil().s("max_bytes").u(1024), "missing field `target`",
       "missing field `target`"},
      {"history without author", "git_history", Mp().map(3).s("query").s("").s("reference").s("").s("limit").u(5),
       "missing field `author`", "missing field `author`"},
      {"history with empty texts", "git_history",
       Mp().map(4).s("query").s("").s("author").s("").s("reference").s("").s("limit").u(5), kOk, kOk,
       req::GitHistory{"", "", "", std::nullopt, 5}},
      {"commit detail with cursor", "git_commit_detail",
       Mp().map(3).s("oid").s("abc").s("cursor").s("n").s("max_bytes").u(10), kOk, kOk,
       req::GitCommitDetail{"abc", "n", 10}},
  });
}

// A target keeps its kind in the same map as its fields, so kind may stand before, between or
// after them. In the array form kind is the first element, and the lengths in the errors count
// only what follows it: "path", "a", false and nil are reported as length 3 where 2 are expected.
TEST(WorkspaceRequestArgs, DiffTargets) {
  const WorkspaceRequest wt = req::GitDiff{diff_target::WorkingTree{}, std::nullopt, 100};
  const WorkspaceRequest path_a = req::GitDiff{diff_target::Path{"a", false}, std::nullopt, 100};
  const WorkspaceRequest commit_abc = req::GitDiff{diff_target::Commit{"abc"}, std::nullopt, 100};
  // working_tree skips extra map entries but refuses extra array elements. The target's fields are
  // held in any case, so a uint16 position among them fails even with op first, while a uint16
  // kind index works there and fails only when the whole args are held. The duplicate row gives
  // path once by name and once as position 0, which count as the same field. Kind indices run from
  // 0 to 3, with 3 for commit. A kind with invalid UTF-8 is refused on both roads, with different
  // texts.
  run_road_cases({
      {"unit target ignores a rest map", "git_diff",
       diff_args(Mp().map(2).s("kind").s("working_tree").s("path").s("x")), kOk, kOk, wt},
      {"unit target as array", "git_diff", diff_args(Mp().arr(1).s("working_tree")), kOk, kOk, wt},
      {"unit target with surplus elements", "git_diff", diff_args(Mp().arr(2).s("working_tree").u(1)),
       "invalid length 1, expected 0 elements in sequence", "invalid length 1, expected 0 elements in sequence"},
      {"staged", "git_diff", diff_args(Mp().map(1).s("kind").s("staged")), kOk, kOk,
       req::GitDiff{diff_target::Staged{}, std::nullopt, 100}},
      {"path without staged", "git_diff", diff_args(Mp().map(2).s("kind").s("path").s("path").s("src/a")),
       "missing field `staged`", "missing field `staged`"},
      {"path as array", "git_diff", diff_args(Mp().arr(3).s("path").s("a").f()), kOk, kOk, path_a},
      {"path array too short", "git_diff", diff_args(Mp().arr(2).s("path").s("src/a")),
       "invalid length 1, expected struct variant GitDiffTarget::Path with 2 elements",
       "invalid length 1, expected struct variant GitDiffTarget::Path with 2 elements"},
      {"path array too long", "git_diff", diff_args(Mp().arr(4).s("path").s("a").f().nil()),
       "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected 2 elements in sequence"},
      {"commit array too long", "git_diff", diff_args(Mp().arr(3).s("commit").s("abc").u(1)),
       "invalid length 2, expected 1 element in sequence", "invalid length 2, expected 1 element in sequence"},
      {"commit array too short", "git_diff", diff_args(Mp().arr(1).s("commit")),
       "invalid length 0, expected struct variant GitDiffTarget::Commit with 1 element",
       "invalid length 0, expected struct variant GitDiffTarget::Commit with 1 element"},
      {"tag after the fields", "git_diff", diff_args(Mp().map(3).s("path").s("a").s("staged").f().s("kind").s("path")),
       kOk, kOk, path_a},
      {"tag between the fields", "git_diff",
       diff_args(Mp().map(3).s("path").s("a").s("kind").s("path").s("staged").f()), kOk, kOk, path_a},
      {"staged not a boolean", "git_diff", diff_args(Mp().map(3).s("path").s("a").s("staged").u(1).s("kind").s("path")),
       "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean"},
      {"staged as a str", "git_diff", diff_args(Mp().map(3).s("path").s("a").s("staged").s("no").s("kind").s("path")),
       "invalid type: string \"no\", expected a boolean", "invalid type: string \"no\", expected a boolean"},
      {"path given twice", "git_diff",
       diff_args(Mp().map(4).s("kind").s("path").s("path").s("a").u(0).s("b").s("staged").f()),
       "duplicate field `path`", "duplicate field `path`"},
      // The fields around the tag are always held, so a uint16 position is refused on both roads.
      {"uint16 position in the rest", "git_diff", diff_args(Mp().map(2).s("kind").s("commit").u16(0).s("abc")),
       "invalid type: integer `0`, expected field identifier", "invalid type: integer `0`, expected field identifier"},
      {"fixint position in the rest", "git_diff", diff_args(Mp().map(2).s("kind").s("commit").u(0).s("abc")), kOk, kOk,
       commit_abc},
      {"target as a name", "git_diff", diff_args(Mp().s("staged")),
       "invalid type: string \"staged\", expected internally tagged enum GitDiffTarget",
       "invalid type: string \"staged\", expected internally tagged enum GitDiffTarget"},
      {"target as bin", "git_diff", diff_args(Mp().bin("staged")),
       "invalid type: byte array, expected internally tagged enum GitDiffTarget",
       "invalid type: byte array, expected internally tagged enum GitDiffTarget"},
      {"empty target map", "git_diff", diff_args(Mp().map(0)), "missing field `kind`", "missing field `kind`"},
      {"empty target array", "git_diff", diff_args(Mp().arr(0)), "missing field `kind`", "missing field `kind`"},
      {"kind twice", "git_diff", diff_args(Mp().map(2).s("kind").s("staged").s("kind").s("staged")),
       "duplicate field `kind`", "duplicate field `kind`"},
      {"kind as bin key", "git_diff", diff_args(Mp().map(1).bin("kind").s("staged")), kOk, kOk,
       req::GitDiff{diff_target::Staged{}, std::nullopt, 100}},
      {"kind as index", "git_diff", diff_args(Mp().map(2).s("kind").u(3).s("oid").s("abc")), kOk, kOk, commit_abc},
      {"kind index as uint16", "git_diff", diff_args(Mp().map(2).s("kind").u16(3).s("oid").s("abc")), kOk,
       "invalid type: integer `3`, expected variant identifier", commit_abc},
      {"kind index too large", "git_diff", diff_args(Mp().map(2).s("kind").u(4).s("oid").s("abc")),
       "invalid value: integer `4`, expected variant index 0 <= i < 4",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"unknown kind", "git_diff", diff_args(Mp().map(1).s("kind").s("tree")),
       "unknown variant `tree`, expected one of `working_tree`, `staged`, `path`, `commit`",
       "unknown variant `tree`, expected one of `working_tree`, `staged`, `path`, `commit`"},
      {"kind str not UTF-8", "git_diff", diff_args(Mp().map(1).s("kind").s_raw({0xff})),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0",
       "unknown variant `\xEF\xBF\xBD`, expected one of `working_tree`, `staged`, `path`, `commit`"},
  });
}

// Covers lists of paths, flags and the reset mode. An empty list and an empty start point are
// valid values, while the same fields left out are refused, so a decoder must not treat empty as
// missing.
TEST(WorkspaceRequestArgs, GitMutations) {
  // A position past the last field is skipped like an unknown key: 3 in the three-field patch
  // record does nothing, but 1 in the one-field stage record leaves paths missing. Flags take only
  // booleans; 1, nil and "true" are refused. A bin in place of the path list is opened as a
  // sequence on the straight road, so an empty one gives an empty list and "a" fails on its
  // integer 97, while a held bin is refused as a byte array. Keys must match exactly, so "paths "
  // with a blank is unknown.
  run_road_cases({
      {"empty path list", "git_stage", Mp().map(1).s("paths").arr(0), kOk, kOk, req::GitStage{}},
      {"positional args", "git_stage", Mp().arr(1).arr(1).s("a.txt"),
       "invalid type: sequence, expected struct variant WorkspaceRequest::GitStage",
       "invalid type: sequence, expected struct variant WorkspaceRequest::GitStage"},
      {"nil args", "git_stage", Mp().nil(),
       "invalid type: unit value, expected struct variant WorkspaceRequest::GitStage",
       "invalid type: unit value, expected struct variant WorkspaceRequest::GitStage"},
      {"key order is free", "git_apply_patch", Mp().map(3).s("cached").t().s("patch").s("p").s("reverse").f(), kOk, kOk,
       req::GitApplyPatch{"p", false, true}},
      {"positions, with one past the end", "git_apply_patch",
       Mp().map(4).u(0).s("p").u(1).f().u(2).t().u(3).arr(1).u(1), kOk, kOk, req::GitApplyPatch{"p", false, true}},
      {"position 1 of a one-field record is ignored", "git_stage", Mp().map(1).u(1).arr(1).s("a.txt"),
       "missing field `paths`", "missing field `paths`"},
      {"empty start point", "git_create_branch", Mp().map(2).s("name").s("b").s("start_point").s(""), kOk, kOk,
       req::GitCreateBranch{"b", ""}},
      {"no start point", "git_create_branch", Mp().map(1).s("name").s("b"), "missing field `start_point`",
       "missing field `start_point`"},
      {"extra key ignored", "git_rename_branch", Mp().map(2).s("name").s("main").s("from").s("master"), kOk, kOk,
       req::GitRenameBranch{"main"}},
      {"integer flag", "git_commit", Mp().map(1).s("amend").u(1), "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {"nil flag", "git_commit", Mp().map(1).s("amend").nil(), "invalid type: unit value, expected a boolean",
       "invalid type: unit value, expected a boolean"},
      {"str flag", "git_commit", Mp().map(1).s("amend").s("true"), "wrong msgpack marker FixStr(4)",
       "invalid type: string \"true\", expected a boolean"},
      {"no push_after", "git_commit", Mp().map(2).s("message").s("m").s("amend").f(), "missing field `push_after`",
       "missing field `push_after`"},
      {"force twice", "git_delete_branch", Mp().map(2).s("force").t().s("force").t(), "duplicate field `force`",
       "duplicate field `force`"},
      {"empty reset", "git_reset", Mp().map(0), "missing field `oid`", "missing field `oid`"},
      {"reset without mode", "git_reset", Mp().map(1).s("oid").s("a"), "missing field `mode`", "missing field `mode`"},
      {"unknown mode", "git_reset", Mp().map(2).s("oid").s("a").s("mode").s("medium"),
       "unknown variant `medium`, expected one of `soft`, `mixed`, `hard`",
       "unknown variant `medium`, expected one of `soft`, `mixed`, `hard`"},
      {"mode as an empty map", "git_reset", Mp().map(2).s("oid").s("a").s("mode").map(0),
       "array had incorrect length, expected 0", "invalid value: map, expected map with a single key"},
      {"paths as empty bin", "git_discard", Mp().map(1).s("paths").raw({0xc4, 0x00}), kOk,
       "invalid type: byte array, expected a sequence", req::GitDiscard{}},
      {"paths as bin holding a", "git_discard", Mp().map(1).s("paths").bin("a"),
       "invalid type: integer `97`, expected a string", "invalid type: byte array, expected a sequence"},
      {"a path that is a number", "git_stage", Mp().map(1).s("paths").arr(2).s("a.txt").u(5),
       "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
      {"paths as a str", "git_stage", Mp().map(1).s("paths").s("a.txt"),
       "invalid type: string \"a.txt\", expected a sequence", "invalid type: string \"a.txt\", expected a sequence"},
      {"paths as bin texts", "git_unstage", Mp().map(1).s("paths").arr(1).bin("x/y"), kOk, kOk,
       req::GitUnstage{{"x/y"}}},
      {"uint16 key 0", "git_stage", Mp().map(1).u16(0).arr(0), kOk,
       "invalid type: integer `0`, expected field identifier", req::GitStage{}},
      {"int8 key 0", "git_stage", Mp().map(1).i8(0).arr(0), "invalid type: integer `0`, expected field identifier",
       "invalid type: integer `0`, expected field identifier"},
      {"key with a trailing blank", "git_stage", Mp().map(1).s("paths ").arr(0), "missing field `paths`",
       "missing field `paths`"},
  });
}

// An enumeration without data can be given as its name, as an index, or as a one-entry map from
// either of these to nil. The roads part over the bare index: read straight it is accepted, but a
// held value has to be a string or a map.
TEST(WorkspaceRequestArgs, UnitEnumerationForms) {
  const WorkspaceRequest push = req::GitRemote{GitRemoteKind::Push};
  const auto remote = [](Mp kind) { return Mp().map(1).s("kind").add(kind); };
  // Takes the encoded variant, so a row can put any MessagePack value into the field while path
  // and max_bytes stay valid, as remote does for kind.
  const auto read_file = [](Mp variant) {
    return Mp().map(3).s("path").s("p").s("max_bytes").u(1).s("image_variant").add(variant);
  };
  const WorkspaceRequest thumb = req::ReadFile{"p", 1, ImageVariant::Thumbnail};
  const WorkspaceRequest original = req::ReadFile{"p", 1, ImageVariant::Original};
  // push has index 2, after fetch and pull; thumbnail is 0 and original 1. The one-entry map with
  // an empty map inside is the only form here that the held road accepts and the straight one
  // refuses. An index out of range gets two texts, since the held road refuses an integer whatever
  // its size. Maps with no entry or two entries fail on both roads. The names in an error are
  // listed with "one of" when there are three and joined by "or" when there are two.
  run_road_cases({
      {"name", "git_remote", remote(Mp().s("push")), kOk, kOk, push},
      {"one-entry map with nil", "git_remote", remote(Mp().map(1).s("push").nil()), kOk, kOk, push},
      {"index", "git_remote", remote(Mp().u(2)), kOk, "invalid type: integer `2`, expected string or map", push},
      {"one-entry map with an empty map", "git_remote", remote(Mp().map(1).s("push").map(0)),
       "wrong msgpack marker FixMap(0)", kOk, push},
      {"one-entry map with 1", "git_remote", remote(Mp().map(1).s("fetch").u(1)), "wrong msgpack marker FixPos(1)",
       "invalid type: integer `1`, expected unit"},
      {"empty map", "git_remote", remote(Mp().map(0)), "array had incorrect length, expected 0",
       "invalid value: map, expected map with a single key"},
      {"two-entry map", "git_remote", remote(Mp().map(2).s("push").nil().s("pull").nil()),
       "array had incorrect length, expected 2", "invalid value: map, expected map with a single key"},
      {"map keyed by index", "git_remote", remote(Mp().map(1).u(2).nil()), kOk, kOk, push},
      {"map keyed by uint16 index", "git_remote", remote(Mp().map(1).u16(2).nil()), kOk,
       "invalid type: integer `2`, expected variant identifier", push},
      {"nil", "git_remote", remote(Mp().nil()), "invalid type: unit value, expected variant identifier",
       "invalid type: unit value, expected string or map"},
      {"three names in the error", "git_remote", remote(Mp().s("Fetch")),
       "unknown variant `Fetch`, expected one of `fetch`, `pull`, `push`",
       "unknown variant `Fetch`, expected one of `fetch`, `pull`, `push`"},
      {"image variant by name", "read_file", read_file(Mp().s("thumbnail")), kOk, kOk, thumb},
      {"image variant as a map", "read_file", read_file(Mp().map(1).s("thumbnail").nil()), kOk, kOk, thumb},
      {"image variant as bin", "read_file", read_file(Mp().bin("thumbnail")), kOk,
       "invalid type: byte array, expected string or map", thumb},
      {"image variant as 1", "read_file", read_file(Mp().u(1)), kOk,
       "invalid type: integer `1`, expected string or map", original},
      {"image variant as 2", "read_file", read_file(Mp().u(2)),
       "invalid value: integer `2`, expected variant index 0 <= i < 2",
       "invalid type: integer `2`, expected string or map"},
      {"two names in the error", "read_file", read_file(Mp().s("Thumbnail")),
       "unknown variant `Thumbnail`, expected `thumbnail` or `original`",
       "unknown variant `Thumbnail`, expected `thumbnail` or `original`"},
      {"commit action", "git_commit_action", Mp().map(2).s("kind").s("cherry_pick").s("oid").s("o"), kOk, kOk,
       req::GitCommitAction{GitCommitActionKind::CherryPick, "o"}},
      {"commit action index too large", "git_commit_action", Mp().map(2).s("kind").u(2).s("oid").s("o"),
       "invalid value: integer `2`, expected variant index 0 <= i < 2",
       "invalid type: integer `2`, expected string or map"},
  });
}

// Covers terminal sizes as u16, the several encodings of the input bytes, and the operations
// without arguments, shell_list and shell_close_all, which refuse even an empty map.
TEST(WorkspaceRequestArgs, Shells) {
  const WorkspaceRequest c80x24 = req::ShellCreate{80, 24};
  // Fixes shell_id s and input_seq 1, so only the encoding of the bytes field differs between the
  // rows that use it.
  const auto input = [](Mp bytes) {
    return Mp().map(3).s("shell_id").s("s").s("input_seq").u(1).s("bytes").add(bytes);
  };
  // The bytes field takes a bin on the straight road only, empty or not. An array of integers
  // works on both, with elements from 0 to 255, so 256 and -1 are refused. A str is not taken as
  // bytes, and one with invalid UTF-8 is reported as a byte array on either road. cols sent as
  // uint64 80 is accepted because the value fits, while rows as 24.0 is refused for being a float.
  // In shell_create position 2 lies past cols and rows, so rows is reported missing.
  run_road_cases({
      {"create, keys reversed", "shell_create", Mp().map(2).s("rows").u(24).s("cols").u(80), kOk, kOk, c80x24},
      {"create with a nested extra entry", "shell_create",
       Mp().map(3).s("rows").u(24).s("zz").arr(1).map(1).s("a").u(1).s("cols").u(80), kOk, kOk, c80x24},
      {"create by positions", "shell_create", Mp().map(2).u(0).u(80).u(1).u(24), kOk, kOk, c80x24},
      {"create with position 2", "shell_create", Mp().map(2).u(0).u(80).u(2).u(24), "missing field `rows`",
       "missing field `rows`"},
      {"create empty", "shell_create", Mp().map(0), "missing field `cols`", "missing field `cols`"},
      {"create positional", "shell_create", Mp().arr(2).u(80).u(24),
       "invalid type: sequence, expected struct variant WorkspaceRequest::ShellCreate",
       "invalid type: sequence, expected struct variant WorkspaceRequest::ShellCreate"},
      {"create nil", "shell_create", Mp().nil(),
       "invalid type: unit value, expected struct variant WorkspaceRequest::ShellCreate",
       "invalid type: unit value, expected struct variant WorkspaceRequest::ShellCreate"},
      {"resize at the u16 limit, cols as uint64", "shell_resize",
       Mp().map(3).s("shell_id").s("s").s("cols").u64(80).s("rows").u(65535), kOk, kOk,
       req::ShellResize{"s", 80, 65535}},
      {"resize past the u16 limit", "shell_resize", Mp().map(3).s("shell_id").s("s").s("cols").u(65536).s("rows").u(1),
       "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16"},
      {"resize with float rows", "shell_resize", Mp().map(3).s("shell_id").s("s").s("cols").u(1).s("rows").f64(24.0),
       "invalid type: floating point `24.0`, expected u16", "invalid type: floating point `24.0`, expected u16"},
      {"input as bin", "shell_input", input(Mp().bin("abc")), kOk, "invalid type: byte array, expected a sequence",
       req::ShellInput{"s", 1, {'a', 'b', 'c'}}},
      {"input as integers", "shell_input", input(Mp().arr(2).u(104).u(105)), kOk, kOk,
       req::ShellInput{"s", 1, {0x68, 0x69}}},
      {"input byte too large", "shell_input", input(Mp().arr(2).u(104).u(256)),
       "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8"},
      {"input byte negative", "shell_input", input(Mp().arr(1).i(-1)), "invalid value: integer `-1`, expected u8",
       "invalid value: integer `-1`, expected u8"},
      {"input byte nil", "shell_input", input(Mp().arr(1).nil()), "invalid type: unit value, expected u8",
       "invalid type: unit value, expected u8"},
      {"input byte as str", "shell_input", input(Mp().arr(1).s("a")), "wrong msgpack marker FixStr(1)",
       "invalid type: string \"a\", expected u8"},
      {"input empty array", "shell_input", input(Mp().arr(0)), kOk, kOk, req::ShellInput{"s", 1, {}}},
      {"input empty bin", "shell_input", input(Mp().raw({0xc4, 0x00})), kOk,
       "invalid type: byte array, expected a sequence", req::ShellInput{"s", 1, {}}},
      {"input as str", "shell_input", input(Mp().s("hi")), "invalid type: string \"hi\", expected a sequence",
       "invalid type: string \"hi\", expected a sequence"},
      {"input as str that is not UTF-8", "shell_input", input(Mp().s_raw({0xff})),
       "invalid type: byte array, expected a sequence", "invalid type: byte array, expected a sequence"},
      {"input_seq at its limit", "shell_input",
       Mp().map(3).s("shell_id").s("s").s("input_seq").u(~0ULL).s("bytes").arr(0), kOk, kOk,
       req::ShellInput{"s", ~0ULL, {}}},
      {"input_seq negative", "shell_input", Mp().map(1).s("input_seq").i(-1),
       "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
      {"close with shell_id twice", "shell_close", Mp().map(2).s("shell_id").s("a").s("shell_id").s("a"),
       "duplicate field `shell_id`", "duplicate field `shell_id`"},
      {"snapshot without shell_id", "shell_snapshot", Mp().map(1).s("after_output_seq").u(3),
       "missing field `shell_id`", "missing field `shell_id`"},
      {"list with nil", "shell_list", Mp().nil(), kOk, kOk, req::ShellList{}},
      {"list with a map", "shell_list", Mp().map(0),
       "invalid type: map, expected unit variant WorkspaceRequest::ShellList",
       "invalid type: map, expected unit variant WorkspaceRequest::ShellList"},
      {"close all with a map", "shell_close_all", Mp().map(0),
       "invalid type: map, expected unit variant WorkspaceRequest::ShellCloseAll",
       "invalid type: map, expected unit variant WorkspaceRequest::ShellCloseAll"},
  });
}

// ---- The envelope ----

Mp envelope_fields(const Mp& idem) {
  // Four entries without a map header, so that others can be added: the caller announces 4 plus
  // its own, for example map(5) when operation follows. idem is the encoded value of the
  // idempotency key, with nil for none.
  return Mp().s("request_id").s("r").s("project_id").s("p").s("deadline_unix_ms").u(5).s("idempotency_key").add(idem);
}
// A unit operation in its shortest form, op without args, which keeps the rows below about the
// envelope.
const Mp kOperation = Mp().map(1).s("op").s("shell_list");

// Returns the refusal text, or kOk when the read comes back. Only DecodeError is caught, so
// another exception would leave the helper and fail the test. The decoded value and the number of
// bytes consumed are not looked at here; AcceptedForms checks both.
std::string envelope_error(const Mp& m) {
  Reader r(m.b);
  try {
    read<WorkspaceRequestEnvelope>(r);
    return kOk;
  } catch (const DecodeError& e) {
    return e.text();
  }
}

// All rows decode to one of two envelopes that differ only in the idempotency key, so what varies
// is the encoding and not the content.
TEST(WorkspaceRequestEnvelope, AcceptedForms) {
  const WorkspaceRequestEnvelope none{"r", "p", 5, std::nullopt, req::ShellList{}};
  const WorkspaceRequestEnvelope keyed{"r", "p", 5, "k", req::ShellList{}};
  Mp deep = Mp();
  // 1021 one-element arrays around an empty map make 1022 levels, and the envelope's own map adds
  // one. That is 1023, the deepest nesting still accepted, so a value that is merely skipped is
  // held to the same limit as an operation's arguments.
  for (int k = 0; k < 1021; ++k) deep.raw({0x91});
  deep.raw({0x80});
  struct Case {
    const char* what;
    Mp input;
    WorkspaceRequestEnvelope want;
  };
  // The five fields are known by name or as keys 0 to 4, so 5 and 200 are skipped. The idempotency
  // key may be nil or left out of the map, but the array needs a nil in its place, because there a
  // field is known only by where it stands. The row without the key also lists the fields
  // backwards, and the last row sends the texts as bin.
  const std::vector<Case> cases = {
      {"named", Mp().map(5).add(envelope_fields(Mp().s("k"))).s("operation").add(kOperation), keyed},
      {"idempotency key nil", Mp().map(5).add(envelope_fields(Mp().nil())).s("operation").add(kOperation), none},
      {"idempotency key absent",
       Mp().map(4)
           .s("operation")
           .add(kOperation)
           .s("deadline_unix_ms")
           .u(5)
           .s("project_id")
           .s("p")
           .s("request_id")
           .s("r"),
       none},
      {"integer keys, extra ones ignored",
       Mp().map(7).u(0).s("r").u(1).s("p").u(2).u(5).u(3).s("k").u(4).add(kOperation).u(5).s("x").u(200).arr(0), keyed},
      {"array", Mp().arr(5).s("r").s("p").u(5).nil().add(kOperation), none},
      {"unknown keys of any depth",
       Mp().map(6).s("zz").add(deep).add(envelope_fields(Mp().nil())).s("operation").add(kOperation), none},
      {"texts as bin",
       Mp().map(5)
           .s("request_id")
           .bin("r")
           .s("project_id")
           .bin("p")
           .s("deadline_unix_ms")
           .u(5)
           .s("idempotency_key")
           .bin("k")
           .s("operation")
           .add(kOperation),
       keyed},
  };
  for (const auto& c : cases) {
    Reader r(c.input.b);
    try {
      EXPECT_TRUE(read<WorkspaceRequestEnvelope>(r) == c.want) << c.what;
      // The reader has to end exactly at the end of the input, which shows that skipped values,
      // the deep one included, were consumed in full.
      EXPECT_EQ(r.pos(), c.input.b.size()) << c.what;
    } catch (const DecodeError& e) {
      // Records the failure without leaving the loop, so one refused row doesn't hide the rest.
      ADD_FAILURE() << c.what << ": " << e.text();
    }
  }
}

// Each text is compared in full. Where several fields are absent the text names the first in the
// envelope's order, so request_id and project_id without the rest give deadline_unix_ms.
TEST(WorkspaceRequestEnvelope, Refusals) {
  Mp too_deep = Mp();
  // One array more than in AcceptedForms: 1022 arrays, the empty map and the envelope's map make
  // 1024 levels, one past the limit.
  for (int k = 0; k < 1022; ++k) too_deep.raw({0x91});
  too_deep.raw({0x80});
  struct Case {
    const char* what;
    Mp input;
    std::string error;
  };
  // A second idempotency key is a duplicate even when the first was nil. The array needs exactly
  // five elements, so a sixth is refused although the first five are valid. The bin row shows
  // bytes read as integers, 0x41 being 65, where request_id wants a string. The deadline is read
  // straight from the input, so a str there is reported by its marker. An error inside the
  // operation comes out with its own text and no mention of the envelope, and an input of no bytes
  // fails on the first marker.
  const std::vector<Case> cases = {
      {"idempotency key twice, the first nil",
       Mp().map(6).add(envelope_fields(Mp().nil())).s("idempotency_key").s("k").s("operation").add(kOperation),
       "duplicate field `idempotency_key`"},
      {"empty map", Mp().map(0), "missing field `request_id`"},
      {"no operation", Mp().map(4).add(envelope_fields(Mp().nil())), "missing field `operation`"},
      {"no deadline, no operation", Mp().map(2).s("request_id").s("r").s("project_id").s("p"),
       "missing field `deadline_unix_ms`"},
      {"array of six", Mp().arr(6).s("r").s("p").u(5).nil().add(kOperation).u(1),
       "array had incorrect length, expected 5"},
      {"array of four", Mp().arr(4).s("r").s("p").u(5).nil(),
       "invalid length 4, expected struct WorkspaceRequestEnvelope with 5 elements"},
      {"empty array", Mp().arr(0), "invalid length 0, expected struct WorkspaceRequestEnvelope with 5 elements"},
      {"negative deadline", Mp().map(1).s("deadline_unix_ms").i(-1), "invalid value: integer `-1`, expected u64"},
      {"float deadline", Mp().map(1).s("deadline_unix_ms").f64(1.5),
       "invalid type: floating point `1.5`, expected u64"},
      {"str deadline", Mp().map(1).s("deadline_unix_ms").s("5"), "wrong msgpack marker FixStr(1)"},
      {"request id as a number", Mp().map(1).s("request_id").u(7), "invalid type: integer `7`, expected a string"},
      {"bin of no bytes", Mp().raw({0xc4, 0x00}),
       "invalid length 0, expected struct WorkspaceRequestEnvelope with 5 elements"},
      {"bin", Mp().raw({0xc4, 0x02, 0x41, 0x42}), "invalid type: integer `65`, expected a string"},
      {"nil", Mp().nil(), "invalid type: unit value, expected struct WorkspaceRequestEnvelope"},
      {"str", Mp().s("x"), "invalid type: string \"x\", expected struct WorkspaceRequestEnvelope"},
      {"reserved marker", Mp().raw({0xc1}), "wrong msgpack marker Reserved"},
      {"nil key", Mp().map(1).nil().u(1), "invalid type: unit value, expected field identifier"},
      {"nesting past the budget", Mp().map(1).s("zz").add(too_deep), "depth limit exceeded"},
      {"empty input", Mp(), "IO error while reading marker: failed to fill whole buffer"},
      {"operation error ends the decode",
       Mp().map(5).add(envelope_fields(Mp().nil())).s("operation").add(Mp().map(1).s("op").s("nope")),
       std::string("unknown variant `nope`, expected ") + kAllOps},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(envelope_error(c.input), c.error) << c.what;
  }
}

}  // namespace workspace_request_decode_test
