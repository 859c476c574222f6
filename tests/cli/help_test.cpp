// Whole help pages, version output and command-line errors, in English and Chinese, through the
// program's entry with injected arguments, environment and streams.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/dispatch.hpp"
#include "support/fs.hpp"

namespace qv::cli {
namespace help_test {

// Each test passes a command line to run, which calls run_cli with string streams and a small
// environment and returns the status and both outputs as an Outcome. LANG picks the language of
// the help pages. Those pages are checked twice, whole against the golden files and in part
// against literals written here, so a layout mistake copied into a golden file still fails. Help
// and version end with 0 and leave stderr empty; grammar errors end with 2 and leave stdout empty.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Stand in for everything that would start a session, show a QR code or update the program. If a
// command line that should end in a page or an error is dispatched after all, the hook it reaches
// does no work and returns a failure naming itself.
DispatchHooks failing_hooks() {
  DispatchHooks h;
  h.tui_pair_and_run = [] { return Result<void>(fail("launcher")); };
  h.run_local_pty = [](const LaunchTarget&) { return Result<platform::ExitStatus>(fail("local")); };
  h.pair_and_run = [](const LaunchTarget&, const std::string&) { return Result<platform::ExitStatus>(fail("pair")); };
  h.run_qr_command = [](const QrArgs&, UiLanguage) { return Result<void>(fail("qr")); };
  h.run_update_command = [](const std::string&, bool, UiLanguage) { return Result<void>(fail("update")); };
  return h;
}

Outcome run(const std::vector<std::string>& given, const std::string& lang) {
  // A full path, while the expected pages say plain `quorvane`: the usage line must not echo the
  // path the program was started by.
  std::vector<std::string> args{"/usr/local/bin/quorvane"};
  args.insert(args.end(), given.begin(), given.end());
  std::ostringstream out, err;
  Env env({{"LANG", lang}, {"HOME", "/nonexistent-home"}});
  int status = run_cli(args, env, out, err, failing_hooks());
  return {status, out.str(), err.str()};
}

// Found from the source directory, not the working directory: "help_tool_zh" reads
// tests/cli/golden/help_tool_zh.txt.
std::string golden(const std::string& name) {
  return testing::read_file(std::filesystem::path(QV_SOURCE_DIR) / "tests/cli/golden" / (name + ".txt"));
}

// The golden comparison covers the subcommands named here and no others. A new one needs an entry
// in this list and two golden files, `_en` and `_zh`.
const std::vector<std::string> kSubcommands = {"shell", "claude", "codex", "opencode", "gemini", "tool",  "tui",
                                               "qr",    "recent", "run",   "forget",   "config", "update"};

TEST(Help, EveryPageInBothLanguagesWithShortAndLongFlag) {
  for (const std::string lang : {"C", "zh_CN.UTF-8"}) {
    const std::string suffix = lang == "C" ? "_en" : "_zh";
    const std::string top = golden("help" + suffix);
    // An empty golden text would match a program that printed nothing, so the test stops before
    // comparing.
    ASSERT_FALSE(top.empty());
    for (const std::string flag : {"--help", "-h"}) {
      Outcome r = run({flag}, lang);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, top) << lang << " " << flag;
      EXPECT_EQ(r.err, "");
      for (const auto& sub : kSubcommands) {
        Outcome s = run({sub, flag}, lang);
        EXPECT_EQ(s.status, 0) << sub;
        EXPECT_EQ(s.out, golden("help_" + sub + suffix)) << lang << " " << sub << " " << flag;
        EXPECT_EQ(s.err, "");
      }
    }
  }
}

TEST(Help, PagesHaveTheirLanguageLayout) {
  // Independent of the golden files: the structural differences between the two layouts.
  Outcome en = run({"--help"}, "C");
  // rfind with position 0 looks at the very start and nowhere else, so a result of 0 means the
  // page begins with this text.
  EXPECT_EQ(en.out.rfind("Remote AI coding agent controller\n\nUsage: quorvane [COMMAND]\n\nCommands:\n", 0), 0u);
  EXPECT_NE(en.out.find("\n\nExamples:\n"), std::string::npos);
  // The closing line is 64 bytes long with its newline. On a page shorter than that the
  // subtraction wraps around and substr throws.
  EXPECT_EQ(en.out.substr(en.out.size() - 64), "  Run `quorvane <command> --help` for command-specific options.\n");

  Outcome zh = run({"--help"}, "zh_CN.UTF-8");
  // The Chinese page opens with the version line, which the English one lacks, so a version change
  // has to be made here as well as in the version test.
  EXPECT_EQ(zh.out.rfind("quorvane 0.1.6\n远程 AI Coding Agent 控制器\n\n用法: quorvane [COMMAND]\n\n命令:\n", 0), 0u);
  EXPECT_NE(zh.out.find("\n\n选项:\n  -h, --help     打印帮助\n  -V, --version  打印版本\n\n示例:\n"),
            std::string::npos);
  EXPECT_NE(zh.out.find("\nRelay:\n  --relay 会启动 relay 模式"), std::string::npos);

  // An option without a short form is indented by six columns, which lines `--cmd` up with the
  // long names in rows such as `-h, --help`.
  Outcome tool = run({"tool", "--help"}, "zh_CN.UTF-8");
  EXPECT_NE(tool.out.find("参数:\n  <NAME>     "), std::string::npos);
  EXPECT_NE(tool.out.find("选项:\n      --cmd <CMD>  "), std::string::npos);
  EXPECT_EQ(tool.out.find("示例"), std::string::npos);  // only the top page has examples

  for (const std::string lang : {"C", "zh_CN.UTF-8"}) {
    EXPECT_NE(run({"qr", "-h"}, lang).out.find("gemini"), std::string::npos);
  }
}

TEST(Help, VersionOnlyAtTopLevel) {
  for (const std::string lang : {"C", "zh_CN.UTF-8"}) {
    for (const std::string flag : {"--version", "-V"}) {
      Outcome r = run({flag}, lang);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "quorvane 0.1.6\n");
      EXPECT_EQ(r.err, "");
    }
  }
  // After a subcommand, --version is an unknown argument like any other, and the usage shown is
  // that of the subcommand.
  Outcome r = run({"shell", "--version"}, "C");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: unexpected argument '--version' found\n\n"
            "Usage: quorvane shell [OPTIONS]\n\n"
            "For more information, try '--help'.\n");
}

