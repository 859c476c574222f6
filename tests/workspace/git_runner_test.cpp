// The git runner against fake `git` programs: output caps, failure texts, cancellation, time-out,
// pipes held by a grandchild, a missing git, the environment; and its pure helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/deadline.hpp"
#include "workspace/git_runner.hpp"
#include "workspace/git_test_util.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace git_runner_test {

using namespace std::chrono_literals;
using test::error_of;
using test::FakeBin;

GitRunner runner_in(const FakeBin& bin) { return GitRunner(ProjectRoot::open(bin.tmp().string()).value(), "p"); }

TEST(GitRunner, OutputCapCountsEvenOnSuccessAndTheExactLimitPasses) {
  FakeBin bin;
  bin.script("git", "head -c \"$1\" /dev/zero; [ -n \"$2\" ] && head -c \"$2\" /dev/zero >&2; exit 0");
  auto runner = runner_in(bin);
  auto exact = git_command(runner, {"2097152"});
  ASSERT_TRUE(exact.ok()) << error_of(exact);
  EXPECT_EQ(exact->out.size(), 2097152u);
  EXPECT_EQ(error_of(git_command(runner, {"3145728"})), "invalid_request: git output exceeded limit");
  EXPECT_EQ(error_of(git_command(runner, {"0", "2097153"})), "invalid_request: git output exceeded limit");
}

TEST(GitRunner, FailureTextIsStderrCleanedAndRedacted) {
  FakeBin bin;
  bin.script("git",
             "printf 'on stdout\\n'; "
             "printf '\\033[31mfatal:\\033[0m unable to access '\\''https://bob:s3cret@example.com/r.git/'\\'':  \\r\\n"
             "remote\\terror \\r\\n\\r\\n' >&2; exit 128");
  auto out = git_command(runner_in(bin), {"fetch"});
  ASSERT_TRUE(out.ok()) << error_of(out);
  EXPECT_EQ(out->exit_code, 128u);
  auto failure = git_failure_error(*out);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, proto::WorkspaceErrorCode::Conflict);
  EXPECT_FALSE(failure->retryable);
  EXPECT_EQ(failure->message, "fatal: unable to access 'https://[redacted]@example.com/r.git/':\nremote\terror");

  bin.script("git", "echo only stdout; exit 1");
  EXPECT_EQ(git_failure_error(*git_command(runner_in(bin), {}))->message, "Git command failed");
}

TEST(GitRunner, FailureMessageRules) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_e;
  for (int i = 0; i < 2500; ++i) long_e += e_acute;  // 5000 bytes
  std::string cut;
  for (int i = 0; i < 2046; ++i) cut += e_acute;  // 4092 bytes: 4093 would split a character
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "Git command failed"},
      {"  \n\t \r\n", "Git command failed"},
      {"a\rb", "a\nb"},
      {"a\r\nb", "a\nb"},
      {"a\n\r\nb", "a\nb"},        // CR LF right after an LF adds nothing
      {"a\x1b[1;31mb\x1b", "ab"},  // CSI through its final byte; a lone ESC at the end
      {"a\x1b"
       "7b",
       "ab"},             // ESC and the next character
      {"a\x1b[12", "a"},  // an unfinished CSI runs to the end
      {"a\x01\x7f\xC2\x85\xC2\x9f"
       "b",
       "ab"},                                        // C0, DEL and C1 dropped
      {"x\xFFy", "x\xEF\xBF\xBDy"},                  // invalid UTF-8 replaced
      {"line  \nnext\xE3\x80\x80\n", "line\nnext"},  // trailing Unicode white space per line
      {"ssh://u:p@h:22/x and http://h/p?q=a@b", "ssh://[redacted]@h:22/x and http://h/p?q=a@b"},
      {"https://a@b@host.com \"x\"", "https://[redacted]@host.com \"x\""},
      {"https://host.com/path", "https://host.com/path"},
      {"git://a@", "git://[redacted]@"},
      {long_e, cut + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(git_failure_message(c.in), c.want) << c.in;
  EXPECT_LE(git_failure_message(long_e).size(), 4096u);
}

