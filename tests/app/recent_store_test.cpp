// recent.json against real files in a temporary directory.
#include <gtest/gtest.h>

#include <sstream>

#include "app/recent_store.hpp"
#include "support/at_once.hpp"
#include "support/fs.hpp"

namespace qv::app {
namespace recent_store_test {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::TempDir;
using qv::testing::write_file;

// An empty program stands for the kind, the same fallback the loader applies to a record without
// one, so an expected record can leave it out. rec("shell-app", "shell", "/w/app", "", 10) has
// program "shell", no args and a use count of 1.
RecentRecord rec(std::string id, std::string kind, std::string project, std::string relay, uint64_t at,
                 uint64_t count = 1, std::string program = "", std::vector<std::string> args = {}) {
  RecentRecord r;
  r.id = std::move(id);
  r.kind = kind;
  r.program = program.empty() ? kind : program;
  r.args = std::move(args);
  r.project = project;
  r.relay = std::move(relay);
  r.last_used_at = at;
  r.use_count = count;
  return r;
}

// Comparing ids as one vector checks membership, count and order in a single assertion.
std::vector<std::string> ids(const RecentList& l) {
  std::vector<std::string> out;
  for (const auto& r : l) out.push_back(r.id);
  return out;
}

// Ids are the kind, a dash and a slug of the project's last path component. The kind is not
// slugged: "my.tool" keeps its dot.
TEST(RecentIds, SlugAndHash) {
  struct Case {
    const char* kind;
    const char* project;
    const char* want;
  };
  // "My App_2" is lowercased, and its space and underscore become dashes. A run of other
  // characters gives one dash, so the three bytes of 项 in "a项b" end as "a-b", and dashes at the
  // ends are trimmed. When nothing is left, or the last component is "..", the word "project"
  // takes its place; a final "." is skipped instead, giving "shell-a".
  const Case cases[] = {
      {"codex", "/w/My App_2", "codex-my-app-2"},
      {"shell", "/", "shell-project"},
      {"shell", "/w/a/..", "shell-project"},
      {"shell", "/w/a/.", "shell-a"},
      {"shell", "/w/--Odd..Name--/", "shell-odd-name"},
      {"shell", "/w/项目", "shell-project"},
      {"shell", "/w/a项b", "shell-a-b"},
      {"my.tool", "/w/\xff", "my.tool-project"},
      {"shell", "", "shell-project"},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_id_slug(c.kind, c.project), c.want) << c.project;
  // Fixed values matter because the hash ends up inside stored ids: another function would give
  // the same project a different fallback id. The empty string has a value too.
  EXPECT_EQ(recent_project_hash(""), "811c9dc5");
  EXPECT_EQ(recent_project_hash("abc"), "439c2f4b");
}

TEST(RecentIds, SamePathComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The comparison works on the text, component by component. Doubled slashes, a trailing slash
  // and inner "." components don't count, but ".." is not resolved, a leading "./" before a name
  // does count, and case matters. "/a b" against "/a/b" checks that a separator can't be mistaken
  // for another character, in the comparison or in the key.
  const Case cases[] = {
      {"/a/b", "/a//b/", true}, {"/a/./b", "/a/b", true}, {"/a/b", "/a/B", false}, {"/a/../b", "/b", false},
      {"./a", "a", false},      {"a/./b/.", "a/b", true}, {"/", "//", true},       {"/a", "a", false},
      {".", "./.", true},       {"a/b", "ab", false},     {"", ".", false},        {"/a b", "/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_project_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // The launcher's hashed form agrees with the comparison.
    EXPECT_EQ(project_path_key(c.a) == project_path_key(c.b), c.same) << c.a << " vs " << c.b;
  }
}

// The whole file text is compared, so a change of key order, indentation or final newline shows up
// here.
TEST(RecentStore, SaveLayoutAndLoadBack) {
  TempDir tmp;
  // Neither cfg nor cfg/quorvane exists yet, so saving has to create both before it can write.
  const fs::path path = tmp / "cfg/quorvane/recent.json";
  ASSERT_TRUE(save_recent_store({}, path));
  EXPECT_EQ(read_file(path), "{\n  \"version\": 1,\n  \"records\": []\n}\n");
  // A stored relay can hold a password, hence no access for group or others on the file or on its
  // directory.
  EXPECT_EQ(qv::testing::file_mode(path), 0600u);
  EXPECT_EQ(qv::testing::file_mode(path.parent_path()), 0700u);

  // One record has arguments and a relay, the other has neither, which covers both the spread-out
  // array and the "[]" form. An empty relay is still written as a key.
  RecentList list = {rec("codex-app", "codex", "/w/app", "ws://r", 20, 3, "codex", {"--no-alt-screen", "--no-daemon"}),
                     rec("shell-app", "shell", "/w/app", "", 10)};
  ASSERT_TRUE(save_recent_store(list, path));
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"records\": [\n"
            "    {\n"
            "      \"id\": \"codex-app\",\n"
            "      \"kind\": \"codex\",\n"
            "      \"program\": \"codex\",\n"
            "      \"args\": [\n"
            "        \"--no-alt-screen\",\n"
            "        \"--no-daemon\"\n"
            "      ],\n"
            "      \"project\": \"/w/app\",\n"
            "      \"relay\": \"ws://r\",\n"
            "      \"last_used_at\": 20,\n"
            "      \"use_count\": 3\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"shell-app\",\n"
            "      \"kind\": \"shell\",\n"
            "      \"program\": \"shell\",\n"
            "      \"args\": [],\n"
            "      \"project\": \"/w/app\",\n"
            "      \"relay\": \"\",\n"
            "      \"last_used_at\": 10,\n"
            "      \"use_count\": 1\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(*load_recent_store(path), list);

  // A project that is not UTF-8 cannot be written; the file stays as it was.
  const std::string before = read_file(path);
  // The byte 0xff never occurs in UTF-8, so this path has no JSON string form.
  RecentList bad = {rec("shell-x", "shell", "/w/\xff", "r", 1)};
  auto r = save_recent_store(bad, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to encode " + path.string());
  // The comparison with the earlier text shows that the failed encoding left the last good list on
  // disk, neither cut short nor emptied.
  EXPECT_EQ(read_file(path), before);
}

// Old and partial records are brought up to the current form while loading; the file itself
// changes at the next save.
TEST(RecentStore, LoadingMigratesAndDropsRecords) {
  TempDir tmp;
  const fs::path path = tmp / "recent.json";
  // An absent file loads as an empty list, not as an error, and reading must not create it.
  EXPECT_TRUE(load_recent_store(path)->empty());
  EXPECT_FALSE(fs::exists(path));

  const std::string common = "\"project\": \"/w/p\", \"relay\": \"r\", \"use_count\": 1";
  // Builds one JSON record around the part that varies. The comma after `extra` is added just when
  // there is something before it: record("g", "Codex", "", 3) goes straight from the kind to
  // "project".
  auto record = [&](std::string id, std::string kind, std::string extra, int at) {
    return "{\"id\": \"" + id + "\", \"kind\": \"" + kind + "\", " + extra + (extra.empty() ? "" : ", ") + common +
           ", \"last_used_at\": " + std::to_string(at) + "}";
  };
  // Version 7 and the unknown key "extra" are both accepted. The times fall from 9 to 2, so the
  // loaded records keep the order written here and can be checked by index. The last two are to be
  // dropped: one kind has a capital letter, the other is empty.
  write_file(path, "{\"version\": 7, \"extra\": true, \"records\": [" + record("a", "tool1", "\"cmd\": \"legacy\"", 9) +
                       ", " + record("b", "tool2", "\"program\": null, \"args\": null", 8) + ", " +
                       record("c", "codex", "\"program\": \"codex\"", 7) + ", " +
                       record("d", "codex", "\"program\": \"codex\", \"args\": [\"--x\"]", 6) + ", " +
                       record("e", "codex", "\"program\": \"codex\", \"args\": [\"--no-daemon\", \"--x\"]", 5) + ", " +
                       record("f", "codex", "\"program\": \"my-codex\"", 4) + ", " + record("g", "Codex", "", 3) +
                       ", " + record("h", "", "", 2) + "]}");
  auto list = load_recent_store(path);
  ASSERT_TRUE(list) << list.error().causes().at(0);
  ASSERT_EQ(ids(*list), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // "a" takes its program from the old "cmd" key, and "b" falls back to its kind. For the program
  // "codex", absent args become both flags, while a given list just gains "--no-daemon" if it
  // lacks it, so "d" does not get "--no-alt-screen". "f" is of the same kind but runs another
  // program, so its args stay empty.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"legacy", {}},
      {"tool2", {}},
      {"codex", {"--no-alt-screen", "--no-daemon"}},
      {"codex", {"--x", "--no-daemon"}},
      {"codex", {"--no-daemon", "--x"}},
      {"my-codex", {}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*list)[i].program, want[i].first) << i;
    EXPECT_EQ((*list)[i].args, want[i].second) << i;
  }
  // Saving writes the current layout whatever was read: version 7 turns into 1, and "cmd" is gone
  // because its value now sits in "program".
  ASSERT_TRUE(save_recent_store(*list, path));
  const std::string saved = read_file(path);
  EXPECT_EQ(saved.find("Codex"), std::string::npos);  // dropped record is gone after saving
  EXPECT_EQ(saved.find("\"cmd\""), std::string::npos);
  EXPECT_NE(saved.find("\"version\": 1,"), std::string::npos);
}

TEST(RecentStore, ArrayFormsAreAccepted) {
  TempDir tmp;
  const fs::path path = tmp / "recent.json";
  // Arrays give the fields by position, at both levels: version and records outside, nine fields
  // per record inside. With the third and fourth elements null, the fifth, "sh", becomes the
  // program.
  write_file(path, "[1, [[\"shell-p\", \"shell\", null, null, \"sh\", \"/p\", \"r\", 5, 2]]]");
  auto list = load_recent_store(path);
  ASSERT_TRUE(list) << list.error().causes().at(0);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], rec("shell-p", "shell", "/p", "r", 5, 2, "sh"));
}

TEST(RecentStore, RefusedFiles) {
  TempDir tmp;
  const fs::path path = tmp / "recent.json";
  // The record is left without its closing brace so that a case can either close it or first add a
  // second "id".
  const std::string r1 =
      "{\"id\": \"x\", \"kind\": \"shell\", \"project\": \"/p\", \"relay\": \"r\", \"last_used_at\": 1, \"use_count\": "
      "1";
  struct Case {
    std::string text;
    std::string cause;
  };
  // Line and column are part of the expected text. A bad value is reported at its last character:
  // in {"version": 256 the 6 is column 15. An absent field is noticed at the closing brace, so
  // {"records": []} also gives column 15.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"records\": []}", "missing field `version` at line 1 column 15"},
      {"{\"version\": 1}", "missing field `records` at line 1 column 14"},
      {"{\"version\": 1, \"records\": [], \"version\": 1}", "duplicate field `version` at line 1 column 39"},
      {"{\"version\": 256, \"records\": []}", "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {"{\"version\": -1, \"records\": []}", "invalid value: integer `-1`, expected u8 at line 1 column 14"},
      {"{\"version\": 1, \"records\": {}}", "invalid type: map, expected a sequence at line 1 column 28"},
      {"{\"version\": 1, \"records\": [" + r1 + ", \"id\": \"y\"}]}", "duplicate field `id` at line 1 column 126"},
      {"{\"version\": 1, \"records\": [{\"id\": \"x\"}]}", "missing field `kind` at line 1 column 38"},
      {"{\"version\": 1, \"records\": [7]}",
       "invalid type: integer `7`, expected struct RecentRecordFile at line 1 column 28"},
      {"\"text\"", "invalid type: string \"text\", expected struct RecentFile at line 1 column 6"},
      {"[1]", "invalid length 1, expected struct RecentFile with 2 elements at line 1 column 3"},
      {"[1, [[\"a\", \"shell\"]]]",
       "invalid length 2, expected struct RecentRecordFile with 9 elements at line 1 column 19"},
      {"{\"version\": 1, \"records\": [" + r1 + "}]} x", "trailing characters at line 1 column 125"},
  };
  // The outer message names the file, and the parser's reason is the single cause below it. The
  // count is asserted before the index is used.
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto list = load_recent_store(path);
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error().message(), "failed to parse " + path.string());
    ASSERT_EQ(list.error().causes().size(), 1u);
    EXPECT_EQ(list.error().causes()[0], c.cause) << c.text;
  }
}

