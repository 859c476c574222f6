// Git writes with real hooks: a hook that leaves a child holding git's output, prints megabytes
// or hangs. Each write is answered by what git did, and a request's deadline ends the git run.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "support/deadline.hpp"
#include "workspace/git_remote.hpp"
#include "workspace/git_test_util.hpp"
#include "workspace/git_write.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/service.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace git_write_outcome_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::error_of;
using test::GitRepo;
using test::LeftChildren;

void hook(const GitRepo& repo, const std::string& name, const std::string& body) {
  auto path = repo.root() / ".git/hooks" / name;
  qv::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// A commit is made or refused by git and its hooks; the answer says which, whatever the hooks
// print or leave running, and keeps a failing hook's own reason.
TEST(GitWriteOutcome, ACommitIsAnsweredByWhatGitDid) {
  GitRepo repo;
  repo.file("a.txt", "0\n");
  repo.commit_all("zero");
  LeftChildren children(repo.tmp() / "children");
  // A run that waited for a hook's child would wait as long as the child lives: the children
  // are ended then, and the test fails on them and ends before its hooks leave more.
  qv::testing::Watchdog deadline(240s, "commits answered while their hooks' children live",
                                 [&] { children.kill_all(); });
  auto git = repo.runner();
  const std::string reason = "pre-commit: secrets found in a.txt";
  struct Case {
    std::string name, hook, body;
    std::string error;  // empty: made
  };
  const Case cases[] = {
      {"no hook", "", "", ""},
      {"pre-commit leaves a child", "pre-commit", children.leave(), ""},
      {"post-commit leaves a child", "post-commit", children.leave(), ""},
      {"post-commit prints 3 MB", "post-commit", "head -c 3145728 /dev/zero | tr '\\0' x", ""},
      {"pre-commit prints 100 MB", "pre-commit", "head -c 104857600 /dev/zero", ""},
      {"pre-commit fails", "pre-commit", "echo '" + reason + "' >&2; exit 1", "conflict: " + reason},
      {"pre-commit fails after 100 MB on stderr", "pre-commit",
       "yes 'checking a.txt' | head -c 104857600 >&2; echo '" + reason + "' >&2; exit 1", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* name : {"pre-commit", "post-commit"}) fs::remove(repo.root() / ".git/hooks" / name);
    if (!c.hook.empty()) hook(repo, c.hook, c.body);
    repo.file("a.txt", std::to_string(++n) + "\n");
    repo.git("add a.txt");
    const std::string before = repo.head();
    auto made = handle_git_commit(git, c.name, false);
    EXPECT_TRUE(children.all_running()) << c.name << ": answered only once a hook's child had ended";
    ASSERT_FALSE(deadline.fired());
    const bool refused = c.name.starts_with("pre-commit fails");
    EXPECT_EQ(repo.head() == before, refused) << c.name;
    if (!refused) {
      EXPECT_TRUE(made.ok()) << c.name << ": " << error_of(made);
      continue;
    }
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_FALSE(made.error().retryable) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(made), c.error) << c.name;
    } else {
      EXPECT_EQ(made.error().code, proto::WorkspaceErrorCode::Conflict) << c.name;
      EXPECT_TRUE(made.error().message.ends_with(reason)) << c.name << ": " << made.error().message.substr(0, 200);
      EXPECT_LE(made.error().message.size(), kGitFailureMessageLimit) << c.name;
    }
  }

  // An amend answered as made is not sent again: the commit is amended once.
  fs::remove(repo.root() / ".git/hooks/pre-commit");
  hook(repo, "post-commit", children.leave());
  const std::string parent = GitRepo::trim(repo.git("rev-parse HEAD~1"));
  auto amended = handle_git_commit(git, "amended", true);
  ASSERT_TRUE(amended.ok()) << error_of(amended);
  EXPECT_EQ(GitRepo::trim(repo.git("rev-parse HEAD~1")), parent);
  EXPECT_EQ(GitRepo::trim(repo.git("log -1 --format=%s")), "amended");

  // Hooks the user's own configuration points git at are hooks all the same.
  fs::remove(repo.root() / ".git/hooks/post-commit");
  const fs::path user_hooks = repo.tmp() / "user-hooks";
  qv::testing::write_file(user_hooks / "post-commit",
                          "#!/bin/sh\n" + children.leave() + "\nhead -c 3145728 /dev/zero | tr '\\0' x\n");
  fs::permissions(user_hooks / "post-commit", fs::perms::owner_all);
  qv::testing::write_file(repo.tmp() / ".gitconfig", "[core]\n\thooksPath = " + user_hooks.string() + "\n");
  repo.file("a.txt", "user hooks\n");
  repo.git("add a.txt");
  auto user = handle_git_commit(git, "under the user's hooks", false);
  EXPECT_TRUE(user.ok()) << error_of(user);
  EXPECT_EQ(GitRepo::trim(repo.git("log -1 --format=%s")), "under the user's hooks");
  fs::remove(repo.tmp() / ".gitconfig");
}

