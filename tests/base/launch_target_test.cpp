/*
 * Turns a tool kind, or a custom name with a program, into a LaunchTarget and compares the whole
 * value, or the whole error text, with what is expected. The first test passes fixed environments,
 * so the SHELL of the machine does not decide its result. A project left out is filled in from the
 * process's working directory, which is why the last test moves the process and has to move it
 * back before it asserts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/launch_target.hpp"
#include "support/fs.hpp"

namespace qv {
namespace launch_target_test {

namespace fs = std::filesystem;

TEST(LaunchTargetBuilders, BuiltInKindsStartTheirProgramsWithTheirFixedArguments) {
  const Env with_shell = Env::fixed({{"SHELL", "/bin/zsh"}});
  struct Case {
    std::string kind;
    const Env* env;
    std::string program;
    std::vector<std::string> args;
  };
  // The cases keep pointers to both environments, so these are declared outside the table. The
  // empty one shows the fallback: without SHELL, the shell kind runs /bin/sh.
  const Env none = Env::fixed({});
  const Case cases[] = {
      {"shell", &with_shell, "/bin/zsh", {}},
      {"shell", &none, "/bin/sh", {}},
      {"codex", &none, "codex", {"--no-alt-screen", "--no-daemon"}},
      {"claude", &none, "claude", {}},
      {"opencode", &none, "opencode", {}},
      {"gemini", &none, "gemini", {}},
  };
  for (const auto& c : cases) {
    auto t = build_tool_kind_target(c.kind, fs::path("/w/p"), std::string("ws://r"), *c.env);
    ASSERT_TRUE(t) << c.kind << ": " << t.error().message();
    EXPECT_EQ(*t, (LaunchTarget{c.program, c.args, c.kind, "/w/p", "ws://r"})) << c.kind;
  }
  // Without a project: the current directory at the time of the call; the relay passes as given.
  auto here = build_tool_kind_target("claude", std::nullopt, std::nullopt, none);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->project, fs::current_path());
  EXPECT_FALSE(here->relay);

  // Kinds match exactly: neither case nor a trailing space is forgiven, and the message quotes the
  // kind as it was given.
  for (const char* kind : {"Codex", "", "bash", "shell "}) {
    auto bad = build_tool_kind_target(kind, fs::path("/w"), std::nullopt, none);
    ASSERT_FALSE(bad) << kind;
    EXPECT_EQ(bad.error().message(),
              std::string("unknown tool kind `") + kind + "`; use shell, claude, codex, opencode or gemini");
  }
}

TEST(LaunchTargetBuilders, ACustomToolRunsAsConfiguredUnderAValidSessionKind) {
  auto codex = build_custom_tool_target("my.agent_2", "codex", {"--x"}, fs::path("/w"), std::nullopt);
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, (LaunchTarget{"codex", {"--x"}, "my.agent_2", "/w", std::nullopt}));  // no codex arguments

  struct Case {
    std::string name;
    std::string cause;
  };
  // The third name is "a" plus 32 bytes, 33 in all and one over the limit; the 32-byte name after
  // the loop is the longest accepted.
  const Case cases[] = {
      {"", "session kind cannot be empty"},
      {"My-agent", "session kind must start with a lowercase letter or digit"},
      {"a" + std::string(32, 'b'), "session kind must be at most 32 bytes"},
      {"my agent", "session kind contains unsupported characters"},
  };
  for (const auto& c : cases) {
    auto bad = build_custom_tool_target(c.name, "x", {}, fs::path("/w"), std::nullopt);
    ASSERT_FALSE(bad) << c.name;
    // The message names the kind and the broken rule travels separately, as the only cause.
    EXPECT_EQ(bad.error().message(), "invalid session kind `" + c.name + "`");
    EXPECT_EQ(bad.error().causes(), std::vector<std::string>{c.cause});
  }
  EXPECT_TRUE(build_custom_tool_target(std::string(32, 'a'), "x", {}, fs::path("/w"), std::nullopt));
}

TEST(LaunchTargetBuilders, AnUnreadableCurrentDirectoryIsReportedBeforeAnythingElse) {
  const fs::path back = fs::current_path();
  {
    testing::TempDir dir;
    const fs::path gone = dir / "gone";
    fs::create_directory(gone);
    // Linux lets a process stay in a directory that is then removed; asking for the current
    // directory fails from there on with ENOENT, error 2.
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    fs::remove(gone);
    // Both names are invalid as well, so getting the directory's error proves that the directory
    // is looked up first.
    auto kind = build_tool_kind_target("not-a-kind", std::nullopt, std::nullopt);
    auto custom = build_custom_tool_target("Bad Name", "x", {}, std::nullopt, std::nullopt);
    auto given = build_tool_kind_target("shell", fs::path("/w"), std::nullopt);
    // Go back before asserting: a failed ASSERT leaves the test at once, and later tests would run
    // in a removed directory.
    ASSERT_EQ(::chdir(back.c_str()), 0);
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().message(), "No such file or directory (os error 2)");
    ASSERT_FALSE(custom);
    EXPECT_EQ(custom.error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(given);  // a project given needs no current directory
  }
}

}  // namespace launch_target_test
}  // namespace qv
