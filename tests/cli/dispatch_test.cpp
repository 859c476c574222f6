// The whole program in-process: dispatch of each subcommand against real files in a temporary
// HOME, the error report and exit statuses.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "app/recent_store.hpp"
#include "cli/dispatch.hpp"
#include "support/fs.hpp"
#include "support/no_file_override.hpp"

namespace qv::cli {

using namespace qv::app;
namespace dispatch_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Shared between a test and the hooks: the hooks append what they were called with and answer from
// `result` and `child`, which the test may change between runs. The vectors keep growing over all
// the runs of one test, so indexes count from its first launch.
struct Calls {
  std::vector<std::string> log;
  std::vector<LaunchTarget> targets;
  // Filled by the pair hook alone, so an index matches the one in `targets` only while every
  // launch so far was a paired one.
  std::vector<std::string> relays;
  // Default-constructed it counts as a success; the tests that expect status 0 without setting it
  // rely on that.
  Result<void> result;
  platform::ExitStatus child;  // how a launched child ended, when `result` is a success
  // A failure in `result` wins over `child`, so a child status left from an earlier run cannot
  // hide an error the test has set since.
  Result<platform::ExitStatus> launched() const {
    if (!result) return fail(result.error());
    return child;
  }
};

// The hooks stand in for everything that would open a screen, start a child or use the network.
// They hold `calls` by reference and read its answers when called, so it must outlive them, and a
// later change to it still takes effect.
DispatchHooks recording_hooks(Calls& calls) {
  DispatchHooks h;
  h.tui_pair_and_run = [&calls] {
    calls.log.push_back("tui");
    return calls.result;
  };
  h.run_local_pty = [&calls](const LaunchTarget& t) {
    calls.log.push_back("local");
    calls.targets.push_back(t);
    return calls.launched();
  };
  // The relay arrives as its own argument besides the one in the target; both are kept so that
  // tests can check each.
  h.pair_and_run = [&calls](const LaunchTarget& t, const std::string& relay) {
    calls.log.push_back("pair");
    calls.targets.push_back(t);
    calls.relays.push_back(relay);
    return calls.launched();
  };
  // The language goes into the log entry, which is how a test sees what LANG was turned into.
  h.run_qr_command = [&calls](const QrArgs& q, UiLanguage lang) {
    calls.log.push_back("qr " + q.kind + (lang == UiLanguage::Chinese ? " zh" : " en"));
    return calls.result;
  };
  h.run_update_command = [&calls](const std::string& url, bool only, UiLanguage) {
    calls.log.push_back("update " + url + (only ? " only" : ""));
    return calls.result;
  };
  return h;
}

// Runs the program inside the test process against a temporary HOME. The files there and `calls_`
// last for the whole test, so one run sees what the runs before it left behind.
class Program : public ::testing::Test {
 protected:
  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };

  // Puts the program name in front, as argv has it, and builds hooks, streams and environment anew
  // for each run. The environment is a fixed set, so the LANG, HOME and SHELL of the machine
  // running the tests play no part.
  Outcome run(const std::vector<std::string>& given, const std::string& lang = "C") {
    std::vector<std::string> args{"quorvane"};
    args.insert(args.end(), given.begin(), given.end());
    std::ostringstream out, err;
    Env env = Env::fixed({{"HOME", home_.path().string()}, {"LANG", lang}, {"SHELL", "/bin/bash"}});
    int status = run_cli(args, env, out, err, recording_hooks(calls_));
    return {status, out.str(), err.str()};
  }

  fs::path recent_path() const { return home_ / ".config/quorvane/recent.json"; }

  // The order matters: tests pick these records by position, 1 for codex-app, 2 for shell-web and
  // 3 for tool-x. The last has an empty relay on purpose, to tell an empty one from none.
  void seed_recent() {
    RecentList list = {
        RecentRecord{"codex-app", "codex", "codex", {"--no-alt-screen", "--no-daemon"}, "/w/app", "ws://a", 300, 4},
        RecentRecord{"shell-web", "shell", "/bin/zsh", {}, "/w/web", "ws://b", 200, 1},
        RecentRecord{"tool-x", "x", "x", {"--y"}, "/w/x", "", 100, 2},
    };
    ASSERT_TRUE(save_recent_store(list, recent_path()));
  }

  TempDir home_;
  Calls calls_;
};

TEST_F(Program, LauncherForNoCommandAndTui) {
  EXPECT_EQ(run({}).status, 0);
  EXPECT_EQ(run({"tui"}).status, 0);
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"tui", "tui"}));
}

