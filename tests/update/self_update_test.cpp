// A copy of the real `quorvane` updating itself through a fake curl; the cases that must leave it
// untouched say why.
#include <gtest/gtest.h>

#include "platform/piped_process.hpp"
#include "update/settings.hpp"
#include "update_fixtures.hpp"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::FakeCurl;
using testing::TempDir;

constexpr std::string_view kNewBuild = "#!/bin/sh\necho quorvane 0.2.0 new build\n";

struct Outcome {
  std::string out, err;
  platform::ExitStatus status;
};

Outcome run_program(const fs::path& program, std::vector<std::string> args, const fs::path& config,
                    const std::string& lang = "C") {
  auto env = platform::current_environment();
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
    ADD_FAILURE() << run.error().error.message();
    return {};
  }
  EXPECT_EQ(run->end, platform::PipedRun::End::Exited) << "quorvane update did not finish";
  return {run->out ? run->out->bytes : "", run->err ? run->err->bytes : "", run->status};
}

TEST(SelfUpdate, ACopiedQuorvaneReplacesItselfOnlyWhenEverythingAllowsIt) {
  const UpdateSettings& built = built_settings();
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
  const std::vector<Case> cases = {
      {"default run", {"update"}, "C", std::nullopt, true, "Quorvane updated to 0.2.0"},
      {"default run in Chinese", {"update"}, "zh_CN.UTF-8", std::nullopt, true, "Quorvane 已升级到 0.2.0"},
      {"--download-only", {"update", "--download-only"}, "C", std::nullopt, false,
       "Install it manually, or publish a direct non-Windows binary to enable self-replacement."},
      {"kind Binary", {"update"}, "C", "Binary", false,
       "Install it manually, or publish a direct non-Windows binary to enable self-replacement."},
      {"another host", {"update", "--manifest-url", other_manifest}, "C", std::nullopt, false,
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
    entry.kind = c.kind;
    std::string manifest = testing::manifest_json("0.2.0", {entry});
    fake.reply(built.primary_manifest_url, manifest);
    fake.reply(other_manifest, manifest);
    fake.reply(official_download, kNewBuild);

    auto ran = run_program(exe, c.args, dir.path() / "config", c.lang);
    EXPECT_TRUE(ran.status.success()) << c.what << "\n" << ran.out << ran.err;
    if (c.lang == "C") {
      EXPECT_NE(ran.out.find(std::string("Checksum verified.\n") + (c.replaced ? "" : "Downloaded update: ")),
                std::string::npos)
          << c.what << "\n" << ran.out;
    }
    EXPECT_TRUE(ran.out.size() > c.last_line.size() &&
                ran.out.compare(ran.out.size() - c.last_line.size() - 1, std::string::npos, c.last_line + "\n") == 0)
        << c.what << "\n" << ran.out;
    EXPECT_FALSE(fs::exists(exe.string() + ".new")) << c.what;
    EXPECT_EQ(testing::read_file(dir.path() / "config" / "quorvane" / "update" / "quorvane"), kNewBuild) << c.what;
    if (c.replaced) {
      EXPECT_EQ(qv::testing::file_mode(exe), 0755u);
      auto again = run_program(exe, {}, dir.path() / "config");
      EXPECT_EQ(again.out, "quorvane 0.2.0 new build\n") << "the installed file is not the new build";
    } else {
      EXPECT_TRUE(linked ? fs::equivalent(exe, original) : testing::read_file(exe) == testing::read_file(original))
          << c.what << ": the executable changed";
    }
  }
}

}  // namespace
}  // namespace qv::update
