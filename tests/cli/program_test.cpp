// The built program run as a child, for what only the whole process shows: its exit status, its
// standard streams and what it leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/piped_process.hpp"
#include "support/fs.hpp"
#include "support/loopback_relay.hpp"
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

// A launch that cannot start (the program is missing or may not be run, the project directory
// is mistyped) is refused before anything else, with or without --relay: the same error, no
// pairing shown, nothing written to the project or its parents, no recent-session record.
TEST(BuiltProgram, ALaunchThatCannotStartIsRefusedAlikeWithOrWithoutRelay) {
  struct Case {
    std::string label;
    std::vector<std::string> launch;  // the subcommand and its options; --project follows
    std::string project;              // relative to the case's directory
    std::string message;              // the report; {project} stands for the project's path
  };
  const Case cases[] = {
      {"a tool that is not installed",
       {"tool", "ghost", "--cmd", "qv-ghost-tool"},
       "p",
       "Error: failed to spawn qv-ghost-tool\n\nCaused by:\n    qv-ghost-tool: No such file or directory\n"},
      {"an agent that is not installed",
       {"gemini"},
       "p",
       "Error: failed to spawn gemini\n\nCaused by:\n    gemini: No such file or directory\n"},
      {"a script that may not be run",
       {"shell", "--cmd", "./notes.txt"},
       "p",
       "Error: failed to spawn ./notes.txt\n\nCaused by:\n    ./notes.txt: Permission denied\n"},
      {"a mistyped project",
       {"shell", "--cmd", "/bin/sh"},
       "typo/deeper",
       "Error: project directory {project} does not exist\n"},
  };
  link::testing::LoopbackRelay relay;
  for (const auto& c : cases) {
    for (bool paired : {false, true}) {
      SCOPED_TRACE(c.label + (paired ? ", with --relay" : ", without --relay"));
      TempDir home, dir;
      fs::create_directory(dir / "p");
      testing::write_file(dir / "p/notes.txt", "not a program\n");
      const fs::path project = dir / c.project;
      std::vector<std::string> args = c.launch;
      args.insert(args.end(), {"--project", project.string()});
      if (paired) args.insert(args.end(), {"--relay", relay.url()});
      // PATH holds only the shell's directory: no gemini, no qv-ghost-tool.
      platform::SpawnRequest req{
          QV_BINARY_DIR "/quorvane", args, std::nullopt,
          testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                   "LANG=C", "PATH=/bin"})};
      platform::PipedRunOptions options;
      options.time_limit = std::chrono::seconds(30);
      auto run = platform::run_piped(req, options);
      ASSERT_TRUE(run) << run.error().error.message();
      if (run->end != platform::PipedRun::End::Exited) {
        ADD_FAILURE() << "quorvane did not end within 30 s: it went on (to pair with an app) instead of refusing the "
                         "launch";
      } else {
        EXPECT_EQ(run->status.code, 1u);
        ASSERT_TRUE(run->out && run->err);
        EXPECT_EQ(run->out->bytes, "");
        std::string message = c.message;
        if (auto at = message.find("{project}"); at != std::string::npos) message.replace(at, 9, project.string());
        EXPECT_EQ(run->err->bytes, message);
      }
      // Nothing written: no .quorvane, no project made up, no recent-session record.
      EXPECT_FALSE(fs::exists(dir / "p/.quorvane"));
      EXPECT_FALSE(fs::exists(dir / "typo"));
      EXPECT_FALSE(fs::exists(home / "config"));
    }
  }
  EXPECT_TRUE(relay.cli_joins().empty()) << "a launch that cannot start still joined the relay";
}

}  // namespace
}  // namespace qv::cli
