// A copy of the real `quorvane` updating itself through a fake curl; the cases that must leave it
// untouched say why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <future>
#include <list>
#include <map>

#include "https_server.hpp"
#include "platform/piped_process.hpp"
#include "update/curl.hpp"
#include "update/settings.hpp"
#include "update_fixtures.hpp"

namespace qv::update {
namespace self_update_test {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::FakeCurl;
using testing::TempDir;

// Runs the built quorvane as a child process with a config folder of its own and judges it by its
// output, exit status and the files it leaves. The first test gives it a fake curl and checks when
// it replaces itself; the others use the real curl against local servers and cut a download short
// by a signal, the size cap or a kill. The child gets this process's environment, so overrides and
// servers must be in place before a run and outlive it. The new build is a shell script, so an
// installed copy can be run and recognized.
constexpr std::string_view kNewBuild = "#!/bin/sh\necho quorvane 0.2.0 new build\n";

struct Outcome {
  std::string out, err;
  platform::ExitStatus status;
};

// Blocks until the program ends, for 60 seconds at most. An end by signal also counts as Exited
// and shows in status.signal, which the signal tests rely on.
Outcome run_program(const fs::path& program, std::vector<std::string> args, const fs::path& config,
                    const std::string& lang = "C") {
  auto env = platform::current_environment();
  // The old entries go first, since appending would leave two values for one name. LC_ALL and
  // LC_MESSAGES outrank LANG, so either one would override the language a case asks for.
  std::erase_if(env, [](const std::string& e) {
    return e.rfind("LC_ALL=", 0) == 0 || e.rfind("LC_MESSAGES=", 0) == 0 || e.rfind("LANG=", 0) == 0 ||
           e.rfind("XDG_CONFIG_HOME=", 0) == 0;
  });
  env.push_back("LANG=" + lang);
  env.push_back("XDG_CONFIG_HOME=" + config.string());
  platform::PipedRunOptions o;
  o.time_limit = 60s;
  auto run = platform::run_piped({program.string(), std::move(args), std::nullopt, env}, o);
  if (!run) {
    // The ASSERT macros return without a value and cannot be used in this function, so the failure
    // is recorded and the caller goes on with an empty outcome.
    ADD_FAILURE() << run.error().error.message();
    return {};
  }
  EXPECT_EQ(run->end, platform::PipedRun::End::Exited) << "quorvane update did not finish";
  return {run->out ? run->out->bytes : "", run->err ? run->err->bytes : "", run->status};
}

TEST(SelfUpdate, ACopiedQuorvaneReplacesItselfOnlyWhenEverythingAllowsIt) {
  const UpdateSettings& built = built_settings();
  // The key is compiled into the program under test, while the fixtures sign with the test key.
  // With any other key the signatures would not verify and the cases below would fail for the
  // wrong reason.
  ASSERT_EQ(built.pinned_key, testing::kTestPublicKey)
      << "configure the test build with -DQUORVANE_UPDATE_PUBLIC_KEY=$(cat tests/update/test-update-key.pub), as "
         "scripts/test does";
  const fs::path original = fs::path(QV_BINARY_DIR) / "quorvane";
  const std::string official_download = "https://" + std::string("updates.quorvane.test") + "/dl/quorvane";
  const std::string other_manifest = "https://example.test/update/cli.json";

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string lang;
    std::optional<std::string> kind;
    bool replaced;
    std::string last_line;
  };
  // Every case downloads and verifies the same bytes; only the last step differs. The file is not
  // installed when the user asks for the download alone, when the kind is not exactly "binary", or
  // when the manifest comes from another host, even though its signature is just as valid.
  const std::vector<Case> cases = {
      {"default run", {"update"}, "C", std::nullopt, true, "Quorvane updated to 0.2.0"},
      {"default run in Chinese", {"update"}, "zh_CN.UTF-8", std::nullopt, true, "Quorvane 已升级到 0.2.0"},
      {"--download-only",
       {"update", "--download-only"},
       "C",
       std::nullopt,
       false,
       "Install it manually, or publish a direct non-Windows binary to enable self-replacement."},
      {"kind Binary",
       {"update"},
       "C",
       "Binary",
       false,
       "Install it manually, or publish a direct non-Windows binary to enable self-replacement."},
      {"another host",
       {"update", "--manifest-url", other_manifest},
       "C",
       std::nullopt,
       false,
       "This manifest is not an official Quorvane host, so the downloaded file was not installed. Install it "
       "manually or rerun with the default manifest URL."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeCurl fake;
    auto exe = dir.path() / "bin" / "quorvane";
    fs::create_directories(exe.parent_path());
    // The sanitizer build is hundreds of megabytes: a second name for it stands in for a copy
    // where the file system allows. The update only ever renames over that name, so the build's
    // own file stays as it is either way.
    std::error_code ec;
    fs::create_hard_link(original, exe, ec);
    const bool linked = !ec;
    if (!linked) fs::copy_file(original, exe);
    ASSERT_EQ(qv::testing::file_mode(exe), 0755u);

    auto entry = testing::signed_entry(built, "0.2.0", official_download, kNewBuild);
    // The signature covers label, version, target and hash but not the kind, so the kind can be
    // changed after signing.
    entry.kind = c.kind;
    std::string manifest = testing::manifest_json("0.2.0", {entry});
    fake.reply(built.primary_manifest_url, manifest);
    fake.reply(other_manifest, manifest);
    fake.reply(official_download, kNewBuild);

    auto ran = run_program(exe, c.args, dir.path() / "config", c.lang);
    EXPECT_TRUE(ran.status.success()) << c.what << "\n" << ran.out << ran.err;
    // Only the English text is compared here. Where nothing is installed, the line on the
    // downloaded file must follow the checksum line directly.
    if (c.lang == "C") {
      EXPECT_NE(ran.out.find(std::string("Checksum verified.\n") + (c.replaced ? "" : "Downloaded update: ")),
                std::string::npos)
          << c.what << "\n"
          << ran.out;
    }
    // The output must end in last_line and a newline. For the 25 bytes of "Quorvane updated to
    // 0.2.0" and an output of 100 bytes, the comparison starts at 74 and covers 26. The size test
    // comes first because the unsigned subtraction would wrap on a shorter output.
    EXPECT_TRUE(ran.out.size() > c.last_line.size() &&
                ran.out.compare(ran.out.size() - c.last_line.size() - 1, std::string::npos, c.last_line + "\n") == 0)
        << c.what << "\n"
        << ran.out;
    EXPECT_FALSE(fs::exists(exe.string() + ".new")) << c.what;
    EXPECT_EQ(testing::read_file(dir.path() / "config" / "quorvane" / "update" / "quorvane"), kNewBuild) << c.what;
    if (c.replaced) {
      EXPECT_EQ(qv::testing::file_mode(exe), 0755u);
      auto again = run_program(exe, {}, dir.path() / "config");
      EXPECT_EQ(again.out, "quorvane 0.2.0 new build\n") << "the installed file is not the new build";
    } else {
      // With a hard link, both names must still lead to the same file, since a rename over one of
      // them would part them; this also spares reading the large build twice. A copy has to be
      // compared by content.
      EXPECT_TRUE(linked ? fs::equivalent(exe, original) : testing::read_file(exe) == testing::read_file(original))
          << c.what << ": the executable changed";
    }
  }
}

// The processes whose command line holds `needle`.
std::vector<int> processes_with(const std::string& needle) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::read_file(e.path() / "cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes. Turning them into spaces lets
    // a needle span several arguments, such as "update --manifest-url" and the URL after it.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Every terminating signal that ends a run in order ends a download in order too: curl stopped,
// the partial file removed, then the process ends of the signal.
TEST(SelfUpdate, ATerminationSignalDuringADownloadStopsCurlAndRemovesThePartialFile) {
  const UpdateSettings& built = built_settings();
  ASSERT_EQ(built.pinned_key, testing::kTestPublicKey) << "configure the test build with the test key";
  // SIGQUIT's default action also dumps a core; none is wanted here.
  const rlimit no_core{0, 0};
  // Child processes inherit the limit, so it reaches quorvane. It stays in force for the rest of
  // this test process.
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  for (int sig : {SIGTERM, SIGQUIT, SIGUSR1, SIGALRM}) {
    SCOPED_TRACE(platform::signal_name(sig));
    TempDir dir;
    const auto certs = link::testing::make_test_certificates(dir.path() / "tls", "DNS:localhost");
    testing::EnvOverride bundle("CURL_CA_BUNDLE", certs.ca_cert.string());
    // A list, because an EnvOverride can be neither copied nor moved and a vector would have to
    // relocate its elements. With the proxy variables unset, curl connects to the local server
    // directly.
    std::list<testing::EnvOverride> proxies;
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      proxies.emplace_back(proxy, std::nullopt);

    // The download sends its first 64 KiB, then nothing for a minute; the manifest, from a server
    // of its own, points at it.
    const std::string build(1u << 20, 'b');
    testing::HttpsServer downloads(certs, {{"/dl/slow", {200, build, 0ms, true, 65536, 60000ms}}});
    const std::string download = downloads.url("/dl/slow");
    testing::HttpsServer manifests(
        certs,
        {{"/update/cli.json",
          {200, testing::manifest_json("0.2.0", {testing::signed_entry(built, "0.2.0", download, build)}), 0ms}}});
    const std::string manifest_url = manifests.url("/update/cli.json");
    const fs::path config = dir.path() / "config";
    const fs::path folder = config / "quorvane" / "update";

    // run_program blocks, so it runs on a second thread while this one watches the folder and
    // sends the signal. The future is declared after the servers and its destructor waits for the
    // run, so a failed ASSERT cannot take the servers away from a running child.
    auto ran = std::async(std::launch::async, [&] {
      return run_program(fs::path(QV_BINARY_DIR) / "quorvane", {"update", "--manifest-url", manifest_url}, config);
    });
    // Wait for the first bytes in the update folder.
    bool partial = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !partial && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      // The folder may not exist yet; with an error code the loop then sees no entries instead of
      // throwing.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec))
        partial = partial || (e.is_regular_file() && e.file_size() > 0);
    }
    ASSERT_TRUE(partial) << "timed out waiting for the download to begin";
    // The manifest URL tells this run from other quorvane processes, and the words before it keep
    // curl out of the match. There must be exactly one, as its pid gets the signal.
    const auto quorvane = processes_with("update --manifest-url " + manifest_url);
    ASSERT_EQ(quorvane.size(), 1u) << "no single quorvane process downloading";
    ASSERT_EQ(::kill(quorvane[0], sig), 0);  // quorvane alone, not its group

    ASSERT_EQ(ran.wait_for(60s), std::future_status::ready) << "timed out waiting for quorvane to end";
    const Outcome outcome = ran.get();
    EXPECT_EQ(outcome.status.signal, std::optional<std::string>(platform::signal_name(sig)))
        << outcome.out << outcome.err;
    // The download URL stands on curl's command line, while quorvane's own holds only the manifest
    // URL.
    EXPECT_TRUE(processes_with(download).empty()) << "curl outlived quorvane";
    std::string left;
    for (const auto& e : fs::directory_iterator(folder)) left += e.path().filename().string() + " ";
    EXPECT_EQ(left, "") << "a partial download stayed";
  }
}

// The real curl against servers on 127.0.0.1 that only a throwaway CA vouches for.
struct LocalHttps {
  TempDir dir;
  link::testing::TestCertificates certs = link::testing::make_test_certificates(dir.path() / "tls", "DNS:localhost");
  testing::EnvOverride bundle{"CURL_CA_BUNDLE", certs.ca_cert.string()};
  std::list<testing::EnvOverride> proxies;
  fs::path config = dir.path() / "config";
  fs::path folder = config / "quorvane" / "update";

