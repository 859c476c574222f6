// The `update` command end to end with a fake curl: every line and error in both languages, the
// fallback rule, signature refusals before any download, checksum and size failures that leave
// no file; and its pure pieces (file names, the signed message, the executable replacement).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/fd.hpp"
#include "update/command.hpp"
#include "update_fixtures.hpp"

namespace qv::update {
namespace command_test {

namespace fs = std::filesystem;

using testing::Entry;
using testing::FakeCurl;
using testing::TempDir;

constexpr std::string_view kBytes = "#!/bin/sh\necho new build\n";
constexpr std::string_view kDownloadUrl = "https://downloads.example.test/v0.2.0/quorvane-linux";

// A folder that does not exist gives an empty list through the error code instead of an exception.
// The names are sorted because directory iteration has no fixed order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One run of the command against a fake curl, with a private configuration directory.
struct UpdateRun : ::testing::Test {
  // The fake, the folder, the settings and the output are made anew for each test, so a test may
  // change settings.pinned_key freely. Tests that call run more than once clear the output
  // themselves.
  FakeCurl fake;
  TempDir config;
  UpdateSettings settings = testing::test_settings();
  std::ostringstream out;

  fs::path update_dir() const { return config.path() / "update"; }

  Result<void> run(std::string_view url, bool download_only = false, UiLanguage lang = UiLanguage::English) {
    UpdateCommandIo io{&out, [this]() -> Result<fs::path> { return config.path(); }};
    return run_update_command(url, download_only, lang, io, settings);
  }

  // The signature covers this version, so a test that serves another version must ask for an entry
  // signed for that one.
  Entry entry(std::string_view version = "0.2.0") const {
    return testing::signed_entry(settings, version, kDownloadUrl, kBytes);
  }

  // Serves a manifest offering `entries` at `url` and the new build at the download URL.
  void serve(std::string_view url, const std::vector<Entry>& entries, std::string_view version = "0.2.0") {
    fake.reply(url, testing::manifest_json(version, entries));
    fake.reply(kDownloadUrl, kBytes);
  }

  // The file name is the last path piece of kDownloadUrl; changing that URL changes the name
  // expected here.
  std::string dest() const { return (update_dir() / "quorvane-linux").string(); }
};

TEST_F(UpdateRun, KeepsAVerifiedDownloadWithTheNoticeOfItsHostInBothLanguages) {
  const std::string other = "https://example.test/m.json";
  struct Case {
    std::string url;
    bool download_only;
    UiLanguage lang;
    std::string tail;  // after the Checking line
  };
  // Two things keep a download from being installed: download_only, and a manifest URL other than
  // the official one. The rows with the other URL leave download_only off, so their closing notice
  // shows that the host alone was enough to stop the installation.
  const std::vector<Case> cases = {
      {settings.primary_manifest_url, true, UiLanguage::English,
       "Downloading 0.2.0 -> {dest}\nChecksum verified.\nDownloaded update: {dest}\n"
       "Install it manually, or publish a direct non-Windows binary to enable self-replacement.\n"},
      {other, false, UiLanguage::English,
       "Downloading 0.2.0 -> {dest}\nChecksum verified.\nDownloaded update: {dest}\n"
       "This manifest is not an official Quorvane host, so the downloaded file was not installed. Install it "
       "manually or rerun with the default manifest URL.\n"},
      {settings.primary_manifest_url, true, UiLanguage::Chinese,
       "正在下载 0.2.0 -> {dest}\n校验通过。\n升级文件已下载： {dest}\n请手动安装；非 Windows "
       "直连二进制可启用自动替换。\n"},
      {other, false, UiLanguage::Chinese,
       "正在下载 0.2.0 -> {dest}\n校验通过。\n升级文件已下载： {dest}\n"
       "该升级清单不是 Quorvane 官方地址，已下载但未自动替换。请手动安装，或使用默认清单地址重试。\n"},
  };
  for (const auto& c : cases) {
    out.str("");
    // Without this, the file kept by the row before would satisfy the checks below even if this
    // row downloaded nothing.
    fs::remove_all(update_dir());
    serve(c.url, {entry()});
    auto r = run(c.url, c.download_only, c.lang);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string checking = c.lang == UiLanguage::Chinese ? "正在检查升级清单： " : "Checking update manifest: ";
    std::string want = checking + c.url + "\n" + c.tail;
    // Each tail names the destination twice, so the search repeats until no marker is left.
    for (size_t at; (at = want.find("{dest}")) != std::string::npos;) want.replace(at, 6, dest());
    EXPECT_EQ(out.str(), want);
    EXPECT_EQ(testing::read_file(dest()), kBytes);
    EXPECT_EQ(files_in(update_dir()), std::vector<std::string>{"quorvane-linux"}) << "no temporary file may stay";
  }

  // The exact argv: the manifest with 30 s, the download with 300 s and the announced size, to us.
  auto calls = fake.calls();
  // Stops the test before the indexing below if there were fewer calls. The first row makes calls
  // 0 and 1: its manifest, then its download.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{"--proto", "=https", "--fail", "--location", "--silent", "--show-error",
                                      "--max-time", "30", "--output", "-", "--", settings.primary_manifest_url}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"--proto", "=https", "--fail", "--location", "--silent", "--show-error",
                                                "--max-time", "300", "--max-filesize", std::to_string(kBytes.size()),
                                                "--output", "-", "--", std::string(kDownloadUrl)}));
}