TEST(RecentStore, NormalisingRenamesDuplicateIds) {
  // The list is not in order of time (10, 20, 5, 1), but the result is: newest first, so out[0] is
  // the record of /w/other and out[1] that of /w/app.
  RecentList list = {
      rec("dup", "shell", "/w/app", "r", 10),
      rec("dup", "shell", "/w/other", "r", 20),  // newer: keeps the id
      rec("dup", "codex", "/w/app", "r", 5),     // base id codex-app is free
      rec("shell-app", "shell", "/x/app", "r", 1),
  };
  RecentList out = normalize_recent_records(list);
  // Ids are claimed in list order: the older "dup" takes its base id shell-app first, so the
  // record that held shell-app falls back to its hashed id.
  EXPECT_EQ(ids(out),
            (std::vector<std::string>{"dup", "shell-app", "codex-app", "shell-app-" + recent_project_hash("/x/app")}));
  // The ids alone don't show which record was renamed, so the projects are checked as well.
  EXPECT_EQ(out[1].project, "/w/app");
  EXPECT_EQ(out[3].project, "/x/app");
  // Equal times: the first in file order keeps the id.
  RecentList tie =
      normalize_recent_records({rec("same", "shell", "/a/one", "r", 1), rec("same", "shell", "/b/two", "r", 1)});
  // The second record can't keep "same" and gets the id its kind and directory name give.
  EXPECT_EQ(ids(tie), (std::vector<std::string>{"same", "shell-two"}));
}