  LocalHttps() {
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      proxies.emplace_back(proxy, std::nullopt);
  }

  // The URL is copied into the task, but the task also uses this object, which must outlive the
  // run. Keep the returned future: dropping it blocks until the program ends.
  std::future<Outcome> start_update(const std::string& manifest_url) const {
    return std::async(std::launch::async, [this, manifest_url] {
      return run_program(fs::path(QV_BINARY_DIR) / "quorvane", {"update", "--manifest-url", manifest_url}, config);
    });
  }

  // Name and size of each file in the update folder.
  std::map<std::string, uint64_t> files() const {
    std::map<std::string, uint64_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      // A file can vanish between being listed and being measured, as the program removes its
      // partial file; it then counts as 0 bytes.
      std::error_code size_ec;
      auto size = e.file_size(size_ec);
      out[e.path().filename().string()] = size_ec ? 0 : size;
    }
    return out;
  }
};

std::string names(const std::map<std::string, uint64_t>& files) {
  std::string out;
  for (const auto& [name, size] : files) out += name + " ";
  return out;
}

// size_bytes is not signed: a manifest may announce any size for a signed entry, and the body may
// never end. The download stops at the program's own cap either way, then leaves nothing.
TEST(SelfUpdate, ADownloadStopsAtTheProgramsOwnCapWhateverSizeTheManifestAnnounces) {
  const UpdateSettings& built = built_settings();
  ASSERT_EQ(built.pinned_key, testing::kTestPublicKey) << "configure the test build with the test key";
  // The announced size is far above the cap of 268435456 bytes (256 MiB), or absent, so in neither
  // case can it be what stops the download.
  for (std::optional<uint64_t> size : {std::optional<uint64_t>(1000000000000ull), std::optional<uint64_t>()}) {
    SCOPED_TRACE(size ? "size_bytes " + std::to_string(*size) : std::string("no size_bytes"));
    LocalHttps local;
    testing::HttpsServer downloads(local.certs,
                                   {{"/dl/endless", {.body = std::string(1u << 20, 'e'), .endless = true}}});
    const std::string download = downloads.url("/dl/endless");
    // Signed for the small build, although the server sends something else: the run has to fail at
    // the cap, before a checksum could matter. The size is not part of the signed text, so
    // changing it keeps the signature valid.
    auto entry = testing::signed_entry(built, "0.2.0", download, kNewBuild);
    entry.size = size;
    testing::HttpsServer manifests(local.certs,
                                   {{"/update/cli.json", {.body = testing::manifest_json("0.2.0", {entry})}}});
    const std::string manifest_url = manifests.url("/update/cli.json");

    auto ran = local.start_update(manifest_url);
    // Watch the disk; a run past the cap is stopped here (it removes its file as it ends).
    uint64_t largest = 0;
    bool stopped = false;
    // The 5 ms wait both paces the sampling and ends the loop once the program is done. If the cap
    // is passed, SIGTERM is sent only once, so that the program can still clean up and the disk
    // does not fill.
    while (ran.wait_for(5ms) != std::future_status::ready) {
      for (const auto& [name, bytes] : local.files()) largest = std::max(largest, bytes);
      if (largest > kMaxDownloadBytes && !stopped) {
        for (int pid : processes_with("update --manifest-url " + manifest_url)) ::kill(pid, SIGTERM);
        stopped = true;
      }
    }
    const Outcome outcome = ran.get();
    EXPECT_LE(largest, kMaxDownloadBytes) << "the download wrote " << largest << " bytes, past the cap";
    EXPECT_FALSE(outcome.status.success());
    EXPECT_FALSE(outcome.status.signal.has_value()) << "stopped by the test, not by the cap";
    EXPECT_NE(outcome.err.find("Error: failed to download " + download + "\n"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("more than 268435456 bytes arrived"), std::string::npos) << outcome.err;
    EXPECT_TRUE(processes_with(download).empty()) << "curl outlived quorvane";
    EXPECT_EQ(names(local.files()), "") << "the partial download stayed";
  }
}

// A run killed outright cannot clean up; the next run does.
TEST(SelfUpdate, APartialDownloadLeftByAKilledRunIsRemovedByTheNextRun) {
  const UpdateSettings& built = built_settings();
  ASSERT_EQ(built.pinned_key, testing::kTestPublicKey) << "configure the test build with the test key";
  LocalHttps local;
  testing::HttpsServer downloads(local.certs, {{"/dl/endless", {.body = std::string(1u << 20, 'e'), .endless = true}},
                                               {"/dl/quorvane", {.body = std::string(kNewBuild)}}});
  const std::string endless = downloads.url("/dl/endless");
  auto unsized = testing::signed_entry(built, "0.2.0", endless, kNewBuild);
  // Without a size the entry announces no length, and the endless body keeps the run busy until it
  // is killed.
  unsized.size.reset();
  testing::HttpsServer manifests(
      local.certs,
      {{"/killed.json", {.body = testing::manifest_json("0.2.0", {unsized})}},
       {"/next.json",
        {.body = testing::manifest_json(
             "0.2.0", {testing::signed_entry(built, "0.2.0", downloads.url("/dl/quorvane"), kNewBuild)})}}});

  const std::string killed_url = manifests.url("/killed.json");
  auto killed = local.start_update(killed_url);
  bool partial = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !partial && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    for (const auto& [name, bytes] : local.files()) partial = partial || bytes > 0;
  }
  ASSERT_TRUE(partial) << "timed out waiting for the download to begin";
  const auto quorvane = processes_with("update --manifest-url " + killed_url);
  ASSERT_EQ(quorvane.size(), 1u) << "no single quorvane process downloading";
  ASSERT_EQ(::kill(quorvane[0], SIGKILL), 0);
  ASSERT_EQ(killed.wait_for(60s), std::future_status::ready) << "timed out waiting for the killed quorvane to end";
  EXPECT_EQ(killed.get().status.signal, std::optional<std::string>(platform::signal_name(SIGKILL)));
  // curl goes at its next write to the pipe nobody reads any more.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !processes_with(endless).empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(processes_with(endless).empty()) << "timed out waiting for the orphaned curl to end";
  const std::string left = names(local.files());
  // A match at position 0 means the list starts with ".endless.", a name taken from the last part
  // of the download URL. An empty list fails too, so the next run is sure to have something to
  // remove.
  ASSERT_EQ(left.rfind(".endless.", 0), 0u) << "the killed run left no partial file: " << left;

  // Uses the same config folder as the killed run, so it meets the leftover file. Afterwards the
  // finished download must be the only file there.
  auto next = local.start_update(manifests.url("/next.json"));
  ASSERT_EQ(next.wait_for(60s), std::future_status::ready) << "timed out waiting for the next update";
  const Outcome outcome = next.get();
  EXPECT_TRUE(outcome.status.success()) << outcome.out << outcome.err;
  EXPECT_EQ(names(local.files()), "quorvane ") << "the killed run's partial file stayed";
}

}  // namespace self_update_test
}  // namespace qv::update
