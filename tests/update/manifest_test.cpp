// The manifest reader, its checks, the version order and the update decision: pure functions,
// driven by tables.
#include <gtest/gtest.h>

#include "update/manifest.hpp"

namespace qv::update {
namespace manifest_test {

// Tests the pure functions behind an update decision from the bottom up: version tokens and their
// order, the manifest reader, the checks on a manifest once read, the decision itself, and two
// yes-or-no predicates. The tests share no state, so their order does not matter. The helper here
// turns an ordering into a word, so a failed comparison reads as "less" against "greater".
const char* name(std::strong_ordering o) { return o < 0 ? "less" : o > 0 ? "greater" : "equal"; }

TEST(VersionOrder, FollowsTheTokenRules) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    strong_ordering want;
  };
  // Where one version runs out of tokens, what the other still has decides: a non-zero number
  // wins, a zero counts for nothing, a word loses. Against "1.0.0-beta", "1.0.0-beta.0.1" has 0
  // and 1 left, so the 0 is skipped and the 1 makes it greater; "1.0.0-beta.0.x" has a word left
  // and is less. The literal with hex escapes is split because an escape takes in all hex digits
  // that follow, and the 1 would join it.
  const Case cases[] = {
      {"1.10", "1.9", strong_ordering::greater},
      {"1.0", "1.0.0", strong_ordering::equal},
      {"1.0", "1.0.0.0", strong_ordering::equal},
      {"1.0.1", "1.0", strong_ordering::greater},
      {"1.0.0.1", "1.0", strong_ordering::greater},
      {"1.0.0-beta.1", "1.0.0", strong_ordering::less},
      {"1.0.0-rc1", "1.0.0-beta.2", strong_ordering::greater},
      {"1.0.0+build5", "1.0.0", strong_ordering::less},  // a trailing word loses, build or not
      {"0.1.6+build5", "0.1.6", strong_ordering::less},
      {"0.1.6", "0.1.06", strong_ordering::equal},  // leading zeros
      {"v0.2.0", "0.1.6", strong_ordering::less},   // "v0" is a word, below any number
      {"release-0.2.0", "0.1.6", strong_ordering::less},
      {"1.0-ALPHA", "1.0-alpha", strong_ordering::equal},  // words compare lower-cased
      {"1.0.0-alpha", "1.0.0-alphabet", strong_ordering::less},
      {"1.0.0-beta", "1.0.0-beta.0", strong_ordering::equal},  // trailing zeros are skipped
      {"1.0.0-beta.0.1", "1.0.0-beta", strong_ordering::greater},
      {"1.0.0-beta.0.x", "1.0.0-beta", strong_ordering::less},
      {"..-_", "", strong_ordering::equal},  // separators only: no tokens
      {"1.0\xC3\xA9"
       "1",
       "1.0.1", strong_ordering::equal},  // a non-ASCII character separates
      {"18446744073709551615", "18446744073709551614", strong_ordering::greater},
      {"18446744073709551616", "1", strong_ordering::less},  // too big for 64 bits: a word
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(name(compare_versions(c.a, c.b)), name(c.want)) << c.a << " vs " << c.b;
    // Each pair is also compared the other way round: greater and less must swap, equal must stay.
    // A one-way table would miss an order that answers "less" in both directions.
    auto reverse = c.want < 0 ? strong_ordering::greater : c.want > 0 ? strong_ordering::less : strong_ordering::equal;
    EXPECT_STREQ(name(compare_versions(c.b, c.a)), name(reverse)) << c.b << " vs " << c.a;
  }
}

TEST(VersionOrder, SplitsIntoNumbersAndLowerCasedWords) {
  // Adjoining letters and digits form one token, so V1 is a word. 007 becomes 7, the doubled dot
  // adds no empty token, and twenty nines exceed 18446744073709551615, the largest unsigned 64-bit
  // number, so they stay a word.
  auto tokens = split_version_tokens("V1.007-RC1+Build..99999999999999999999 x");
  std::vector<VersionToken> want = {{std::string("v1")},
                                    {uint64_t{7}},
                                    {std::string("rc1")},
                                    {std::string("build")},
                                    {std::string("99999999999999999999")},
                                    {std::string("x")}};
  EXPECT_EQ(tokens, want);
}