TEST(RecentStore, Upsert) {
  LaunchTarget t{"codex", {"--no-alt-screen", "--no-daemon"}, "codex", "/w/app", "ws://r"};
  RecentList list;
  EXPECT_TRUE(upsert_recent_record(list, t, 100));
  // This launch goes in front of the first, so the next call has to move the codex record rather
  // than find it there already.
  EXPECT_TRUE(upsert_recent_record(list, {"sh", {}, "shell", "/w/zzz", "ws://r"}, 150));
  EXPECT_TRUE(upsert_recent_record(list, t, 200));  // same launch again: counted, moved to front
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0],
            rec("codex-app", "codex", "/w/app", "ws://r", 200, 2, "codex", {"--no-alt-screen", "--no-daemon"}));

  // Differs only in the relay: a record of its own with the hashed id.
  LaunchTarget other_relay = t;
  other_relay.relay = "ws://other";
  EXPECT_TRUE(upsert_recent_record(list, other_relay, 300));
  // "codex-app" is taken, so the id gains a hash of the project. The relay is not part of the
  // hash.
  EXPECT_EQ(list[0].id, "codex-app-" + recent_project_hash("/w/app"));

  // Another project with the same directory name whose hashed id is taken gets the counted id.
  LaunchTarget third{"codex", {}, "codex", "/v/app", "ws://r"};
  // The planted record is a different launch that happens to hold the hashed id. With "codex-app"
  // taken as well, the search has to go on to the "-2" suffix.
  list.push_back(rec("codex-app-" + recent_project_hash("/v/app"), "shell", "/q", "q", 1));
  EXPECT_TRUE(upsert_recent_record(list, third, 400));
  EXPECT_EQ(list[0].id, "codex-app-" + recent_project_hash("/v/app") + "-2");

  // Paths compare by component.
  LaunchTarget same_dir = t;
  same_dir.project = "/w//app/";
  // Five records by now: the two launches, the one with the other relay, the planted one and the
  // third. Neither of the next two calls may add to them.
  const size_t before = list.size();
  EXPECT_TRUE(upsert_recent_record(list, same_dir, 500));
  EXPECT_EQ(list.size(), before);
  EXPECT_EQ(list[0].id, "codex-app");
  // Counted 2 before the record for the other relay was made; "/w//app/" finds the same record and
  // makes it 3.
  EXPECT_EQ(list[0].use_count, 3u);

  // No relay: nothing recorded.
  LaunchTarget local = t;
  local.relay.reset();
  EXPECT_FALSE(upsert_recent_record(list, local, 600));
  EXPECT_EQ(list.size(), before);

  // The count stops at its maximum.
  RecentList full = {rec("codex-app", "codex", "/w/app", "ws://r", 1, UINT64_MAX, "codex", t.args)};
  EXPECT_TRUE(upsert_recent_record(full, t, 2));
  EXPECT_EQ(full[0].use_count, UINT64_MAX);
}

