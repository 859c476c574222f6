// The bytes of written workspace requests, and the counters that predict them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "protocol/test_bytes.hpp"
#include "protocol/workspace_request.hpp"
#include "protocol/workspace_request_test_support.hpp"

using namespace qv::proto;
using namespace qv::proto::wsreq_test;
using qv::testing::hex;
using qv::testing::to_hex;

namespace workspace_request_writer_test {

// Literal pieces: hex bytes, and ASCII text without a header.
std::vector<uint8_t> H(std::string_view h) { return hex(h); }
// Copies the characters alone, so the length byte of each text is spelled out by hand in the H()
// piece before it: a9 heads the nine letters of "operation".
std::vector<uint8_t> T(std::string_view t) { return {t.begin(), t.end()}; }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the same write_operation_entry() as write_op(), but over a counter instead of a byte
// vector, so both results include the ten bytes of the "operation" key and can be compared
// directly.
uint64_t counted(const WorkspaceRequest& op) {
  EncodedLenCounter c;
  Writer w(c);
  write_operation_entry(w, op);
  return c.count;
}

TEST(WorkspaceRequestWriter, WritesTheDocumentedBytes) {
  struct Case {
    const char* what;
    WorkspaceRequest op;
    std::vector<uint8_t> bytes;
  };
  // In the first case 82 opens a map of two, a2 and a6 head "op" and "cancel", and b1 heads the 17
  // letters of target_request_id. Integers take the narrowest marker: 5 is 05, 200 is cc c8, 300
  // is cd 01 2c and 65536 is ce 00 01 00 00. Non-empty bytes go out as bin (c4 03 for three),
  // empty ones as the empty array 90. An absent cursor stays as nil, c0.
  const std::vector<Case> cases = {
      {"cancel", req::Cancel{"r1"},
       cat({H("a9"), T("operation"), H("82 a2"), T("op"), H("a6"), T("cancel"), H("a4"), T("args"), H("81 b1"),
            T("target_request_id"), H("a2"), T("r1")})},
      {"shell_input", req::ShellInput{"shell-1", 5, {0x6c, 0x73, 0x0d}},
       cat({H("a9"), T("operation"), H("82 a2"), T("op"), H("ab"), T("shell_input"), H("a4"), T("args"), H("83 a8"),
            T("shell_id"), H("a7"), T("shell-1"), H("a9"), T("input_seq"), H("05 a5"), T("bytes"),
            H("c4 03 6c 73 0d")})},
      {"shell_input, empty bytes", req::ShellInput{"s", 300, {}},
       cat({H("a9"), T("operation"), H("82 a2"), T("op"), H("ab"), T("shell_input"), H("a4"), T("args"), H("83 a8"),
            T("shell_id"), H("a1"), T("s"), H("a9"), T("input_seq"), H("cd 01 2c a5"), T("bytes"), H("90")})},
      {"unit operation: no args key", req::ShellList{},
       cat({H("a9"), T("operation"), H("81 a2"), T("op"), H("aa"), T("shell_list")})},
      {"git_diff, working tree, no cursor", req::GitDiff{diff_target::WorkingTree{}, std::nullopt, 65536},
       cat({H("a9"), T("operation"), H("82 a2"), T("op"), H("a8"), T("git_diff"), H("a4"), T("args"), H("83 a6"),
            T("target"), H("81 a4"), T("kind"), H("ac"), T("working_tree"), H("a6"), T("cursor"), H("c0 a9"),
            T("max_bytes"), H("ce 00 01 00 00")})},
      {"git_diff, path target", req::GitDiff{diff_target::Path{"a.rs", true}, "c1", 200},
       cat({H("a9"),     T("operation"), H("82 a2"),  T("op"),    H("a8"),        T("git_diff"), H("a4"),
            T("args"),   H("83 a6"),     T("target"), H("83 a4"), T("kind"),      H("a4"),       T("path"),
            H("a4"),     T("path"),      H("a4"),     T("a.rs"),  H("a6"),        T("staged"),   H("c3 a6"),
            T("cursor"), H("a2"),        T("c1"),     H("a9"),    T("max_bytes"), H("cc c8")})},
      {"git_diff, commit target", req::GitDiff{diff_target::Commit{"abc"}, std::nullopt, 1},
       cat({H("a9"),    T("operation"), H("82 a2"), T("op"),     H("a8"),    T("git_diff"),  H("a4"), T("args"),
            H("83 a6"), T("target"),    H("82 a4"), T("kind"),   H("a6"),    T("commit"),    H("a3"), T("oid"),
            H("a3"),    T("abc"),       H("a6"),    T("cursor"), H("c0 a9"), T("max_bytes"), H("01")})},
      {"git_stage, empty list", req::GitStage{},
       cat({H("a9"), T("operation"), H("82 a2"), T("op"), H("a9"), T("git_stage"), H("a4"), T("args"), H("81 a5"),
            T("paths"), H("90")})},
      {"git_discard, two paths", req::GitDiscard{{"a", "b/c"}},
       cat({H("a9"), T("operation"), H("82 a2"), T("op"), H("ab"), T("git_discard"), H("a4"), T("args"), H("81 a5"),
            T("paths"), H("92 a1"), T("a"), H("a3"), T("b/c")})},
      {"git_reset, enum as its name", req::GitReset{"HEAD~1", GitResetMode::Mixed},
       cat({H("a9"), T("operation"), H("82 a2"), T("op"), H("a9"), T("git_reset"), H("a4"), T("args"), H("82 a3"),
            T("oid"), H("a6"), T("HEAD~1"), H("a4"), T("mode"), H("a5"), T("mixed")})},
      {"git_commit, flags", req::GitCommit{"m", true, false},
       cat({H("a9"), T("operation"), H("82 a2"), T("op"), H("aa"), T("git_commit"), H("a4"), T("args"), H("83 a7"),
            T("message"), H("a1"), T("m"), H("a5"), T("amend"), H("c3 aa"), T("push_after"), H("c2")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = write_op(c.op);
    EXPECT_EQ(to_hex(written), to_hex(c.bytes));
    // The counter is held against the hand-made bytes, not against write_op(), so it can't pass by
    // repeating a mistake of the writer.
    EXPECT_EQ(counted(c.op), c.bytes.size());
  }
}

// The map header stays 85, five entries, whether or not the key is set, because nil holds its
// place. The deadline needs more than 32 bits, so it is cf with eight bytes.
TEST(WorkspaceRequestWriter, EnvelopeKeepsAnAbsentIdempotencyKeyAsNil) {
  WorkspaceRequestEnvelope e{"r", "p", 1700000000000ULL, std::nullopt, req::GitStatus{}};
  std::vector<uint8_t> out;
  Writer w(out);
  write(w, e);
  auto expected = cat({H("85 aa"), T("request_id"), H("a1"), T("r"), H("aa"), T("project_id"), H("a1"), T("p"), H("b0"),
                       T("deadline_unix_ms"), H("cf 00 00 01 8b cf e5 68 00 af"), T("idempotency_key"), H("c0 a9"),
                       T("operation"), H("81 a2"), T("op"), H("aa"), T("git_status")});
  EXPECT_EQ(to_hex(out), to_hex(expected));

  e.idempotency_key = "k";
  // Writer appends, so bytes left from the first envelope would shift the offset below.
  out.clear();
  Writer w2(out);
  write(w2, e);
  // Skips the map header (1), request_id and its value (11 + 2), project_id and its value (11 +
  // 2), deadline_unix_ms and its value (17 + 9) and the idempotency_key key (16), 69 bytes in all.
  // Each key counts its one-byte header. There a1 6b is the one-letter string "k".
  auto at = out.begin() + 1 + 11 + 2 + 11 + 2 + 17 + 9 + 16;
  EXPECT_EQ(to_hex({at, at + 2}), "a16b");
}

// One length byte suffices up to 255 (c4 ff); 256 is the first length that needs the two-byte
// form, c5 01 00.
TEST(WorkspaceRequestWriter, ByteStringHeadersFollowTheLength) {
  auto head = [](size_t n) {
    auto out = write_op(req::ShellInput{"", 0, std::vector<uint8_t>(n, 0x41)});
    // "bytes" is the last key; its value follows it.
    static const std::vector<uint8_t> key = cat({H("a5"), T("bytes")});
    // Neither the filler 0x41 nor the fields before it can match the key's header and letters, so
    // the first hit is the real key.
    auto it = std::search(out.begin(), out.end(), key.begin(), key.end()) + static_cast<long>(key.size());
    return to_hex({it, it + 3});
  };
  // A c4 header is two bytes long, so the third byte that head() returns is already filler and is
  // cut off.
  EXPECT_EQ(head(255).substr(0, 4), "c4ff");
  EXPECT_EQ(head(256), "c50100");
}

// Each counter's "args" length for concrete values, from the documented constant part plus the
// sizes of the variable values.
TEST(WorkspaceRequestCounters, MatchTheDocumentedSizes) {
  struct Case {
    WorkspaceRequest op;
    uint64_t args_len;
  };
  // Each first number covers the args key, the map header and the argument keys: for Cancel 5 + 1
  // + 18 = 24, then 1 for an empty string. GitDiff has 5 + 1 + 7 + 7 + 10 = 30, then the target
  // (for WorkingTree 1 + 5 + 13 = 19), the cursor, which takes 1 byte both as nil and as an empty
  // string, and the integer.
  const std::vector<Case> cases = {
      {req::Cancel{""}, 24 + 1},
      {req::ListDirectory{"src", 0, 50}, 24 + 4 + 1 + 1},
      {req::SearchFiles{"", 128}, 18 + 1 + 2},
      {req::ReadFile{"", 0, ImageVariant::Thumbnail}, 35 + 1 + 1 + 10},
      {req::ReadFile{"", 0, ImageVariant::Original}, 35 + 1 + 1 + 9},
      {req::GitDiff{diff_target::WorkingTree{}, std::nullopt, 0}, 30 + 19 + 1 + 1},
      {req::GitDiff{diff_target::Staged{}, "", 0}, 30 + 13 + 1 + 1},
      {req::GitDiff{diff_target::Path{"ab", false}, std::nullopt, 70000}, 30 + 24 + 3 + 1 + 5},
      {req::GitDiff{diff_target::Commit{"abc"}, std::nullopt, 0}, 30 + 17 + 4 + 1 + 1},
      {req::GitHistory{"", "", "", std::nullopt, 0}, 42 + 3 + 1 + 1},
      {req::GitCommitDetail{"", "x", 0}, 27 + 1 + 2 + 1},
      {req::GitStage{{"a"}}, 12 + 1 + 2},
      {req::GitUnstage{}, 12 + 1},
      {req::GitApplyPatch{"", true, true}, 29 + 1},
      {req::GitCheckout{""}, 16 + 1},
      {req::GitCreateBranch{"", ""}, 23 + 2},
      {req::GitRenameBranch{""}, 11 + 1},
      {req::GitDeleteBranch{"", true}, 18 + 1},
      {req::GitCreateTag{"", ""}, 18 + 2},
      {req::GitCommit{"", false, false}, 33 + 1},
      {req::GitRemote{GitRemoteKind::Fetch}, 11 + 6},
      {req::GitRemote{GitRemoteKind::Push}, 11 + 5},
      {req::GitCommitAction{GitCommitActionKind::Revert, ""}, 15 + 7 + 1},
      {req::GitCommitAction{GitCommitActionKind::CherryPick, ""}, 15 + 12 + 1},
      {req::GitReset{"", GitResetMode::Soft}, 15 + 1 + 5},
      {req::GitReset{"", GitResetMode::Mixed}, 15 + 1 + 6},
      {req::ShellCreate{80, 24}, 16 + 1 + 1},
      {req::ShellInput{"", 0, {}}, 31 + 1 + 1 + 1},
      {req::ShellResize{"", 256, 0}, 25 + 1 + 3 + 1},
      {req::ShellSnapshot{"", 1ULL << 32}, 32 + 1 + 9},
      {req::ShellClose{""}, 15 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(operation_name(c.op));
    // The bytes before args: the "operation" key (10), the map header (1), the "op" key (3) and
    // the name with its one-byte header, which is enough for names of up to 31 letters.
    const uint64_t head = 10 + 1 + 3 + 1 + operation_name(c.op).size();
    EXPECT_EQ(counted(c.op), head + c.args_len);
    // Checking the real bytes against the same sum shows whether the counter or the table is at
    // fault.
    EXPECT_EQ(write_op(c.op).size(), head + c.args_len);
  }
}

// ---- Seeded property: counters equal the written bytes, and what is written reads back ----

class RandomRequests {
 public:
  // The same seed gives the same requests on each run: mt19937_64 is fixed by the standard, and
  // pick() does without the standard distributions, whose results differ between libraries.
  explicit RandomRequests(uint64_t seed) : rng_(seed) {}

  std::string text() {
    // Lengths on both sides of the limits of a string header: 31 fits in the marker, 255 in one
    // length byte, 65535 in two.
    static constexpr size_t kLens[] = {0, 1, 31, 32, 255, 256, 65535, 65536};
    size_t n = kLens[pick(std::size(kLens))];
    // Mostly short texts; the long ones often enough to cross every header size.
    if (pick(4) != 0) n = pick(40);
    // One repeated ASCII letter, so the text is valid UTF-8 and n is also its length in bytes.
    return std::string(n, static_cast<char>('a' + pick(26)));
  }
  uint64_t number(uint64_t max) {
    static constexpr uint64_t kEdges[] = {0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295ULL, 4294967296ULL, ~0ULL};
    uint64_t v = pick(2) ? kEdges[pick(std::size(kEdges))] : rng_();
    // Cuts down instead of wrapping, so the casts in u16() and u32() lose nothing; with max 0xffff
    // the edge 65536 becomes 65535.
    return v > max ? max : v;
  }
  bool flag() { return pick(2) == 1; }
  // A present cursor can still be empty, which has to read back as different from an absent one:
  // a0 against c0.
  std::optional<std::string> cursor() { return pick(2) ? std::optional<std::string>(text()) : std::nullopt; }
  std::vector<std::string> texts() {
    // One list in three has 16 to 19 items, past the 15 that fit in an array's one-byte header;
    // the others have 0 to 3.
    std::vector<std::string> v(pick(3) == 0 ? 16 + pick(4) : pick(4));
    for (auto& s : v) s = std::string(pick(40), 'p');
    return v;
  }
  std::vector<uint8_t> bytes() {
    // 0 takes the empty array form; 255, 256, 65535 and 65536 sit where the bin length grows from
    // one byte to two and then to four.
    static constexpr size_t kLens[] = {0, 1, 255, 256, 65535, 65536};
    std::vector<uint8_t> b(kLens[pick(std::size(kLens))]);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  GitDiffTarget target() {
    switch (pick(4)) {
      case 0: return diff_target::WorkingTree{};
      case 1: return diff_target::Staged{};
      case 2: return diff_target::Path{text(), flag()};
      default: return diff_target::Commit{text()};
    }
  }
  uint16_t u16() { return static_cast<uint16_t>(number(0xffff)); }
  uint32_t u32() { return static_cast<uint32_t>(number(0xffffffffULL)); }

  // The number is the alternative's index in WorkspaceRequest, so the cases have to keep its
  // order. Braced initializers evaluate left to right, which fixes the order of the draws. The
  // ranges given to pick() for enums have to follow the number of their values, or new values are
  // never drawn.
  WorkspaceRequest make(size_t op) {
    switch (op) {
      case 0: return req::Capabilities{};
      case 1: return req::Cancel{text()};
      case 2: return req::ListDirectory{text(), u16(), u16()};
      case 3: return req::SearchFiles{text(), u16()};
      case 4: return req::ReadFile{text(), u32(), static_cast<ImageVariant>(pick(2))};
      case 5: return req::GitSummary{};
      case 6: return req::GitStatus{};
      case 7: return req::GitDiff{target(), cursor(), u32()};
      case 8: return req::GitHistory{text(), text(), text(), cursor(), u16()};
      case 9: return req::GitCommitDetail{text(), cursor(), u32()};
      case 10: return req::GitListRefs{};
      case 11: return req::GitStage{texts()};
      case 12: return req::GitUnstage{texts()};
      case 13: return req::GitDiscard{texts()};
      case 14: return req::GitApplyPatch{text(), flag(), flag()};
      case 15: return req::GitCheckout{text()};
      case 16: return req::GitCreateBranch{text(), text()};
      case 17: return req::GitRenameBranch{text()};
      case 18: return req::GitDeleteBranch{text(), flag()};
      case 19: return req::GitCreateTag{text(), text()};
      case 20: return req::GitCommit{text(), flag(), flag()};
      case 21: return req::GitRemote{static_cast<GitRemoteKind>(pick(3))};
      case 22: return req::GitCommitAction{static_cast<GitCommitActionKind>(pick(2)), text()};
      case 23: return req::GitReset{text(), static_cast<GitResetMode>(pick(3))};
      case 24: return req::ShellList{};
      case 25: return req::ShellCreate{u16(), u16()};
      case 26: return req::ShellInput{text(), number(~0ULL), bytes()};
      case 27: return req::ShellResize{text(), u16(), u16()};
      case 28: return req::ShellSnapshot{text(), number(~0ULL)};
      case 29: return req::ShellClose{text()};
      // Index 30 lands here, and so would a newly added 31, whose returned index then fails the
      // caller's check.
      default: return req::ShellCloseAll{};
    }
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::mt19937_64 rng_;
};

TEST(WorkspaceRequestCounters, EqualTheWrittenBytesForRandomRequests) {
  const uint64_t seed = 0x5eed0f0fULL;
  RandomRequests gen(seed);
  for (int round = 0; round < 12; ++round) {
    for (size_t op = 0; op < kWorkspaceOperationCount; ++op) {
      WorkspaceRequest req = gen.make(op);
      ASSERT_EQ(req.index(), op);
      // The generator's state runs on from one request to the next, so a failing one is reproduced
      // by replaying the loop from this seed, not from its round.
      SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round << " op " << operation_name(req));
      auto written = write_op(req);
      ASSERT_EQ(counted(req), written.size());
      // Skip the "operation" key; the writer puts "op" first, so this is the straight road.
      std::vector<uint8_t> value(written.begin() + 10, written.end());
      auto back = decode_operation(value);
      // Ends the test before an empty result is dereferenced.
      ASSERT_TRUE(back.value) << back.error;
      EXPECT_TRUE(*back.value == req);
    }
  }
}

}  // namespace workspace_request_writer_test