// A write's stderr past the limit keeps its end. Where that cut falls inside the user
// information of a URL, no part of it reaches the failure text.
TEST(GitRunner, ACutInsideAUrlLeavesNoneOfItsCredentials) {
  FakeBin bin;
  const std::string url = "https://bob:tok3n-0123456789@example.com/r.git";
  const size_t cut = url.find("0123");  // where the kept end begins
  const std::string reason = "fatal: the remote hung up";
  // Carriage returns, as progress prints them, leave nothing of their own in the text.
  const std::string rest = "':\n" + std::string(kGitOutputLimit - (url.size() - cut) - 3 - reason.size(), '\r');
  qv::testing::write_file(bin.tmp() / "stderr", "fatal: unable to access '" + url + rest + reason);
  bin.script("git", "cat '" + (bin.tmp() / "stderr").string() + "' >&2; exit 128");
  auto push = run_git(git_change_process(runner_in(bin), {"push"}));
  ASSERT_TRUE(push.ok()) << error_of(push);
  ASSERT_TRUE(push->err_tail);
  ASSERT_TRUE(push->err.starts_with(url.substr(cut))) << "the cut fell elsewhere: " << push->err.substr(0, 80);
  auto failure = git_failure_error(*push);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, reason);

  // The word the cut fell in goes; a whole URL after it keeps its host, its user information
  // redacted.
  EXPECT_EQ(git_failure_message("x https://bob:t@h/r failed", true), "https://[redacted]@h/r failed");
}