TEST_F(Program, LaunchWithoutRelayRunsLocallyAndRecordsNothing) {
  Outcome o = run({"shell", "--project", "/w/p"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out + o.err, "");
  ASSERT_EQ(calls_.log, (std::vector<std::string>{"local"}));
  // No --cmd is given, so the program is the SHELL that `run` sets, and the relay is nullopt, not
  // an empty string.
  EXPECT_EQ(calls_.targets[0], (LaunchTarget{"/bin/bash", {}, "shell", "/w/p", std::nullopt}));
  // Even the directory must be absent: a local launch leaves nothing under HOME.
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(Program, LaunchWithRelayPairs) {
  EXPECT_EQ(run({"tool", "my-agent", "--cmd", "agent", "--relay", "", "--", "--model", "flash"}).status, 0);
  ASSERT_EQ(calls_.log, (std::vector<std::string>{"pair"}));
  // What follows `--` goes to the child as it stands, although it looks like options of the
  // program itself.
  EXPECT_EQ(calls_.targets[0].args, (std::vector<std::string>{"--model", "flash"}));
  EXPECT_EQ(calls_.relays[0], "");  // present but empty: still paired
}

TEST_F(Program, QrAndUpdateGetTheirArguments) {
  EXPECT_EQ(run({"qr", "--kind", "codex"}, "zh_CN.UTF-8").status, 0);
  EXPECT_EQ(run({"update", "--manifest-url", "https://m", "--download-only"}).status, 0);
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"qr codex zh", "update https://m only"}));
}

