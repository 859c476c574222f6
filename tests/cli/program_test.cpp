// The built program run as a child, for what only the whole process shows: its exit status, its
// standard streams and what it leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/recent_store.hpp"
#include "platform/piped_process.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/lock_holder.hpp"
#include "support/sh_env.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(BuiltProgram, ABadRelayAddressIsTheOnlyOutputAndNothingStarts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "the relay address is empty; give a ws:// or wss:// URL"},
      {"relay.example", "relay address `relay.example` must start with ws:// or wss://"},
      {"ws://127.0.0.1:1ws://x.invalid:1",
       "relay address `ws://127.0.0.1:1ws://x.invalid:1` has the port `1ws:`; a port is a number from 1 to 65535"},
  };
  for (const auto& [relay, message] : cases) {
    TempDir home, project, bin;
    // A `codex` of our own that leaves a mark if anything starts it.
    const fs::path mark = bin / "codex-ran";
    testing::write_file(bin / "codex", "#!/bin/sh\ntouch '" + mark.string() + "'\n");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    platform::SpawnRequest req{
        QV_BINARY_DIR "/quorvane",
        {"codex", "--project", project.path().string(), "--relay", relay},
        std::nullopt,
        testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "LANG=C", "PATH=" + bin.path().string() + ":" + (path ? path : "/bin")})};
    platform::PipedRunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto run = platform::run_piped(req, options);
    ASSERT_TRUE(run) << run.error().error.message();
    ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "quorvane did not end within 60 s for `" << relay << "`";
    EXPECT_EQ(run->status.code, 1u) << relay;
    ASSERT_TRUE(run->out && run->err);
    EXPECT_EQ(run->out->bytes, "");
    EXPECT_EQ(run->err->bytes, "Error: " + message + "\n");
    // No log, no pairing files, no recent-session record, no child.
    EXPECT_TRUE(fs::is_empty(project.path())) << relay;
    EXPECT_FALSE(fs::exists(home / "config")) << relay;
    EXPECT_FALSE(fs::exists(mark)) << relay;
  }
}

TEST(BuiltProgram, ForgetSaysWhatItWaitsForOnceTheWaitPassesASecond) {
  struct Case {
    std::string lang;
    bool held;
    std::string forgot;
    std::string said;  // {} is the lock file
  };
  const Case cases[] = {
      {"C", true, "forgot shell-a\n", "waiting for another quorvane process to release {}...\n"},
      {"zh_CN.UTF-8", true, "已删除 shell-a\n", "正在等待另一个 quorvane 进程释放 {}……\n"},
      {"C", false, "forgot shell-a\n", ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    const fs::path recent = home / ".config/quorvane/recent.json";
    const fs::path lock_file = home / ".config/quorvane/recent.json.lock";
    ASSERT_TRUE(app::save_recent_store({{"shell-a", "shell", "sh", {}, "/w/a", "ws://r", 2, 1},
                                        {"shell-b", "shell", "sh", {}, "/w/b", "ws://r", 1, 1}},
                                       recent));
    std::optional<testing::LockHolder> holder;
    if (c.held) holder.emplace(lock_file);
    // Standard error goes to a file, to be watched while the program runs.
    const fs::path err_file = home / "stderr";
    platform::PipedRunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto running = std::async(std::launch::async, [&] {
      return platform::run_piped(
          platform::SpawnRequest{"sh",
                                 {"-c", "exec \"$0\" forget 1 2>\"$1\"", QV_BINARY_DIR "/quorvane", err_file.string()},
                                 std::nullopt,
                                 {"HOME=" + home.path().string(), "LANG=" + c.lang, "PATH=/usr/bin:/bin"}},
          options);
    });
    std::string said = c.said;
    if (const size_t at = said.find("{}"); at != std::string::npos) said.replace(at, 2, lock_file.string());
    if (c.held) {
      EXPECT_TRUE(testing::eventually([&] { return testing::read_file(err_file) == said; },
                                      "`forget` to say what it waits for", std::chrono::seconds(30)))
          << testing::read_file(err_file);
      holder->release();
    }
    auto run = running.get();
    ASSERT_TRUE(run) << run.error().error.message();
    ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "timed out after 60 s waiting for `forget 1`";
    EXPECT_TRUE(run->status.success()) << testing::read_file(err_file);
    ASSERT_TRUE(run->out);
    EXPECT_EQ(run->out->bytes, c.forgot);
    EXPECT_EQ(testing::read_file(err_file), said);
    auto left = app::load_recent_store(recent);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->at(0).id, "shell-b");
  }
}

}  // namespace
}  // namespace qv::cli