TEST(GitRunner, CancelStopsGitAndEveryProcessOfItsGroup) {
  FakeBin bin;
  auto pid_file = bin.tmp() / "pid";
  bin.script("git", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ScopedCancelToken token(flag);
  std::thread canceller([&] {
    test::wait_for_pid_file(pid_file);
    flag->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  auto out = git_command(runner_in(bin), {"status"});
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_EQ(error_of(out), "cancelled: workspace request was cancelled (retryable)");
  EXPECT_LT(took, 10s) << "a cancelled git must be stopped, not waited for";
  pid_t grandchild = test::wait_for_pid_file(pid_file);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!test::process_gone(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(test::process_gone(grandchild)) << "the grandchild of a cancelled git is still running";

  // Set before the start: nothing runs at all.
  bin.script("git", "touch '" + (bin.tmp() / "ran").string() + "'");
  EXPECT_EQ(error_of(git_command(runner_in(bin), {})), "cancelled: workspace request was cancelled (retryable)");
  EXPECT_FALSE(std::filesystem::exists(bin.tmp() / "ran"));
}

TEST(GitRunner, TheTimeLimitIsAnErrorAPipeAChildHoldsIsNot) {
  FakeBin bin;
  auto runner = runner_in(bin);
  runner.set_timings(GitTimings{200ms, 20ms});
  bin.script("git", "exec sleep 30");
  EXPECT_EQ(error_of(git_command(runner, {})), "timeout: workspace request timed out (retryable)");

  // git ends, but a process it started still holds its standard output: the answer is what git
  // wrote, however long the child lives.
  runner.set_timings(GitTimings{20000ms, 20ms});
  auto pid_file = bin.tmp() / "held";
  bin.script("git", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo made; echo note >&2; exit 0");
  auto held = git_command(runner, {});
  if (pid_t pid = test::wait_for_pid_file(pid_file); pid > 0) ::kill(pid, SIGKILL);
  ASSERT_TRUE(held.ok()) << error_of(held);
  EXPECT_EQ(held->out, "made\n");
  EXPECT_EQ(held->err, "note\n");
}

// A run that changes the repository may run hooks and other programs; once git has exited, its
// status is the answer, whatever they printed or left running. The same git as a read keeps the
// read's rules. Stopped after its start, a write may have been made and invites no retry.
TEST(GitRunner, AWriteIsAnsweredByGitsExitStatus) {
  FakeBin bin;
  auto runner = runner_in(bin);
  runner.set_timings(GitTimings{20000ms, 20ms});
  test::LeftChildren children(bin.tmp() / "pids");
  // A run that waited for git's child would wait as long as the child lives: the children are
  // ended then, and the test fails on them and ends before it leaves more.
  qv::testing::Watchdog deadline(240s, "runs answered while git's children live", [&] { children.kill_all(); });
  const std::string leave_child = children.leave() + "; ";
  const std::string reason = "fatal: refused by the hook";
  struct Case {
    std::string name, script;
    uint32_t exit_code;
    std::string read_error;
  };
  const std::string over = "invalid_request: git output exceeded limit";
  const Case cases[] = {
      {"a child holds the pipes", leave_child + "echo made; exit 0", 0, "<ok>"},
      {"3 MiB on stdout", "head -c 3145728 /dev/zero; exit 0", 0, over},
      {"100 MiB on stderr", "head -c 104857600 /dev/zero >&2; exit 0", 0, over},
      {"a child holds the pipes of a failure", leave_child + "echo '" + reason + "' >&2; exit 1", 1, "<ok>"},
      {"3 MiB on stderr before the reason",
       "yes 'hook output' | head -c 3145728 >&2; echo '" + reason + "' >&2; exit 1", 1, over},
  };
  for (const auto& c : cases) {
    bin.script("git", c.script);
    auto write = run_git(git_change_process(runner, {"commit"}));
    EXPECT_TRUE(children.all_running()) << c.name << ": answered only once git's child had ended";
    ASSERT_FALSE(deadline.fired());
    ASSERT_TRUE(write.ok()) << c.name << ": " << error_of(write);
    EXPECT_EQ(write->exit_code, c.exit_code) << c.name;
    EXPECT_LE(write->out.size(), kGitOutputLimit) << c.name;
    EXPECT_LE(write->err.size(), kGitOutputLimit) << c.name;
    if (c.exit_code != 0) {
      auto failure = git_failure_error(*write);
      ASSERT_TRUE(failure) << c.name;
      EXPECT_FALSE(failure->retryable) << c.name;
      EXPECT_TRUE(failure->message.ends_with(reason)) << c.name << ": " << failure->message.substr(0, 200);
      EXPECT_LE(failure->message.size(), kGitFailureMessageLimit) << c.name;
    }
    EXPECT_EQ(error_of(run_git(git_process(runner, {"status"}))), c.read_error) << c.name << " as a read";
    EXPECT_TRUE(children.all_running()) << c.name << " as a read: answered only once git's child had ended";
    ASSERT_FALSE(deadline.fired());
  }
  children.kill_all();

  bin.script("git", "exec sleep 30");
  runner.set_timings(GitTimings{200ms, 20ms});
  EXPECT_EQ(error_of(run_git(git_change_process(runner, {"commit"}))),
            "timeout: workspace request timed out after git started; the change may have been made");
  auto flag = std::make_shared<std::atomic<bool>>(true);
  ScopedCancelToken token(flag);
  // Never started: nothing was made, and sending it again is safe.
  EXPECT_EQ(error_of(run_git(git_change_process(runner, {"commit"}))),
            "cancelled: workspace request was cancelled (retryable)");
}

// The request's deadline stops git as a cancel does, when it comes before the run's time limit.
TEST(GitRunner, TheRequestDeadlineStopsGitAsACancelDoes) {
  FakeBin bin;
  auto pid_file = bin.tmp() / "pid";
  auto ran = bin.tmp() / "ran";
  bin.script("git", "touch '" + ran.string() + "'; sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  auto runner = runner_in(bin);
  using Wall = std::chrono::system_clock;
  const WallClock wall = [] { return Wall::now(); };
  auto ms_from_now = [](std::chrono::milliseconds d) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>((Wall::now() + d).time_since_epoch()).count());
  };
  // Each deadline must fall while git runs. On a loaded machine starting git can outlast a short
  // one (then git never ran and the answer invites a retry), so such a try goes again with more.
  const auto allowances = {500ms, 4000ms, 16000ms};
  bool began = false;
  std::string last;
  for (auto allowance : allowances) {
    std::filesystem::remove(ran);
    std::filesystem::remove(pid_file);
    ScopedRequestDeadline deadline(ms_from_now(allowance), wall);
    auto started = std::chrono::steady_clock::now();
    auto error = last = error_of(git_command(runner, {"status"}));
    pid_t grandchild = 0;
    if (std::ifstream written(pid_file); !(written >> grandchild) || grandchild <= 0) continue;
    began = true;
    EXPECT_EQ(error, "timeout: workspace request timed out (retryable)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, allowance + 10s) << "git outlived the request's deadline";
    auto gone_by = std::chrono::steady_clock::now() + 5s;
    while (!test::process_gone(grandchild) && std::chrono::steady_clock::now() < gone_by)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(test::process_gone(grandchild)) << "a process of git outlived the request's deadline";
    break;
  }
  EXPECT_TRUE(began) << "git never began before the request's deadline; the last answer: " << last;
  for (auto allowance : allowances) {
    // A write stopped there may have been made.
    std::filesystem::remove(ran);
    ScopedRequestDeadline deadline(ms_from_now(allowance), wall);
    auto error = last = error_of(run_git(git_change_process(runner, {"commit"})));
    if (!std::filesystem::exists(ran)) continue;
    EXPECT_EQ(error, "timeout: workspace request timed out after git started; the change may have been made");
    break;
  }
  EXPECT_TRUE(std::filesystem::exists(ran))
      << "git commit never started before the request's deadline; the last answer: " << last;
  std::filesystem::remove(ran);
  ScopedRequestDeadline passed(ms_from_now(-1000ms), wall);
  EXPECT_EQ(error_of(git_command(runner, {"status"})), "timeout: workspace request timed out (retryable)");
  EXPECT_FALSE(std::filesystem::exists(ran)) << "git started past the request's deadline";
}

TEST(GitRunner, StartFailures) {
  FakeBin bin;
  bin.env().set("PATH", bin.dir().string());  // no git anywhere
  auto runner = runner_in(bin);
  EXPECT_EQ(error_of(git_command(runner, {"status"})), "git_not_installed: git is not installed");
  EXPECT_EQ(error_of(ensure_git_repository(runner)), "git_not_installed: git is not installed");
  EXPECT_EQ(resolve_revision(runner, "HEAD"), std::nullopt);

  bin.script("git", "exit 0");
  EXPECT_EQ(error_of(git_command(runner, {std::string("a\0b", 3)})), "internal: workspace I/O failed (retryable)");
  if (::geteuid() != 0) {
    std::filesystem::permissions(bin.dir() / "git", std::filesystem::perms::owner_read);
    EXPECT_EQ(error_of(git_command(runner, {})), "permission_denied: permission denied");
  }
}

TEST(GitRunner, EnvironmentPointsGitAtTheProjectOnly) {
  FakeBin bin;
  bin.env().set("GIT_DIR", "/elsewhere/.git");
  bin.env().set("GIT_INDEX_FILE", "/elsewhere/index");
  bin.env().set("LC_ALL", "de_DE.UTF-8");
  bin.env().set("QV_KEPT", "yes");
  bin.env().set("GIT_OPTIONAL_LOCKS", "1");
  bin.script("git",
             "env | grep -E '^(GIT_DIR|GIT_INDEX_FILE|GIT_TERMINAL_PROMPT|GIT_SSH_COMMAND|GCM_INTERACTIVE|"
             "GIT_LITERAL_PATHSPECS|GIT_OPTIONAL_LOCKS|LC_ALL|QV_KEPT)=' | sort; pwd");
  auto runner = runner_in(bin);
  auto out = git_command(runner, {});
  ASSERT_TRUE(out.ok()) << error_of(out);
  EXPECT_EQ(out->out,
            "GCM_INTERACTIVE=Never\nGIT_OPTIONAL_LOCKS=0\nGIT_SSH_COMMAND=ssh -oBatchMode=yes -oConnectTimeout=15\n"
            "GIT_TERMINAL_PROMPT=0\nLC_ALL=C\nQV_KEPT=yes\n" +
                bin.tmp().string() + "\n");
  auto process = git_process(runner, {});
  process.literal_pathspecs = true;
  EXPECT_NE(run_git(process)->out.find("GIT_LITERAL_PATHSPECS=1\n"), std::string::npos);
  // The run that makes a write's change keeps git's own default for optional locks.
  auto change = run_git(git_change_process(runner, {}));
  ASSERT_TRUE(change.ok()) << error_of(change);
  EXPECT_EQ(change->out.find("GIT_OPTIONAL_LOCKS"), std::string::npos) << change->out;
}

TEST(GitRunner, StandardInputIsFedThenClosed) {
  FakeBin bin;
  bin.script("git", "wc -c");
  auto process = git_process(runner_in(bin), {});
  EXPECT_EQ(test::GitRepo::trim(run_git(process, std::string(300000, 'x'))->out), "300000");
  EXPECT_EQ(test::GitRepo::trim(run_git(process, std::string())->out), "0");
  EXPECT_EQ(test::GitRepo::trim(run_git(process)->out), "0");  // the null device
}

TEST(GitRunner, PathsAndPairs) {
  struct Case {
    std::string root, top, path;
    std::string want;
  };
  const Case cases[] = {
      {"/r", "/r", "a/b.txt", "a/b.txt"},
      {"/r/sub", "/r", "sub/x", "x"},
      {"/r/sub", "/r", "sub", ""},
      {"/r/sub", "/r", "subway/x", "<outside>"},
      {"/r/sub", "/r", "other/x", "<outside>"},
      {"/r", "/r", "dir\\name", "dir\\name"},
      {"/r", "/r", "caf\xE9", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = project_relative_git_path(c.root, c.top, c.path);
    EXPECT_EQ(r ? *r : "<outside>", c.want) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().code, proto::WorkspaceErrorCode::PathOutsideProject);
    }
  }
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_tab_pairs("a\tb\nno tab\nc\td\te\n\t\n"), (P{{"a", "b"}, {"c", "d\te"}, {"", ""}}));
  EXPECT_EQ(parse_decimal_u64("+12"), 12u);
  EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1a", "18446744073709551616", " 1"})
    EXPECT_EQ(parse_decimal_u64(bad), std::nullopt) << bad;
}

}  // namespace git_runner_test
}  // namespace qv::workspace