TEST_F(Program, RecentListing) {
  Outcome empty = run({"recent"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No recent quorvane sessions.\n");
  EXPECT_EQ(run({"recent"}, "zh_CN.UTF-8").out, "没有最近的 quorvane 会话。\n");
  // Listing an absent store reads as an empty list and must not create the file.
  EXPECT_FALSE(fs::exists(recent_path()));

  seed_recent();
  Outcome listed = run({"recent"});
  EXPECT_EQ(listed.status, 0);
  // The empty relay of the third record is still padded to its column's width, so that the use
  // counts line up.
  EXPECT_EQ(listed.out,
            "Recent quorvane sessions:\n\n"
            "   1  codex     /w/app                                    ws://a                        used 4x\n"
            "   2  shell     /w/web                                    ws://b                        used 1x\n"
            "   3  x         /w/x                                                                    used 2x\n"
            "\nRun:\n  quorvane run 1\n");
}

// recent.json is a file anyone's tools (or a normal pairing in an odd directory) can fill: its
// texts reach the terminal escaped, and so do the error lines that quote them.
TEST_F(Program, StoredControlCharactersArePrintedEscaped) {
  // The literals are split after \x07 and \x9b because a hex escape takes every hex digit that
  // follows: without the break, the `d` of `dir` and the `2` of `2J` would become part of the
  // number.
  RecentList list = {RecentRecord{"shell-\x1b]0;pwned\x07",
                                  "shell",
                                  "/bin/sh",
                                  {},
                                  "/w/\x1b]0;pwned\x07"
                                  "dir",
                                  "ws://r\xc2\x9b"
                                  "2J",
                                  100,
                                  1}};
  ASSERT_TRUE(save_recent_store(list, recent_path()));
  EXPECT_NE(read_file(recent_path()).find("/w/\\u001b]0;pwned\\u0007dir"), std::string::npos)
      << "the file keeps the exact text (JSON-escaped)";
  Outcome listed = run({"recent"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("/w/\\u001b]0;pwned\\u0007dir"), std::string::npos) << listed.out;
  // U+009B is a control character outside ASCII, stored as the bytes C2 9B.
  EXPECT_NE(listed.out.find("ws://r\\u009b2J"), std::string::npos) << listed.out;
  Outcome forgot = run({"forget", "1"});
  EXPECT_EQ(forgot.out, "forgot shell-\\u001b]0;pwned\\u0007\n");
  // Here the control character comes from the command line, not from the file, and the error that
  // quotes it is escaped too.
  Outcome missing = run({"run", "\x1b[2J"});
  EXPECT_EQ(missing.err, "Error: recent session not found: \\u001b[2J\n");
  for (const Outcome* o : {&listed, &forgot, &missing}) {
    // The byte check finds raw controls below 0x20 but lets C2 9B through, as both bytes are above
    // that; the search after the loop covers it.
    for (char c : o->out + o->err) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << o->out << o->err;
    EXPECT_EQ((o->out + o->err).find("\xc2\x9b"), std::string::npos);
  }
}

TEST_F(Program, RunPicksByNumberOrId) {
  seed_recent();
  // A selector that reads as a number, with or without a plus sign, is a position in the listing
  // counted from 1; `codex-app` below is looked up as an id.
  EXPECT_EQ(run({"run", "+2"}).status, 0);
  EXPECT_EQ(run({"run", "codex-app"}).status, 0);
  EXPECT_EQ(run({"run", "3"}).status, 0);  // an empty relay is still a relay
  ASSERT_EQ(calls_.log, (std::vector<std::string>{"pair", "pair", "pair"}));
  EXPECT_EQ(calls_.targets[0], (LaunchTarget{"/bin/zsh", {}, "shell", "/w/web", "ws://b"}));
  EXPECT_EQ(calls_.relays[0], "ws://b");
  EXPECT_EQ(calls_.targets[1].program, "codex");
  EXPECT_EQ(calls_.relays[1], "ws://a");
  EXPECT_EQ(calls_.relays[2], "");
}

// A script sees how the child ended: its code, or 128 + the signal's number as a shell says it.
TEST_F(Program, LaunchesExitWithTheChildsStatus) {
  seed_recent();
  struct Case {
    platform::ExitStatus child;
    int status;
  };
  // In the signal rows the code 1 must be ignored: signal 15 gives 128 + 15 = 143 and signal 9
  // gives 128 + 9 = 137.
  const Case cases[] = {
      {{0, std::nullopt, 0}, 0}, {{3, std::nullopt, 0}, 3}, {{255, std::nullopt, 0}, 255},
      {{1, "SIGTERM", 15}, 143}, {{1, "SIGKILL", 9}, 137},
  };
  // The first two have no relay and go through the local hook, the last two through the pairing
  // hook, so both paths must pass the status on. `run 1` needs the seeded store.
  const std::vector<std::vector<std::string>> launches = {
      {"shell"}, {"tool", "t", "--cmd", "x"}, {"shell", "--relay", "ws://r"}, {"run", "1"}};
  for (const auto& c : cases) {
    calls_.child = c.child;
    for (const auto& args : launches) EXPECT_EQ(run(args).status, c.status) << args[0] << " " << c.status;
  }
  // The program's own failures keep theirs: 1 for an error, 2 for a usage error.
  calls_.result = fail("relay unreachable");
  // `child` still holds the SIGKILL of the last row, so a 1 here, not 137, shows that the error
  // decided the status.
  EXPECT_EQ(run({"shell", "--relay", "ws://r"}).status, 1);
  EXPECT_EQ(run({"shell", "--no-such-flag"}).status, 2);
}

TEST_F(Program, RunErrors) {
  seed_recent();
  struct Case {
    std::string selector;
    std::string err;
  };
  // Zero has its own message because positions start at 1. With three records seeded, 4 is one
  // past the end and is reported just like an unknown id.
  const Case cases[] = {
      {"0", "Error: recent selector starts at 1\n"},
      {"4", "Error: recent session not found: 4\n"},
      {"nope", "Error: recent session not found: nope\n"},
  };
  for (const auto& c : cases) {
    Outcome o = run({"run", c.selector});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_TRUE(calls_.log.empty());  // no pairing started
}

TEST_F(Program, ForgetRemovesAndRewrites) {
  seed_recent();
  Outcome o = run({"forget", "1"});
  EXPECT_EQ(o.status, 0);
  // The id is printed, not the selector that was typed, so the user sees which record went.
  EXPECT_EQ(o.out, "forgot codex-app\n");
  auto list = load_recent_store(recent_path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "shell-web");
  EXPECT_EQ(run({"forget", "tool-x"}, "zh_CN.UTF-8").out, "已删除 tool-x\n");

  // Taken after both removals, to show that a failed forget leaves the file byte for byte as it
  // was.
  const std::string before = read_file(recent_path());
  Outcome missing = run({"forget", "ghost"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: recent session not found: ghost\n");
  EXPECT_EQ(read_file(recent_path()), before);
}

TEST_F(Program, ForgetThatCannotSavePrintsNothing) {
  seed_recent();
  const std::string before = read_file(recent_path());
  // Occupy the temporary name the next private write will use, so the save fails.
  const fs::path blocker = recent_path().parent_path() /
                           fmt::format(".recent.json.tmp-{}-{}", ::getpid(), detail::peek_private_write_counter());
  // The program runs in this process, so its pid and counter are the ones used in the name above.
  // Another private write between reading the counter and the run would move the save on to a
  // different name, and it would succeed.
  write_file(blocker, "");
  Outcome o = run({"forget", "1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The lines run from the outermost context to the system error. The removal must not be
  // announced before the save has worked, hence the empty output above.
  EXPECT_EQ(o.err, "Error: failed to write " + recent_path().string() + "\n\nCaused by:\n    0: failed to create " +
                       blocker.string() + "\n    1: File exists (os error 17)\n");
  EXPECT_EQ(read_file(recent_path()), before);
}

TEST_F(Program, ForgetWithALockFileTheUserMadeReadOnly) {
  seed_recent();
  const fs::path lock_file = recent_path().string() + ".lock";
  write_file(lock_file, "");
  ASSERT_EQ(::chmod(lock_file.c_str(), 0400), 0);
  // A privileged process can get past mode 0400, which would let the test pass without trying the
  // read-only case, so this has to stay in scope during the run.
  testing::WithoutFileAccessOverride as_any_user;
  Outcome o = run({"forget", "1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "forgot codex-app\n");
  auto list = load_recent_store(recent_path());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(Program, BrokenRecentFileReport) {
  write_file(recent_path(), "{\"version\": 1}");
  // Each of these loads the store first, so all three must stop with the same report.
  for (const auto& args : std::vector<std::vector<std::string>>{{"recent"}, {"run", "1"}, {"forget", "1"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Column 14 is the closing brace of the 14-character text, the point where the object ends
    // without `records`. A single cause is printed without a number.
    EXPECT_EQ(o.err, "Error: failed to parse " + recent_path().string() +
                         "\n\nCaused by:\n    missing field `records` at line 1 column 14\n");
  }
}

TEST_F(Program, ConfigSubcommand) {
  Outcome o = run({"config", "--path"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, (home_ / ".config/quorvane/config.json").string() + "\n");
  // The file is still reported as absent here, so the `--path` run before it must not have created
  // it.
  Outcome zh = run({"config"}, "zh_CN.UTF-8");
  EXPECT_EQ(zh.out, "配置文件: " + (home_ / ".config/quorvane/config.json").string() +
                        "\n（文件尚不存在；显示内置默认配置）\n{\n  \"return_to_launcher\": true\n}\n");
}

TEST_F(Program, FailedOperationsAndTheirReport) {
  // Each context wraps what came before, so the last one added heads the report and the first
  // error ends it.
  calls_.result = fail(Error("relay unreachable").context("health check failed").context("failed to pair"));
  Outcome o = run({"codex", "--relay", "ws://r"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: failed to pair\n\nCaused by:\n    0: health check failed\n    1: relay unreachable\n");

  // An exception from a hook must not leave `run_cli`: it becomes an ordinary failure with status
  // 1 and the exception's text as the cause. The environment is empty, so this also has to work
  // without HOME.
  DispatchHooks throwing = recording_hooks(calls_);
  throwing.run_update_command = [](const std::string&, bool, UiLanguage) -> Result<void> {
    throw std::runtime_error("worker vanished");
  };
  std::ostringstream out, err;
  int status = run_cli({"quorvane", "update"}, Env::fixed({}), out, err, throwing);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), "Error: update task failed\n\nCaused by:\n    worker vanished\n");
}

TEST(ErrorReport, Forms) {
  struct Case {
    Error error;
    std::string want;
  };
  // One cause stands without a number, and its further lines get the same indent. Two or more are
  // numbered from 0, and a further line is aligned under the text after the number.
  const Case cases[] = {
      {Error("plain"), "Error: plain\n"},
      {Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
      {Error("line one\nline two").context("outer"), "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {Error("c\nd").context("b").context("a"), "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.want);
  // Eleven contexts around e0 make twelve errors: e11 heads the report and e10 down to e0 are
  // causes 0 to 10. The numbers are right-aligned, so 10 starts one column before 9 and the texts
  // stay in line.
  Error many("e0");
  for (int i = 1; i <= 11; ++i) many = std::move(many).context("e" + std::to_string(i));
  const std::string report = format_error_report(many);
  EXPECT_NE(report.find("\n    9: e1\n   10: e0\n"), std::string::npos) << report;
}

}  // namespace dispatch_test
}  // namespace qv::cli