TEST_F(UpdateRun, SaysUpToDateWithoutDownloading) {
  for (auto [version, lang, line] : std::vector<std::tuple<std::string, UiLanguage, std::string>>{
           {"0.1.6", UiLanguage::English, "Quorvane is already up to date: 0.1.6\n"},
           {"0.1.5", UiLanguage::Chinese, "Quorvane 已是最新版本： 0.1.6\n"}}) {
    out.str("");
    // The manifest claims to be mandatory and asks for at least 9.0, yet neither matters while its
    // version is not newer: 0.1.6 equals the running version and 0.1.5 is older.
    fake.reply(settings.primary_manifest_url,
               testing::manifest_json(version, {entry(version)}, R"(,"mandatory":true,"min_supported_version":"9.0")"));
    ASSERT_TRUE(run(settings.primary_manifest_url, false, lang).ok());
    // Cuts off the first line, the one that names the manifest URL, and compares what is left.
    EXPECT_EQ(out.str().substr(out.str().find('\n') + 1), line);
  }
  // Two runs made two calls, one manifest each, so nothing was downloaded.
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_FALSE(fs::exists(update_dir()));
}

TEST_F(UpdateRun, FallsBackOnlyFromThePrimaryUrlAndReportsTheFirstError) {
  const std::string& primary = settings.primary_manifest_url;
  const std::string& fallback = settings.fallback_manifest_url;
  const std::string primary_error = "curl failed for " + primary + ": curl: (6) Could not resolve host: fake";
  struct Case {
    std::string url;
    bool fallback_answers;
    std::vector<std::string> asked;
    std::optional<std::string> error;
    bool fallback_line;
  };
  // The fallback is tried only when the given URL equals the primary exactly. The primary with a
  // blank appended already counts as another address: one request, no fallback line, and the blank
  // still visible in the error. When both hosts fail, the error names the primary.
  const std::vector<Case> cases = {
      {primary, true, {primary, fallback}, std::nullopt, true},
      {primary, false, {primary, fallback}, primary_error, true},
      {primary + " ",
       true,
       {primary + " "},
       "curl failed for " + primary + " : curl: (6) Could not resolve host: fake",
       false},
      {"https://example.test/m.json",
       true,
       {"https://example.test/m.json"},
       "curl failed for https://example.test/m.json: curl: (6) Could not resolve host: fake",
       false},
  };
  for (const auto& c : cases) {
    // A separate fake per row makes urls() list this row's requests only and drops the fallback
    // answer of the row before.
    FakeCurl fresh;
    out.str("");
    // The manifest lists no downloads at all. That is fine for 0.1.6, because the version is
    // compared before an entry for the target is looked up.
    if (c.fallback_answers) fresh.reply(fallback, testing::manifest_json("0.1.6", {}));
    auto r = run(c.url);
    EXPECT_EQ(fresh.urls(), c.asked) << c.url;
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
    std::string want = "Checking update manifest: " + c.url + "\n";
    if (c.fallback_line) want += "Primary manifest unreachable, trying: " + fallback + "\n";
    if (!c.error) want += "Quorvane is already up to date: 0.1.6\n";
    EXPECT_EQ(out.str(), want) << c.url;
  }

  out.str("");
  // The address is printed before it is refused, so the line about checking appears even for http.
  // The error text stays English although the language is Chinese.
  auto refused = run("http://example.test/m.json", false, UiLanguage::Chinese);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "update URL must use https://: http://example.test/m.json");
  EXPECT_EQ(out.str(), "正在检查升级清单： http://example.test/m.json\n");

  // The fallback's manifest is used, and the run counts as official (the primary URL was given).
  FakeCurl fresh;
  out.str("");
  fresh.reply(fallback, testing::manifest_json("0.2.0", {entry()}));
  fresh.reply(kDownloadUrl, kBytes);
  ASSERT_TRUE(run(primary, true, UiLanguage::Chinese).ok());
  EXPECT_NE(out.str().find("主升级清单不可达，改用： " + fallback + "\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("请手动安装；"), std::string::npos) << out.str();
}

TEST_F(UpdateRun, RefusesABadSignatureBeforeTheDownloadingLineAndAnyDownload) {
  const std::string sha = testing::sha256_hex(kBytes);
  // Used for the row whose digest is in capitals. The signed message holds the digest in lower
  // case, so a signature made over the capitals does not match it.
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  const std::string good = entry().signature.value();
  std::string stray = good;  // "…X==": the last character carries 4 unused bits
  // Two padding signs mean that the last character holds 2 bits of data and 4 zero bits, so it is
  // A, Q, g or w. Going one up, for example Q to R, sets only an unused bit: a lenient decoder
  // would yield the same bytes, and the signature would pass.
  stray[stray.size() - 3] = static_cast<char>(stray[stray.size() - 3] == 'A' ? 'B' : stray[stray.size() - 3] + 1);
  // 63 bytes encode without padding and decode without error, so this row gets past the decoding
  // and is refused by the verification for its length.
  const unsigned char zeros[63] = {};
  const std::string label = settings.signature_label;
  struct Case {
    std::string what;
    std::optional<std::string> signature;
    std::string sha256;
    std::string error;
  };
  // The error tells which step refused the signature: none present, text that is not strict
  // base64, or decoded bytes that do not verify. An empty signature belongs to the last group, not
  // to the missing ones. The rows with another version, target or label are properly signed, but
  // over a message that differs in that one line.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, sha, "update download is not signed"},
      {"unpadded", good.substr(0, good.size() - 2), sha, "invalid update signature"},
      {"stray bits", stray, sha, "invalid update signature"},
      {"blank around", " " + good, sha, "invalid update signature"},
      {"non-ASCII digits", "\xc3\xa9" + good.substr(2), sha, "invalid update signature"},
      {"63 bytes", testing::base64(zeros, sizeof zeros), sha, "update signature verification failed"},
      {"empty", "", sha, "update signature verification failed"},
      {"another version", testing::sign_release(label, "0.2.1", settings.target, sha), sha,
       "update signature verification failed"},
      {"another target", testing::sign_release(label, "0.2.0", "aarch64-unknown-linux-gnu", sha), sha,
       "update signature verification failed"},
      {"another label", testing::sign_release("quorvane-cli-update-v2", "0.2.0", settings.target, sha), sha,
       "update signature verification failed"},
      {"signed over capitals", testing::sign_release(label, "0.2.0", settings.target, upper(sha)), upper(sha),
       "update signature verification failed"},
  };
  for (const auto& c : cases) {
    FakeCurl fresh;
    out.str("");
    fs::remove_all(update_dir());
    Entry e = entry();
    e.signature = c.signature;
    e.sha256 = c.sha256;
    fresh.reply(settings.primary_manifest_url, testing::manifest_json("0.2.0", {e}));
    // The download would succeed if it were asked for, so its absence from the requests below
    // comes from the refusal and not from a dead host.
    fresh.reply(kDownloadUrl, kBytes);
    auto r = run(settings.primary_manifest_url);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_EQ(fresh.urls(), std::vector<std::string>{settings.primary_manifest_url}) << c.what << ": downloaded";
    EXPECT_EQ(out.str(), "Checking update manifest: " + settings.primary_manifest_url + "\n")
        << c.what << ": a download was announced";
    EXPECT_TRUE(fs::is_directory(update_dir())) << c.what << ": the folder comes before the signature check";
    EXPECT_TRUE(files_in(update_dir()).empty()) << c.what;
  }
}