// Holds what the object form tolerates: null for optional fields, unknown members at the top and
// inside a download, and a space after the closing brace. The first size is the largest unsigned
// 64-bit value, which a detour through a double would change.
constexpr const char* kFull = R"({
  "schema": 1, "app": "quorvane", "platform": "cli", "channel": null,
  "latest_version": "0.2.0", "min_supported_version": "0.1.0", "mandatory": true,
  "released_at": "2026-01-01", "notes": {"en": "Fixes"}, "homepage_url": null,
  "unknown": {"deep": [1, {"x": null}]},
  "downloads": [{"target": "t1", "url": "https://h/a", "sha256": "AB", "kind": "archive",
                 "size_bytes": 18446744073709551615, "signature": null, "extra": 1},
                {"target": "t2", "url": "https://h/b", "sha256": "cd"}]
} )";

TEST(ManifestReader, ReadsObjectsAndTheArrayForm) {
  auto m = read_update_manifest(kFull);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The null channel and homepage_url are not set here, so null must read the same as the struct's
  // default. Comparing whole structs also catches a field filled in by mistake.
  CliUpdateManifest want;
  want.schema = 1;
  want.app = "quorvane";
  want.platform = "cli";
  want.latest_version = "0.2.0";
  want.min_supported_version = "0.1.0";
  want.mandatory = true;
  want.released_at = "2026-01-01";
  want.notes = {{"en", "Fixes"}};
  want.downloads = {{"t1", "https://h/a", "AB", "archive", UINT64_MAX, std::nullopt},
                    {"t2", "https://h/b", "cd", "binary", std::nullopt, std::nullopt}};
  EXPECT_EQ(*m, want);

  // Fields in declared order; what follows the last required one may be left off.
  auto a = read_update_manifest(
      R"([1, "quorvane", "cli", null, "0.2.0", null, false, null, {}, [["t", "https://h/x", "ab", "binary", 5, "c2ln"], ["u", "https://h/y", "cd"]]])");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->latest_version, "0.2.0");
  ASSERT_EQ(a->downloads.size(), 2u);
  EXPECT_EQ(a->downloads[0], (CliUpdateDownload{"t", "https://h/x", "ab", "binary", 5, "c2ln"}));
  EXPECT_EQ(a->downloads[1].kind, "binary");
  // Five elements are the least, because latest_version, the last required field, is the fifth.
  // The optional channel before it cannot be skipped: it takes a value here and null in the array
  // above.
  auto shortest = read_update_manifest(R"([1, "quorvane", "cli", "beta", "0.2.0"])");
  ASSERT_TRUE(shortest.ok()) << shortest.error().message();
  EXPECT_EQ(shortest->channel, std::optional<std::string>("beta"));
  EXPECT_TRUE(shortest->downloads.empty());
}

TEST(ManifestReader, RefusesWhatIsNotExactlyAManifest) {
  const std::string head = R"("schema":1,"app":"quorvane","platform":"cli","latest_version":"0.2.0")";
  // Adds members after the four required ones, so a row differs from a valid manifest only by what
  // it passes in. With nothing added the object is valid, and the text after it is the sole reason
  // for refusal.
  auto with = [&](const std::string& more) { return "{" + head + more + "}"; };
  struct Case {
    std::string json;
    std::string error;
  };
  // Unknown fields are ignored, yet a repeated one such as `x` is refused, and so are repeats
  // inside a download or notes. 4294967296 is one more than a u32 can hold. Null will do for the
  // optional channel but not for mandatory, which is a boolean or absent. Errors are matched as
  // parts of the message, so its other wording is left open.
  const Case cases[] = {
      {R"({"schema":1,"schema":1,"app":"quorvane","platform":"cli","latest_version":"0.2.0"})",
       "duplicate field `schema`"},
      {with(R"(,"x":1,"x":2)"), "duplicate field `x`"},
      {with(R"(,"downloads":[{"target":"t","url":"https://h","sha256":"a","url":"https://h"}])"),
       "duplicate field `url`"},
      {with(R"(,"notes":{"en":"a","en":"b"})"), "duplicate key `en`"},
      {R"({"schema":1.0,"app":"quorvane","platform":"cli","latest_version":"0.2.0"})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"schema":-1,"app":"quorvane","platform":"cli","latest_version":"0.2.0"})", "invalid value: integer `-1`"},
      {R"({"schema":4294967296,"app":"quorvane","platform":"cli","latest_version":"0.2.0"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema":1,"app":5,"platform":"cli","latest_version":"0.2.0"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"schema":1,"platform":"cli","latest_version":"0.2.0"})", "missing field `app`"},
      {R"({"schema":1,"app":"quorvane","platform":"cli"})", "missing field `latest_version`"},
      {with(R"(,"mandatory":null)"), "invalid type: null, expected a boolean"},
      {with(R"(,"notes":{"en":1})"), "expected a string"},
      {with(R"(,"downloads":{})"), "invalid type: map, expected a sequence"},
      {with(R"(,"downloads":[{"target":"t","url":"https://h"}])"), "missing field `sha256`"},
      {with(R"(,"downloads":[{"target":"t","url":"https://h","sha256":"a","size_bytes":1.5}])"), "expected u64"},
      {with(R"(,"downloads":[{"target":"t","url":"https://h","sha256":"a","size_bytes":-1}])"), "expected u64"},
      {with(R"(,"downloads":[["t","https://h"]])"), "invalid length 2, expected struct CliUpdateDownload"},
      {with(R"(,"downloads":[["t","https://h","a","binary",null,null,7]])"), "invalid length 7"},
      {R"([1,"quorvane","cli",null])", "invalid length 4, expected struct CliUpdateManifest with 11 elements"},
      {R"([1,"quorvane","cli",null,"0.2.0",null,false,null,{},[],null,0])", "invalid length 12"},
      {with("") + " {}", "trailing characters"},
      {with("") + "x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct CliUpdateManifest"},
  };
  for (const auto& c : cases) {
    auto m = read_update_manifest(c.json);
    ASSERT_FALSE(m.ok()) << c.json;
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << c.json << "\n  got: " << m.error().message();
  }
}

TEST(ManifestChecks, ApplyInOrderAndCoverEveryDownloadUrl) {
  // All entries get a made-up target. The checks take no target, so one bad URL refuses the whole
  // manifest, even on a machine that would not download that entry.
  auto manifest = [](uint32_t schema, std::string app, std::string platform, std::vector<std::string> urls) {
    CliUpdateManifest m;
    m.schema = schema;
    m.app = std::move(app);
    m.platform = std::move(platform);
    m.latest_version = "0.2.0";
    for (auto& u : urls)
      m.downloads.push_back({"other-target", std::move(u), "ab", "binary", std::nullopt, std::nullopt});
    return m;
  };
  struct Case {
    CliUpdateManifest m;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {manifest(2, "Quorvane", "x", {"http://h"}), "unsupported update manifest schema 2"},
      {manifest(1, "Quorvane", "x", {"http://h"}), "manifest app must be quorvane"},
      {manifest(1, "quorvane", "CLI", {"http://h"}), "manifest platform must be cli"},
      {manifest(1, "quorvane", "cli", {}), std::nullopt},
      {manifest(1, "quorvane", "cli", {" \t https://h/a \n", "\u3000https://h/b"}), std::nullopt},
      {manifest(1, "quorvane", "cli", {"https://h/a", " http://h/b "}), "update URL must use https://: http://h/b"},
      {manifest(1, "quorvane", "cli", {"  -https://h"}), "update URL must not start with '-'"},
      {manifest(1, "quorvane", "cli", {"   "}), "update URL must use https://: "},
      {manifest(1, "quorvane", "cli", {"HTTPS://h"}), "update URL must use https://: HTTPS://h"},
  };
  for (const auto& c : cases) {
    auto r = check_update_manifest(c.m);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << *c.error;
      EXPECT_EQ(r.error().message(), *c.error);
    }
  }
}

TEST(UpdateDecision, NoticeOnlyForANewerVersionWithAnEntryForThisTarget) {
  const std::string target = "x86_64-unknown-linux-gnu";
  // `extra` is pasted in as raw JSON and must bring its own leading comma. The first download is
  // for another machine, so a notice needs a search past it. Empty hashes and the kind "zip" show
  // that the decision depends on neither.
  auto json = [&](const std::string& version, const std::string& extra, const std::string& entry_target) {
    return R"({"schema":1,"app":"quorvane","platform":"cli","latest_version":")" + version + "\"" + extra +
           R"(,"downloads":[{"target":"aarch64-unknown-linux-gnu","url":"https://h/a","sha256":""},)"
           R"({"target":")" +
           entry_target + R"(","url":"https://h/b","sha256":"","kind":"zip"}]})";
  };
  struct Case {
    std::string json;
    std::optional<UpdateNotice> want;
  };
  // The installed version is 0.1.6. An equal or older latest version gives no notice, even if
  // marked mandatory, and the target must match exactly. The notice's last field is true if the
  // manifest says mandatory or the installed version is below the minimum: "0.2" is above 0.1.6
  // and sets it, "0.1.6" is equal and does not.
  const Case cases[] = {
      {json("0.2.0", "", target), UpdateNotice{"0.2.0", "0.1.6", false}},
      {json("0.1.6", R"(,"mandatory":true)", target), std::nullopt},
      {json("0.1.5", R"(,"mandatory":true)", target), std::nullopt},
      {json("0.2.0", "", "X86_64-UNKNOWN-LINUX-GNU"), std::nullopt},
      {json("0.2.0", "", "x86_64-unknown-linux-musl"), std::nullopt},
      {json("0.2.0", R"(,"mandatory":true)", target), UpdateNotice{"0.2.0", "0.1.6", true}},
      {json("0.2.0", R"(,"min_supported_version":"0.2")", target), UpdateNotice{"0.2.0", "0.1.6", true}},
      {json("0.2.0", R"(,"min_supported_version":"0.1.6")", target), UpdateNotice{"0.2.0", "0.1.6", false}},
  };
  for (const auto& c : cases) {
    auto r = check_for_update(c.json, "0.1.6", target);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.json;
  }

  // The checks come before any version comparison; a reader error gets its context.
  auto old_schema =
      check_for_update(R"({"schema":2,"app":"quorvane","platform":"cli","latest_version":"0.0.1"})", "0.1.6", target);
  // 0.0.1 is older than the installed 0.1.6, so comparing versions first would give an empty
  // result here instead of this error.
  ASSERT_FALSE(old_schema.ok());
  EXPECT_EQ(old_schema.error().message(), "unsupported update manifest schema 2");
  auto broken = check_for_update("{", "0.1.6", target);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "invalid update manifest");
  // The message is only the context; the reader's own text, with its position, is kept as the
  // single cause.
  ASSERT_EQ(broken.error().causes().size(), 1u);
  EXPECT_NE(broken.error().causes()[0].find("at line 1 column 1"), std::string::npos) << broken.error().causes()[0];
}

TEST(UpdatePredicates, SelfReplacementAndOfficialHosts) {
  struct Replace {
    const char* target;
    const char* kind;
    bool want;
  };
  // Case matters in both arguments: only the exact kind "binary" qualifies, and a lower-case
  // "windows" in the target, in the middle or at the end, rules it out.
  for (const auto& c : std::vector<Replace>{{"x86_64-unknown-linux-gnu", "binary", true},
                                            {"x86_64-unknown-linux-gnu", "Binary", false},
                                            {"x86_64-unknown-linux-gnu", "archive", false},
                                            {"x86_64-pc-windows-msvc", "binary", false},
                                            {"aarch64-windows", "binary", false},
                                            {"x86_64-pc-Windows-msvc", "binary", true}}) {
    EXPECT_EQ(is_self_replaceable_download(c.target, c.kind), c.want) << c.target << " " << c.kind;
  }

  const char* primary = "https://updates.example.dev/update/cli.json";
  const char* fallback = "https://mirror.example.org/update/cli.json";
  struct Official {
    const char* url;
    bool want;
  };
  // Only scheme and host count, both without regard to case; path, query, port and user info do
  // not. The host must equal that of one of the two URLs above as a whole, so neither its parent
  // domain nor a longer name beginning with it passes.
  for (const auto& c : std::vector<Official>{
           {"https://updates.example.dev/update/cli.json", true},
           {"https://mirror.example.org/other?x=1#f", true},
           {"https://UPDATES.Example.DEV/x", true},
           {"HTTPS://updates.example.dev/x", true},
           {"https://updates.example.dev:8443/x", true},
           {"https://user:pw@updates.example.dev/x", true},
           {"http://updates.example.dev/update/cli.json", false},
           {"https://example.dev/update/cli.json", false},
           {"https://updates.example.dev.evil.test/x", false},
           {"https://evil.test/?u=https://updates.example.dev/", false},
           {"https://evil.test@updates.example.dev/", true},  // user info is not the host
           {"https://updates.example.dev@evil.test/", false},
           {"not a url", false},
           {"https://", false},
           {"", false},
       }) {
    EXPECT_EQ(is_official_manifest_url(c.url, primary, fallback), c.want) << c.url;
  }
}

}  // namespace manifest_test
}  // namespace qv::update