// This process's threads and the CPU it has used, in clock ticks, from /proc.
long own_threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}
long own_cpu_ticks() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // utime and stime: the 14th and 15th fields, the 12th and 13th after the name.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  return ticks;
}

// A post-commit hook that leaves a writer on git's standard error: each commit is answered as
// made, and once git has exited its pipe is closed, so the writer ends at its next write and
// this process keeps no thread or CPU for it.
TEST(GitWriteOutcome, AHooksLeftoverWriterCostsNothingOnceGitHasExited) {
  GitRepo repo;
  repo.file("a.txt", "0\n");
  repo.commit_all("zero");
  LeftChildren writers(repo.tmp() / "writers");
  hook(repo, "post-commit", "yes left >&2 &\n" + writers.record());
  auto git = repo.runner();
  const long threads = own_threads();
  for (int i = 1; i <= 3; ++i) {
    repo.file("a.txt", std::to_string(i) + "\n");
    repo.git("add a.txt");
    auto made = handle_git_commit(git, "commit " + std::to_string(i), false);
    ASSERT_TRUE(made.ok()) << error_of(made);
  }
  const auto pids = writers.pids();
  ASSERT_EQ(pids.size(), 3u) << "every post-commit hook leaves its writer";
  auto gone_by = std::chrono::steady_clock::now() + 30s;
  for (pid_t pid : pids) {
    while (!test::process_gone(pid) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(test::process_gone(pid)) << "a writer the hook left still writes, 30 s on";
  }
  EXPECT_LE(own_threads(), threads) << "a thread outlived its git run";
  // Idle, this process spends next to nothing: a reader of the writers would spend the window.
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long before = own_cpu_ticks();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(own_cpu_ticks() - before, ticks_per_second / 4)
      << "CPU spent in 500 ms while idle, in ticks of 1/" << ticks_per_second << " s";
}

// Every write that moves a ref runs the reference-transaction hook: branches, tags, checkout,
// commit, reset, cherry-pick and push alike are answered by what git did while it prints
// megabytes and leaves a child behind; and one the hook refuses keeps the hook's reason.
TEST(GitWriteOutcome, EveryWriteThatRunsHooksIsAnsweredByWhatGitDid) {
  GitRepo repo;
  repo.git("init -q --bare -b main ../origin.git");
  repo.file("a.txt", "a\n");
  repo.commit_all("one");
  const std::string first = repo.head();
  repo.git("remote add origin ../origin.git && git push -q -u origin main 2>/dev/null");
  repo.file("b.txt", "b\n");
  repo.commit_all("two");
  const std::string second = repo.head();
  repo.git("reset -q --hard " + first);
  LeftChildren children(repo.tmp() / "children");
  qv::testing::Watchdog deadline(240s, "writes answered while their hooks' children live",
                                 [&] { children.kill_all(); });
  hook(repo, "reference-transaction",
       "cat > /dev/null\n" + children.leave() + "\nhead -c 3145728 /dev/zero | tr '\\0' x");
  auto git = repo.runner();
  auto current = [&] { return GitRepo::trim(repo.git("branch --show-current")); };
  auto exists = [&](const std::string& ref) { return repo.git("for-each-ref " + ref) != ""; };

  struct Case {
    const char* name;
    std::function<WsResult<proto::GitMutationResult>()> run;
    std::function<bool()> done;
  };
  const Case cases[] = {
      {"tag", [&] { return handle_git_create_tag(git, "v1", "HEAD"); }, [&] { return exists("refs/tags/v1"); }},
      {"create branch", [&] { return handle_git_create_branch(git, "topic", ""); },
       [&] { return current() == "topic"; }},
      {"rename branch", [&] { return handle_git_rename_branch(git, "feature"); },
       [&] { return current() == "feature"; }},
      {"checkout", [&] { return handle_git_checkout(git, "main"); }, [&] { return current() == "main"; }},
      {"delete branch", [&] { return handle_git_delete_branch(git, "feature", true); },
       [&] { return !exists("refs/heads/feature"); }},
      {"cherry-pick", [&] { return handle_git_commit_action(git, proto::GitCommitActionKind::CherryPick, second); },
       [&] { return GitRepo::trim(repo.git("log -1 --format=%s")) == "two"; }},
      {"reset", [&] { return handle_git_reset(git, first, proto::GitResetMode::Hard); },
       [&] { return repo.head() == first; }},
      {"commit",
       [&] {
         repo.file("c.txt", "c\n");
         repo.git("add c.txt");
         return handle_git_commit(git, "three", false);
       },
       [&] { return GitRepo::trim(repo.git("log -1 --format=%s")) == "three"; }},
      {"push",
       [&]() -> WsResult<proto::GitMutationResult> {
         auto pushed = handle_git_remote(git, proto::GitRemoteKind::Push);
         if (!pushed) return fail(std::move(pushed).error());
         return std::move(pushed->result);
       },
       [&] { return GitRepo::trim(repo.git("rev-parse main", repo.tmp() / "origin.git")) == repo.head(); }},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    EXPECT_TRUE(children.all_running()) << c.name << ": answered only once a hook's child had ended";
    ASSERT_FALSE(deadline.fired());
    EXPECT_TRUE(r.ok()) << c.name << ": " << error_of(r);
    EXPECT_TRUE(c.done()) << c.name << " was not done";
  }

  const std::string reason = "reference-transaction: refs are frozen";
  hook(repo, "reference-transaction",
       "cat > /dev/null\n[ \"$1\" = prepared ] || exit 0\nyes 'checking' | head -c 3145728 >&2\necho '" + reason +
           "' >&2\nexit 1");
  auto refused = handle_git_create_tag(git, "v2", "HEAD");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, proto::WorkspaceErrorCode::Conflict);
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_NE(refused.error().message.find(reason), std::string::npos) << refused.error().message.substr(0, 200);
  EXPECT_FALSE(exists("refs/tags/v2"));
}