TEST(Help, GrammarErrorsAreEnglishInBothLanguages) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The usage under an error belongs to the level where parsing failed: the top one until a
  // subcommand is recognized, then that subcommand's. Each tail starts with the blank line that
  // separates it from the message.
  const std::string top_usage = "\n\nUsage: quorvane [COMMAND]\n\nFor more information, try '--help'.\n";
  const std::string tool_usage =
      "\n\nUsage: quorvane tool [OPTIONS] --cmd <CMD> <NAME> [-- <ARGS>...]\n\nFor more information, try '--help'.\n";
  const std::string shell_usage = "\n\nUsage: quorvane shell [OPTIONS]\n\nFor more information, try '--help'.\n";
  const std::string run_usage = "\n\nUsage: quorvane run <SELECTOR>\n\nFor more information, try '--help'.\n";
  // Subcommand names are case-sensitive. Missing required arguments are reported together, `--cmd`
  // before `<NAME>`. A token that looks like an option is not taken as a value, so in `--relay
  // --cmd x` it is --relay that lacks one. A flag that takes no value refuses `=x`, and `--help=x`
  // is then an error instead of a request for help.
  const Case cases[] = {
      {{"help"}, "error: unrecognized subcommand 'help'" + top_usage},
      {{"Shell"}, "error: unrecognized subcommand 'Shell'" + top_usage},
      {{"--relay", "x"}, "error: unexpected argument '--relay' found" + top_usage},
      {{"-x"}, "error: unexpected argument '-x' found" + top_usage},
      {{"tool", "my-agent"}, "error: the following required arguments were not provided:\n  --cmd <CMD>" + tool_usage},
      {{"tool", "--cmd", "x"}, "error: the following required arguments were not provided:\n  <NAME>" + tool_usage},
      {{"tool"}, "error: the following required arguments were not provided:\n  --cmd <CMD>\n  <NAME>" + tool_usage},
      {{"tool", "my-agent", "--cmd", "my-agent", "extra"}, "error: unexpected argument 'extra' found" + tool_usage},
      {{"shell", "--relay", "a", "--relay", "b"},
       "error: the argument '--relay <RELAY>' cannot be used multiple times" + shell_usage},
      {{"shell", "--relay"}, "error: a value is required for '--relay <RELAY>' but none was supplied" + shell_usage},
      {{"shell", "--relay", "--cmd", "x"},
       "error: a value is required for '--relay <RELAY>' but none was supplied" + shell_usage},
      {{"shell", "--bogus"}, "error: unexpected argument '--bogus' found" + shell_usage},
      {{"shell", "stray"}, "error: unexpected argument 'stray' found" + shell_usage},
      {{"run"}, "error: the following required arguments were not provided:\n  <SELECTOR>" + run_usage},
      {{"forget"},
       "error: the following required arguments were not provided:\n  <SELECTOR>\n\nUsage: quorvane forget "
       "<SELECTOR>\n\nFor more information, try '--help'.\n"},
      {{"config", "--path=yes"},
       "error: unexpected value 'yes' for '--path' found; no more were expected\n\nUsage: quorvane config "
       "[OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"shell", "--relay", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments" + shell_usage},
      {{"--help=x"}, "error: unexpected value 'x' for '--help' found; no more were expected" + top_usage},
      {{"shell", "--help=x"}, "error: unexpected value 'x' for '--help' found; no more were expected" + shell_usage},
  };
  // Both languages are held to the same strings, so translating one of these messages would fail
  // the Chinese round.
  for (const std::string lang : {"C", "zh_CN.UTF-8"}) {
    for (const auto& c : cases) {
      Outcome r = run(c.args, lang);
      EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err) << lang << " " << ::testing::PrintToString(c.args);
    }
  }
}

TEST(Help, HelpStopsParsingWhereItAppears) {
  // Help wins over a later problem, but an earlier problem is reported first.
  EXPECT_EQ(run({"tool", "--help", "--bogus"}, "C").status, 0);
  // Arguments are read from left to right, so the unknown option ends parsing before --help is
  // seen.
  EXPECT_EQ(run({"tool", "--bogus", "--help"}, "C").status, 2);
  // The same holds before any subcommand: "nonsense" is not looked at, though in first place it
  // would be an unrecognized subcommand with status 2.
  EXPECT_EQ(run({"-h", "nonsense"}, "C").status, 0);
}

}  // namespace help_test
}  // namespace qv::cli