TEST_F(UpdateRun, ShowsTheManifestsVersionWithItsControlsEscaped) {
  // The manifest's host chooses the version text; it must not retitle the window.
  const std::string version_json = "0.2.0\\u001b]0;owned\\u0007";  // ESC and BEL once decoded
  // The manifest carries the controls as JSON escapes, while the entry is signed over the decoded
  // characters. Both must name the same version, or the run would end at the signature and never
  // print the line under test.
  serve(settings.primary_manifest_url, {entry("0.2.0\x1b]0;owned\x07")}, version_json);
  auto r = run(settings.primary_manifest_url, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(out.str().find("Downloading 0.2.0\\u001b]0;owned\\u0007 -> " + dest() + "\n"), std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
}

TEST_F(UpdateRun, ThePinnedKeyMustBeThereAndBeBase64) {
  struct Case {
    std::string key;
    std::optional<std::string> error;
  };
  unsigned char short_key[31] = {};
  // Blanks around the pinned key are ignored, unlike those around a signature. The 31-byte key is
  // valid base64, so it passes the decoding and fails only when the signature is verified.
  for (const auto& c :
       std::vector<Case>{{"", "this build has no update key"},
                         {"not base64!", "invalid pinned update key"},
                         {testing::base64(short_key, sizeof short_key), "update signature verification failed"},
                         {"\t " + std::string(testing::kTestPublicKey) + " \n", std::nullopt}}) {
    out.str("");
    settings.pinned_key = c.key;
    serve(settings.primary_manifest_url, {entry()});
    auto r = run(settings.primary_manifest_url, true);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
  }
}

TEST_F(UpdateRun, ABuildWithoutAnUpdateKeySaysSoBeforeFetchingAnything) {
  for (const std::string key : {"", " \t\n"}) {
    out.str("");
    settings.pinned_key = key;
    serve(settings.primary_manifest_url, {entry()});
    // Everything needed for a successful update is being served, so only the key can stop this
    // run. It has to stop before the first line of output, the first request and the creation of
    // the folder, which the checks below test one by one.
    auto r = run(settings.primary_manifest_url, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "this build has no update key");
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(fake.calls().empty()) << "curl ran without a key";
    EXPECT_FALSE(fs::exists(update_dir()));
  }
}

TEST_F(UpdateRun, ChecksumAndSizeFailuresLeaveNoFile) {
  const std::string sha = testing::sha256_hex(kBytes);
  const std::string other_sha = testing::sha256_hex("other bytes");
  const std::string label = settings.signature_label;
  // Builds an entry whose digest and size may be wrong but whose signature fits them. A row that
  // failed the signature check would never reach the checks this test is about.
  auto signed_for = [&](std::string sha256, std::optional<uint64_t> size) {
    Entry e = entry();
    e.sha256 = sha256;
    e.size = size;
    // The signature is made over the lower-case digest while the entry keeps the given spelling,
    // so the row in capitals still verifies.
    std::string lower = sha256;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    e.signature = testing::sign_release(label, "0.2.0", settings.target, lower);
    return e;
  };
  std::string upper_sha = sha;
  for (char& ch : upper_sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    Entry e;
    int curl_exit;
    std::optional<std::string> error;
  };
  // kBytes is 25 bytes long, so the size row announces 26 and expects "expected 26, got 25". A
  // digest with a blank at its end is not trimmed and counts as a mismatch. The row with exit code
  // 22 still delivers the bytes, so it checks that a failed curl leaves no partial file behind.
  const std::vector<Case> cases = {
      {signed_for(other_sha, kBytes.size()), 0, "checksum mismatch: expected " + other_sha + ", got " + sha},
      {signed_for(sha + " ", kBytes.size()), 0, "checksum mismatch: expected " + sha + " , got " + sha},
      {signed_for(sha, kBytes.size() + 1), 0,
       fmt::format("download size mismatch: expected {}, got {}", kBytes.size() + 1, kBytes.size())},
      {signed_for(sha, kBytes.size()), 22, std::string("failed to download ") + std::string(kDownloadUrl)},
      {signed_for(upper_sha, kBytes.size()), 0, std::nullopt},  // either case matches
      {signed_for(sha, std::nullopt), 0, std::nullopt},         // no size, no size check
  };
  for (const auto& c : cases) {
    out.str("");
    fs::remove_all(update_dir());
    fake.reply(settings.primary_manifest_url, testing::manifest_json("0.2.0", {c.e}));
    fake.reply(kDownloadUrl, kBytes, c.curl_exit);
    auto r = run(settings.primary_manifest_url, true);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << *c.error;
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_TRUE(files_in(update_dir()).empty()) << *c.error;
      // The line must be missing after a size or curl failure too, not only after a wrong digest.
      EXPECT_EQ(out.str().find("Checksum verified."), std::string::npos);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(files_in(update_dir()), std::vector<std::string>{"quorvane-linux"});
    }
  }
}

TEST_F(UpdateRun, RemovesPartialDownloadsOfEndedRunsButNotOneARunStillFills) {
  fs::create_directories(update_dir());
  TempDir elsewhere;
  testing::write_file(elsewhere.path() / "target", "not ours");
  struct Planted {
    std::string name;
    bool removed;
  };
  // What is removed has the form of a temporary name: a dot, the file name, another dot and six
  // letters or digits. The last row has only five, Ab12C, and stays. The file name itself does not
  // matter, so leftovers of another download go as well.
  const std::vector<Planted> planted = {
      {".quorvane-linux.Ab12Cd", true},   // this build's, left by a killed run
      {".get-id-7.tar.gz.x9Y8z7", true},  // another download's
      {".quorvane-linux.Qw34Er", false},  // held: a run still downloading
      {"quorvane-0.1.9", false},          // an earlier verified download
      {"notes.txt", false},
      {".hidden", false},
      {".quorvane-linux.Ab12C", false},
  };
  for (const auto& p : planted) testing::write_file(update_dir() / p.name, "partial");
  // The folder and the link have names of the removable form, but they are not regular files and
  // must stay. Following the link would put the file in the other directory at risk.
  fs::create_directory(update_dir() / ".dir.Zx90Yw");
  fs::create_symlink(elsewhere.path() / "target", update_dir() / ".link.Zx90Yw");
  // An flock belongs to the open file and not to the process, so this lock blocks the command's
  // own attempt even within the same process. It plays the part of another run and has to be held
  // until the command returns.
  platform::Fd held(::open((update_dir() / ".quorvane-linux.Qw34Er").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  serve(settings.primary_manifest_url, {entry()});
  auto r = run(settings.primary_manifest_url, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The new download stands next to everything that was not to be removed; the loop adds the
  // planted files that stay.
  std::vector<std::string> want = {".dir.Zx90Yw", ".link.Zx90Yw", "quorvane-linux"};
  for (const auto& p : planted) {
    if (!p.removed) want.push_back(p.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files_in(update_dir()), want);
  EXPECT_EQ(testing::read_file(elsewhere.path() / "target"), "not ours");
}

TEST_F(UpdateRun, OtherFailuresOfTheCommand) {
  Entry other_target = entry();
  // The target is changed after signing. The signature no longer fits, but the error expected
  // below is the one for a missing target, so the lookup comes first.
  other_target.target = "aarch64-unknown-linux-gnu";
  serve(settings.primary_manifest_url, {other_target});
  auto none = run(settings.primary_manifest_url);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no download for target " + settings.target);

  fake.reply(settings.primary_manifest_url, "{\"schema\":1.0}");
  auto invalid = run(settings.primary_manifest_url);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "invalid update manifest");

  // Puts a valid manifest back after the broken one, so that the runs below fail because of the
  // folder and not because of the manifest.
  serve(settings.primary_manifest_url, {entry()});
  testing::write_file(config.path() / "file", "not a folder");
  // The configuration path is a regular file here, so no update folder can be created beneath it.
  UpdateCommandIo in_file{&out, [this]() -> Result<fs::path> { return config.path() / "file"; }};
  auto no_folder = run_update_command(settings.primary_manifest_url, false, UiLanguage::English, in_file, settings);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message(), "failed to create " + (config.path() / "file" / "update").string());

  // An `update` link is not followed: nothing is downloaded into its target.
  TempDir elsewhere;
  // This needs the update path to be free, which holds because the runs above ended before
  // creating the folder. Creating the link over an existing folder would throw.
  fs::create_directory_symlink(elsewhere.path(), update_dir());
  auto linked = run(settings.primary_manifest_url);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(),
            update_dir().string() + " is a symbolic link; quorvane does not follow links in its own directories");
  EXPECT_TRUE(files_in(elsewhere.path()).empty());
  // Removes the link only; the folder it points to is left alone.
  fs::remove(update_dir());

  // An error from the directory callback comes back with its text unchanged.
  UpdateCommandIo io{
      &out, []() -> Result<fs::path> { return fail("HOME is not set and XDG_CONFIG_HOME is not an absolute path"); }};
  auto no_dir = run_update_command(settings.primary_manifest_url, false, UiLanguage::English, io, settings);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message(), "HOME is not set and XDG_CONFIG_HOME is not an absolute path");
}

TEST(DownloadName, TakesTheLastPathPieceSanitisedCharacterByCharacter) {
  const std::string target = "x86_64-unknown-linux-gnu";
  struct Case {
    std::string url, want;
  };
  // The piece after the last slash is used, even when that slash is inside the query. Characters
  // outside the allowed set become "-", and then dots, dashes and underscores are cut from both
  // ends: "get?id=7&v=2" gives "get-id-7-v-2" and "_-.x-._" gives "x". If nothing remains, the
  // name is built from the target.
  for (const auto& c : std::vector<Case>{
           {"https://h/dl/quorvane.exe", "quorvane.exe"},
           {"https://h/get?id=7&v=2", "get-id-7-v-2"},
           {"https://h/a/b?x=/c", "c"},
           {"https://h/dl/", "quorvane-" + target},
           {"https://h/dl/...", "quorvane-" + target},
           {"https://h/dl/_-.x-._", "x"},
           {"https://h/dl/.hidden", "hidden"},
           {"https://h/dl/na\xC3\xAFve bin", "na-ve-bin"},  // one '-' per character, not per byte
           {"https://h/dl/\xE6\x97\xA5\xE6\x9C\xAC", "quorvane-" + target},
           {"https://h/dl/a\xF0\x9F\x98\x80z", "a-z"},
           {"noslash", "noslash"},
       }) {
    EXPECT_EQ(download_file_name(c.url, target), c.want) << c.url;
  }
}

TEST(SignedMessage, IsFourLinesWithTheDigestLowerCased) {
  // Only the digest is lower-cased; the capitals in 0.2.0-RC1 stay. The last line ends with a line
  // feed as well, and signer and verifier must agree on each of these bytes.
  EXPECT_EQ(signed_update_message("quorvane-cli-update-v1", "0.2.0-RC1", "x86_64-unknown-linux-gnu", "ABcd09Ef"),
            "quorvane-cli-update-v1\n0.2.0-RC1\nx86_64-unknown-linux-gnu\nabcd09ef\n");
}

TEST(FileChecks, ErrorsNameThePath) {
  TempDir dir;
  auto missing = dir.path() / "missing";
  auto sum = verify_file_sha256(missing, "00");
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error().message(), "failed to open " + missing.string());
  EXPECT_EQ(sum.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  auto size = check_download_size(missing, 1);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().message(), "failed to stat " + missing.string());
  // Without an announced size there is nothing to compare, so the check succeeds even though the
  // file does not exist.
  EXPECT_TRUE(check_download_size(missing, std::nullopt).ok());
  // On Linux a directory can be opened for reading and fails only at the read, which is why the
  // message differs from that for the missing file.
  auto dirsum = verify_file_sha256(dir.path(), "00");
  ASSERT_FALSE(dirsum.ok());
  EXPECT_EQ(dirsum.error().message(), "failed to read " + dir.path().string());
}

