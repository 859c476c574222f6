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

// Where standard output is no terminal, the program's output is the child's alone: nothing is
// added to switch off what the child switched on.
TEST(BuiltProgram, OutputThatIsNoTerminalIsTheChildsAlone) {
  TempDir home, project;
  const std::string modes = "\x1b[?1049h\x1b[?1000h\x1b[?25l\x1b[1;20r\x1b[1mdone";
  platform::SpawnRequest req{
      QV_BINARY_DIR "/quorvane",
      {"tool", "qvtest", "--cmd", "/bin/sh", "--project", project.path().string(), "--", "-c",
       R"(printf '\033[?1049h\033[?1000h\033[?25l\033[1;20r\033[1mdone')"},
      std::nullopt,
      testing::sh_environment({"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string()})};
  platform::PipedRunOptions options;
  options.time_limit = std::chrono::seconds(60);
  auto run = platform::run_piped(req, options);
  ASSERT_TRUE(run) << run.error().error.message();
  ASSERT_EQ(run->end, platform::PipedRun::End::Exited) << "quorvane did not end within 60 s";
  EXPECT_EQ(run->status, platform::ExitStatus{});
  ASSERT_TRUE(run->out && run->err);
  EXPECT_EQ(run->out->bytes, modes);
  EXPECT_EQ(run->err->bytes, "");
}

}  // namespace
}  // namespace qv::cli