TEST(RecentStore, RelativeProjectIsStoredAbsolute) {
  RecentList list;
  ASSERT_TRUE(upsert_recent_record(list, {"sh", {}, "shell", "./sub/dir", "r"}, 1));
  // Paths are equal component by component, so this also shows that the leading "." was dropped
  // and not kept in the middle of the absolute path.
  EXPECT_EQ(list[0].project, fs::current_path() / "sub/dir");
  EXPECT_EQ(list[0].id, "shell-dir");
  // The same relative launch later finds its record.
  ASSERT_TRUE(upsert_recent_record(list, {"sh", {}, "shell", "sub/dir", "r"}, 2));
  // "./sub/dir" and "sub/dir" differ as plain text paths, so without the absolute form the second
  // launch would have made a second record.
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].use_count, 2u);
}

TEST(RecentStore, Selectors) {
  const RecentList list = {rec("b-id", "shell", "/b", "r", 20), rec("a-id", "shell", "/a", "r", 10)};
  struct Case {
    const char* selector;
    std::optional<size_t> pos;
    const char* error;
  };
  // Positions count from 1, may carry a plus sign and are tried before ids. Any spelling of zero
  // gets its own message. "-1" and the twenty-digit number, too large for 64 bits, are no
  // positions, so they are looked up as ids and reported as not found. Ids are compared with case.
  const Case cases[] = {
      {"1", 0, nullptr},
      {"+2", 1, nullptr},
      {"a-id", 1, nullptr},
      {"0", {}, "recent selector starts at 1"},
      {"000", {}, "recent selector starts at 1"},
      {"3", {}, "recent session not found: 3"},
      {"-1", {}, "recent session not found: -1"},
      {"99999999999999999999", {}, "recent session not found: 99999999999999999999"},
      {"A-ID", {}, "recent session not found: A-ID"},
  };
  for (const auto& c : cases) {
    auto p = parse_recent_selector(list, c.selector);
    if (c.pos) {
      ASSERT_TRUE(p) << c.selector;
      EXPECT_EQ(*p, *c.pos) << c.selector;
    } else {
      ASSERT_FALSE(p) << c.selector;
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
  // A number beyond the list is tried as an id.
  RecentList numeric_id = {rec("7", "shell", "/a", "r", 1)};
  EXPECT_EQ(*parse_recent_selector(numeric_id, "7"), 0u);

  auto target = build_recent_target(list, "2");
  ASSERT_TRUE(target);
  // Position 2 is "a-id". Its program is "shell" because rec() fills an empty program from the
  // kind.
  EXPECT_EQ(*target, (LaunchTarget{"shell", {}, "shell", "/a", "r"}));

  RecentList three = {rec("c", "shell", "/c", "r", 3), rec("b", "shell", "/b", "r", 2),
                      rec("a", "shell", "/a", "r", 1)};
  // The removed record is returned, so a caller can still name it after it has left the list.
  auto removed = remove_recent_record(three, "2");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "b");
  EXPECT_EQ(ids(three), (std::vector<std::string>{"c", "a"}));

  RecentList projects = {rec("x", "shell", "/p/", "r", 3), rec("y", "codex", "/p", "r", 2),
                         rec("z", "shell", "/q", "r", 1)};
  // Forgetting goes by project alone: both kinds go, and "/p/" counts as "/p".
  EXPECT_EQ(forget_recent_project(projects, "/p"), 2u);
  EXPECT_EQ(ids(projects), (std::vector<std::string>{"z"}));
  RecentList none;
  EXPECT_EQ(forget_recent_project(none, "/p"), 0u);
}

TEST(RecentStore, Listing) {
  EXPECT_EQ(print_recent_sessions({}, UiLanguage::English), "No recent quorvane sessions.\n");
  EXPECT_EQ(print_recent_sessions({}, UiLanguage::Chinese), "没有最近的 quorvane 会话。\n");
  // The second row tests the padding: its path has 5 characters in 9 bytes, and its relay is wider
  // than its column.
  const RecentList list = {
      rec("shell-app", "shell", "/w/app", "ws://127.0.0.1:8787", 9, 1),
      rec("opencode-项目", "opencode", "/w/项目", "wss://relay.example.com/a/very/long/path", 8, 12)};
  // Padding counts characters, not bytes, so "/w/项目" is followed by one space more than "/w/app".
  // The long relay is not cut; it pushes the use count to the right.
  EXPECT_EQ(
      print_recent_sessions(list, UiLanguage::English),
      "Recent quorvane sessions:\n"
      "\n"
      "   1  shell     /w/app                                    ws://127.0.0.1:8787           used 1x\n"
      "   2  opencode  /w/项目                                     wss://relay.example.com/a/very/long/path  used 12x\n"
      "\n"
      "Run:\n"
      "  quorvane run 1\n");
  // The translation changes the words and leaves the columns as they are.
  EXPECT_EQ(
      print_recent_sessions(list, UiLanguage::Chinese),
      "最近的 quorvane 会话：\n"
      "\n"
      "   1  shell     /w/app                                    ws://127.0.0.1:8787           使用 1x\n"
      "   2  opencode  /w/项目                                     wss://relay.example.com/a/very/long/path  使用 12x\n"
      "\n"
      "运行:\n"
      "  quorvane run 1\n");
}

// The store keeps a relay password as typed (the session is run again with it; the file is the
// owner's alone), and the listing shows it as "***".
TEST(RecentStore, AListedRelayPasswordIsRedactedAndTheStoreKeepsIt) {
  TempDir tmp;
  const fs::path path = tmp / "recent.json";
  ASSERT_TRUE(save_recent_store({rec("shell-app", "shell", "/w/app", "ws://me:s3cret@127.0.0.1:8787/", 9, 1)}, path));
  EXPECT_EQ(qv::testing::file_mode(path), 0600u);
  auto list = load_recent_store(path);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).relay, "ws://me:s3cret@127.0.0.1:8787/");
  const std::string shown = print_recent_sessions(*list, UiLanguage::English);
  // The user name, host, port and path stay readable, and the two spaces on each side show that
  // nothing else was added to the column.
  EXPECT_NE(shown.find("  ws://me:***@127.0.0.1:8787/  "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
}

TEST(RecentStore, RecordSessionOrWarn) {
  TempDir tmp;
  // With HOME alone, the store lies in .config/quorvane below it; the checks further down read it
  // from there.
  const Env env = Env::fixed({{"HOME", tmp.path().string()}});
  const LaunchTarget t{"claude", {}, "claude", "/w/app", "ws://r"};
  std::ostringstream err;
  record_recent_session_or_warn(t, env, err);
  record_recent_session_or_warn(t, env, err);
  // The function returns nothing, so the stream is the one place a failure would show. Success
  // must leave it empty.
  EXPECT_EQ(err.str(), "");
  auto list = load_recent_store(tmp / ".config/quorvane/recent.json");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].use_count, 2u);

  // A local target changes nothing and writes nothing.
  TempDir other;
  // Without a relay there is nothing to record, so not even the configuration directory is
  // created.
  record_recent_session_or_warn({"sh", {}, "shell", "/w", std::nullopt}, Env::fixed({{"HOME", other.path().string()}}),
                                err);
  EXPECT_FALSE(fs::exists(other / ".config"));

  // With neither HOME nor XDG_CONFIG_HOME there is no path for the store, and the call warns
  // instead of failing. LANG picks the language of the warning's opening words; the cause behind
  // it stays in English.
  record_recent_session_or_warn(t, Env::fixed({}), err);
  record_recent_session_or_warn(t, Env::fixed({{"LANG", "zh_CN.UTF-8"}}), err);
  // A lone brace is not a readable store, so the last warning carries the parser's reason.
  write_file(tmp / ".config/quorvane/recent.json", "{");
  record_recent_session_or_warn(t, env, err);
  const std::string path = (tmp / ".config/quorvane/recent.json").string();
  // All calls share one stream, so this text is the three failures in order, with nothing from the
  // calls before them.
  EXPECT_EQ(err.str(),
            "warning: failed to update recent sessions: HOME is not set and XDG_CONFIG_HOME is not an absolute path\n"
            "警告：更新最近会话失败: HOME is not set and XDG_CONFIG_HOME is not an absolute path\n"
            "warning: failed to update recent sessions: failed to parse " +
                path +
                ": syntax error while parsing object key - unexpected end of input; expected string literal at line 1 "
                "column 1\n");
}

TEST(RecentStore, RecordingsMadeAtOnceAreAllKept) {
  // Each writer's load-change-save is one locked cycle (a separate open of the lock file, as in
  // another process), so none loads the list before another's save and writes it back without it.
  TempDir tmp;
  const Env env = Env::fixed({{"HOME", tmp.path().string()}});
  constexpr int kWriters = 32;
  // One slot per writer: the threads never touch the same element, so no lock is needed, and the
  // assertions stay on the test's own thread.
  std::vector<std::string> failures(kWriters);
  qv::testing::run_at_once(kWriters, [&](int i) {
    // Each writer has its own project and so its own record; an update that got lost would leave
    // fewer than 32.
    auto r = record_recent_session({"sh", {}, "shell", "/w/p" + std::to_string(i), "ws://r"}, env);
    if (!r) failures[i] = r.error().message();
  });
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto list = load_recent_store(tmp / ".config/quorvane/recent.json");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), static_cast<size_t>(kWriters));
}

}  // namespace recent_store_test
}  // namespace qv::app