TEST(ReplaceExecutable, InstallsACopyWithTheOldModeOrLeavesTheOldBinary) {
  TempDir dir;
  auto exe = dir.path() / "quorvane";
  auto download = dir.path() / "download";
  // The new binary is first written under this name next to the old one. It must be gone after
  // success and after a refused digest.
  auto staged = dir.path() / "quorvane.new";
  testing::write_file(download, std::string(kBytes));
  ::chmod(download.c_str(), 0600);
  const std::string sha = testing::sha256_hex(kBytes);

  // A digest that no longer matches (the file changed since it was verified): nothing moves.
  testing::write_file(exe, "old");
  ::chmod(exe.c_str(), 0751);
  auto wrong = replace_executable(exe, download, testing::sha256_hex("something else"));
  ASSERT_FALSE(wrong.ok());
  // rfind with position 0 looks only at the start of the text, so this tests for the prefix and
  // leaves the digests out.
  EXPECT_EQ(wrong.error().message().rfind("checksum mismatch: expected ", 0), 0u) << wrong.error().message();
  EXPECT_EQ(testing::read_file(exe), "old");
  EXPECT_FALSE(fs::exists(staged));

  // A staged file from an interrupted run must not block the next one or end up in the installed
  // binary.
  testing::write_file(staged, "left over by an earlier run");
  ASSERT_TRUE(replace_executable(exe, download, sha).ok());
  EXPECT_EQ(testing::read_file(exe), kBytes);
  // The mode comes from the old binary and not from the download, which is 0600 and could not be
  // run.
  EXPECT_EQ(qv::testing::file_mode(exe), 0751u);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(download)) << "the verified download stays";

  if (::geteuid() != 0) {  // root writes anywhere
    testing::write_file(exe, "old");
    ::chmod(dir.path().c_str(), 0500);
    // With the directory at 0500 the staged file cannot be created. The mode is put back before
    // the assertions, because a failing ASSERT leaves the test at once and the directory could
    // then not be emptied.
    auto denied = replace_executable(exe, download, sha);
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().message(), "failed to stage " + staged.string());
    EXPECT_EQ(testing::read_file(exe), "old");
  }
}

}  // namespace command_test
}  // namespace qv::update