uint64_t unix_ms_in(std::chrono::milliseconds d) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + d).time_since_epoch())
          .count());
}

// A pre-commit hook that hangs is stopped at the request's deadline, long before git's own time
// limit: the hook is killed, no index.lock stays, and the next write is not turned away busy.
// Stopped in a hook, the commit may have been made, so the answer invites no retry.
TEST(GitWriteOutcome, TheRequestDeadlineEndsAHangingHook) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.commit_all("one");
  repo.file("a.txt", "b\n");
  repo.git("add a.txt");
  auto pid_file = repo.tmp() / "hook.pid";
  hook(repo, "pre-commit", "echo $$ > '" + pid_file.string() + "'\nsleep 60");
  auto config = workspace_config_for(repo.root().string());
  ASSERT_TRUE(config.ok());
  auto service = new_workspace_service(*config, 1);
  auto serve = [&](std::string id, uint64_t deadline, proto::WorkspaceRequest op) {
    return service->serve_workspace_request({std::move(id), config->project_id, deadline, std::nullopt, std::move(op)})
        .result;
  };

  // The deadline must fall while the hook runs. On a loaded machine the probes before the commit
  // can outlast a short deadline, so a commit that ended before its hook began goes again with more.
  pid_t hook_pid = 0;
  std::optional<proto::WorkspaceResult> ended;
  for (auto allowance : {1500ms, 6000ms, 24000ms}) {
    fs::remove(pid_file);
    auto commit = std::async(std::launch::async, [&serve, allowance] {
      return serve("commit", unix_ms_in(allowance), proto::req::GitCommit{"slow", false, false});
    });
    if (commit.wait_for(allowance + 30s) != std::future_status::ready) {
      serve("cancel", ~0ULL, proto::req::Cancel{"commit"});
      FAIL() << "the commit did not end at its request's deadline (" << allowance.count() << " ms)";
    }
    ended = commit.get();
    std::ifstream written(pid_file);
    if (written >> hook_pid && hook_pid > 0) break;
    hook_pid = 0;
  }
  ASSERT_GT(hook_pid, 0) << "the hook never began before the request's deadline, even with 24 s; the last answer: "
                         << (std::holds_alternative<proto::WorkspaceError>(*ended)
                                 ? std::get<proto::WorkspaceError>(*ended).message
                                 : std::string("no error"));
  const auto& answer = *ended;
  ASSERT_TRUE(std::holds_alternative<proto::WorkspaceError>(answer));
  const auto& error = std::get<proto::WorkspaceError>(answer);
  EXPECT_EQ(error.code, proto::WorkspaceErrorCode::Timeout);
  EXPECT_EQ(error.message, "workspace request timed out after git started; the change may have been made");
  EXPECT_FALSE(error.retryable);
  auto gone_by = std::chrono::steady_clock::now() + 5s;
  while (hook_pid > 0 && !test::process_gone(hook_pid) && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(hook_pid > 0 && test::process_gone(hook_pid)) << "the hook outlived its request's deadline";
  EXPECT_FALSE(fs::exists(repo.root() / ".git/index.lock"));
  EXPECT_EQ(GitRepo::trim(repo.git("log -1 --format=%s")), "one");
  auto tagged = serve("tag", ~0ULL, proto::req::GitCreateTag{"after", "HEAD"});
  EXPECT_FALSE(std::holds_alternative<proto::WorkspaceError>(tagged))
      << std::get<proto::WorkspaceError>(tagged).message;
}

}  // namespace git_write_outcome_test
}  // namespace qv::workspace
