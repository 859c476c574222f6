// What a parsed command line yields, and the launch targets built from it.
#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"
#include "update/settings.hpp"

namespace qv::cli {
namespace grammar_test {

// Feeds argument lists to parse_cli and compares the CliCommand that comes back, then passes such
// commands to build_command_target and compares the launch target or the error. Most tests go
// through parse_ok, which puts a program name in front, so the tables hold what a user types after
// it. When parsing yields no command, parse_ok records a failure with the exit text and returns a
// kTui command: the caller goes on with a valid value, and the test still fails.
CliCommand parse_ok(const std::vector<std::string>& given) {
  std::vector<std::string> args{"quorvane"};
  args.insert(args.end(), given.begin(), given.end());
  auto o = parse_cli(args, UiLanguage::English);
  if (!o.cli || !o.cli->command) {
    ADD_FAILURE() << "no command for " << ::testing::PrintToString(args) << ": " << o.exit.text;
    return CliCommand(std::in_place_index<kTui>);
  }
  return *o.cli->command;
}

// The wanted records are built by variant index because the record type does not tell subcommands
// apart: kCodex and kGemini are both built from AgentArgs. An option left out is nullopt, while
// `--relay ""` is a present, empty string.
TEST(Grammar, RecordsOfEachSubcommand) {
  using P = std::filesystem::path;
  struct Case {
    std::vector<std::string> args;
    CliCommand want;
  };
  // In the longest mix, `--cmd x` and `--relay r` are taken as options and `n` as the name; the
  // first "--" ends option parsing, so the second "--" and "-h" land in the argument list. In the
  // same way "--" lets `run` take "-1" as its selector.
  const Case cases[] = {
      {{"tui"}, CliCommand(std::in_place_index<kTui>)},
      {{"shell"}, CliCommand(std::in_place_index<kShell>)},
      {{"shell", "--cmd", "zsh -l", "--project=/p", "--relay", ""},
       CliCommand(std::in_place_index<kShell>, ShellArgs{"zsh -l", P("/p"), ""})},
      {{"codex", "--relay=ws://h:1"}, CliCommand(std::in_place_index<kCodex>, AgentArgs{std::nullopt, "ws://h:1"})},
      {{"gemini", "--project", "rel/dir"},
       CliCommand(std::in_place_index<kGemini>, AgentArgs{P("rel/dir"), std::nullopt})},
      {{"claude"}, CliCommand(std::in_place_index<kClaude>)},
      {{"opencode"}, CliCommand(std::in_place_index<kOpencode>)},
      {{"tool", "my-agent", "--cmd", "my-agent", "--", "--model", "flash"},
       CliCommand(std::in_place_index<kTool>,
                  ToolArgs{"my-agent", "my-agent", std::nullopt, std::nullopt, {"--model", "flash"}})},
      // Options and positionals mix; after "--" even "--" itself is a value.
      {{"tool", "--cmd", "x", "--relay", "r", "n", "--", "--", "-h"},
       CliCommand(std::in_place_index<kTool>, ToolArgs{"n", "x", std::nullopt, "r", {"--", "-h"}})},
      {{"qr"}, CliCommand(std::in_place_index<kQr>, QrArgs{std::nullopt, "shell", false})},
      {{"qr", "--kind", "Anything Goes", "--png"},
       CliCommand(std::in_place_index<kQr>, QrArgs{std::nullopt, "Anything Goes", true})},
      {{"recent"}, CliCommand(std::in_place_index<kRecent>)},
      {{"run", "+2"}, CliCommand(std::in_place_index<kRun>, RunArgs{"+2"})},
      {{"run", "--", "-1"}, CliCommand(std::in_place_index<kRun>, RunArgs{"-1"})},
      {{"forget", "shell-app"}, CliCommand(std::in_place_index<kForget>, ForgetArgs{"shell-app"})},
      {{"config"}, CliCommand(std::in_place_index<kConfig>, ConfigArgs{false})},
      {{"config", "--path"}, CliCommand(std::in_place_index<kConfig>, ConfigArgs{true})},
      {{"update"},
       CliCommand(std::in_place_index<kUpdate>, UpdateArgs{std::string(update::primary_manifest_url()), false})},
      {{"update", "--manifest-url", "https://x/m.json", "--download-only"},
       CliCommand(std::in_place_index<kUpdate>, UpdateArgs{"https://x/m.json", true})},
  };
  for (const auto& c : cases) {
    CliCommand got = parse_ok(c.args);
    // Checked apart from the record so that a wrong subcommand shows up as two differing numbers;
    // the comparison below prints just the arguments.
    EXPECT_EQ(got.index(), c.want.index()) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(got == c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(Grammar, NoArgumentsMeansNoCommand) {
  // Calls parse_cli directly, since parse_ok counts a missing command as a failure. Parsing
  // succeeds here: `cli` is set and its command is empty.
  auto o = parse_cli({"quorvane"}, UiLanguage::Chinese);
  ASSERT_TRUE(o.cli);
  EXPECT_FALSE(o.cli->command);
}

// The byte 0xFF cannot occur in UTF-8. A project path keeps it unchanged, whereas the same byte
// given to --relay is a command-line error.
TEST(Grammar, ProjectKeepsBytesThatAreNotUtf8) {
  auto cmd = parse_ok({"shell", "--project", "/tmp/\xff"});
  EXPECT_EQ(std::get<kShell>(cmd).project->native(), "/tmp/\xff");
}

TEST(LaunchTarget, BuiltFromEachLaunchSubcommand) {
  Env env = Env::fixed({{"SHELL", "/bin/zsh"}});
  // Targets without --project start in the current directory, so the expected value is read at run
  // time. A given relative path such as "rel" stays relative.
  const auto cwd = std::filesystem::current_path();
  struct Case {
    std::vector<std::string> args;
    LaunchTarget want;
  };
  // The wanted fields are program, arguments, session kind, directory and relay. "fish --login"
  // stays one program string and is not split, and codex gets two arguments the user did not type.
  // The name of 32 letters is the longest one allowed.
  const Case cases[] = {
      {{"shell"}, {"/bin/zsh", {}, "shell", cwd, std::nullopt}},
      {{"shell", "--cmd", "fish --login"}, {"fish --login", {}, "shell", cwd, std::nullopt}},
      {{"claude", "--relay", ""}, {"claude", {}, "claude", cwd, ""}},
      {{"codex", "--project", "rel"}, {"codex", {"--no-alt-screen", "--no-daemon"}, "codex", "rel", std::nullopt}},
      {{"opencode"}, {"opencode", {}, "opencode", cwd, std::nullopt}},
      {{"gemini", "--relay", "ws://r"}, {"gemini", {}, "gemini", cwd, "ws://r"}},
      {{"tool", "my.agent_2", "--cmd", "agent", "--", "a", "b"},
       {"agent", {"a", "b"}, "my.agent_2", cwd, std::nullopt}},
      {{"tool", std::string(32, 'a'), "--cmd", "x"}, {"x", {}, std::string(32, 'a'), cwd, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto t = build_command_target(parse_ok(c.args), env);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.want) << ::testing::PrintToString(c.args);
  }
  // Without SHELL the default shell is /bin/sh.
  EXPECT_EQ(build_command_target(parse_ok({"shell"}), Env::fixed({}))->program, "/bin/sh");
}

// The grammar accepts these names; the refusal comes when the target is built. An underscore may
// stand inside a name, as in "my.agent_2", but not at its start, and 33 bytes is one over the
// limit.
TEST(LaunchTarget, ToolNameMustBeASessionKind) {
  struct Case {
    std::string name;
    std::string cause;
  };
  const Case cases[] = {
      {"My-agent", "session kind must start with a lowercase letter or digit"},
      {"_x", "session kind must start with a lowercase letter or digit"},
      {std::string(33, 'a'), "session kind must be at most 32 bytes"},
      {"my agent", "session kind contains unsupported characters"},
      {"a/b", "session kind contains unsupported characters"},
  };
  for (const auto& c : cases) {
    CliCommand cmd = parse_ok({"tool", c.name, "--cmd", "x", "--", "y"});
    auto bad = build_command_target(cmd, Env::fixed({}));
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().message(), "invalid session kind `" + c.name + "`");
    // Stops the test here unless there is exactly one cause, as the next line reads the first one.
    ASSERT_EQ(bad.error().causes().size(), 1u);
    EXPECT_EQ(bad.error().causes()[0], c.cause);
  }
  // Asked of the validator directly, so the reason is the message itself and not a cause under
  // "invalid session kind".
  EXPECT_EQ(validate_session_kind("").error().message(), "session kind cannot be empty");
}

TEST(LaunchTarget, OtherSubcommandsHaveNone) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"tui"}, {"qr"}, {"recent"}, {"run", "1"}, {"forget", "1"}, {"config"}, {"update"}}) {
    auto t = build_command_target(parse_ok(args), Env::fixed({}));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "recent commands do not map directly to a target command");
  }
  // A default target holds no relay, and taking one from it is an error, not an empty string.
  EXPECT_EQ(take_recent_relay(LaunchTarget{}).error().message(), "recent target is missing relay configuration");
}

}  // namespace grammar_test
}  // namespace qv::cli
