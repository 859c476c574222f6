// Branches, tags, commits, cherry-picks, reverts and resets on real repositories through the
// logging `git` shim: checks before git, the exact argument lists, sub-directory projects, the
// commit message file and a commit cancelled inside its hook.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "workspace/git_test_util.hpp"
#include "workspace/git_write.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace git_commit_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::error_of;
using test::GitRepo;
using test::GitShim;
using Calls = std::vector<std::string>;
using Mutation = WsResult<proto::GitMutationResult>;

// Verbs whose runs the case table compares. `check-ref-format` and `diff` change nothing, yet they
// are listed so that a check git makes before a write, or one that should not run at all, shows up
// in the compared list.
const std::initializer_list<std::string> kWriteVerbs = {"check-ref-format", "switch", "branch", "tag", "revert",
                                                        "cherry-pick",      "reset",  "commit", "diff"};

// The runs of `verbs`, without the summary's own `branch --show-current`.
Calls writes_of(const GitShim& shim, std::initializer_list<std::string> verbs) {
  // The filter compares the whole call, so `branch -m trunk` and `branch -d feature` stay in.
  // Calls keep the order the shim returns them in, and the table compares ordered lists:
  // `check-ref-format` has to come before `switch`.
  Calls out;
  for (auto& call : shim.calls_of(verbs)) {
    if (call != "branch --show-current") out.push_back(std::move(call));
  }
  return out;
}

// A temporary directory of its own as TMPDIR, to see what the commits leave there.
struct PrivateTmp {
  // Members are destroyed in reverse order, so `env` goes before `dir` and the directory TMPDIR
  // names is still there until then.
  qv::testing::TempDir dir;
  test::ScopedEnv env;
  PrivateTmp() { env.set("TMPDIR", dir.path().string()); }
  // Counts direct entries only, files and directories alike. It throws if the directory cannot be
  // opened, so a vanished directory does not pass as an empty one.
  size_t left() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), {})); }
};

// The cases share one repository and each starts where the one before it ended, so their order
// matters: `feature` and `old` are created, then `main` is checked out and renamed, and only then
// are the two deleted.
TEST(GitBranches, ChecksComeFirstThenOneGitCommand) {
  GitRepo repo;
  // `git revert` opens an editor for its message, and the expected arguments hold no `--no-edit`.
  // `true` as the editor exits at once and leaves the prepared message as it is.
  repo.env().set("GIT_EDITOR", "true");
  repo.file("a.txt", "1\n");
  repo.commit_all("one");
  const std::string first = repo.head();
  repo.file("a.txt", "2\n");
  repo.commit_all("two");
  const std::string second = repo.head();
  GitShim shim;
  auto git = repo.runner();

  struct Case {
    const char* name;
    // A closure, because the table is built in full before the first case runs; the revert case,
    // for one, needs the head as it is when its turn comes.
    std::function<Mutation()> run;
    std::string error;  // empty: succeeds
    // These lists are computed while the table is built. The `repo.head()` in the revert case's
    // list is therefore `second`, while the closure reads the head after the cherry-pick. The two
    // agree only if picking `second` onto its own parent gives the same commit id again.
    Calls calls;
  };
  // Expected for ids of 3 and of 65 characters and for one holding a `g`. `ABCD` has an accepted
  // form, so it reaches git, and the error is then git's own text.
  const std::string bad_id = "invalid_request: invalid commit id";
  const Case cases[] = {
      {"ref like an option", [&] { return handle_git_checkout(git, "-f"); }, "invalid_request: invalid ref", {}},
      {"empty ref", [&] { return handle_git_checkout(git, ""); }, "invalid_request: invalid ref", {}},
      {"empty branch",
       [&] { return handle_git_create_branch(git, "", ""); },
       "invalid_request: branch name is required",
       {}},
      {"bad branch",
       [&] { return handle_git_create_branch(git, "bad..name", ""); },
       "invalid_request: invalid branch name",
       {"check-ref-format --branch bad..name"}},
      {"start like an option",
       [&] { return handle_git_create_branch(git, "feature", "-x"); },
       "invalid_request: invalid start point",
       {"check-ref-format --branch feature"}},
      {"branch here",
       [&] { return handle_git_create_branch(git, "feature", ""); },
       "",
       {"check-ref-format --branch feature", "switch -c feature"}},
      {"branch at a commit",
       [&] { return handle_git_create_branch(git, "old", first); },
       "",
       {"check-ref-format --branch old", "switch -c old " + first}},
      {"checkout", [&] { return handle_git_checkout(git, "main"); }, "", {"switch main"}},
      {"rename current",
       [&] { return handle_git_rename_branch(git, "trunk"); },
       "",
       {"check-ref-format --branch trunk", "branch -m trunk"}},
      {"delete merged",
       [&] { return handle_git_delete_branch(git, "feature", false); },
       "",
       {"check-ref-format --branch feature", "branch -d feature"}},
      {"delete forced",
       [&] { return handle_git_delete_branch(git, "old", true); },
       "",
       {"check-ref-format --branch old", "branch -D old"}},
      {"tag without name", [&] { return handle_git_create_tag(git, "", "HEAD"); }, "invalid_request: invalid tag", {}},
      {"tag without target", [&] { return handle_git_create_tag(git, "v1", ""); }, "invalid_request: invalid tag", {}},
      {"tag like an option",
       [&] { return handle_git_create_tag(git, "-f", "HEAD"); },
       "invalid_request: invalid tag",
       {}},
      {"target like an option",
       [&] { return handle_git_create_tag(git, "v1", "-f"); },
       "invalid_request: invalid tag",
       {}},
      {"tag", [&] { return handle_git_create_tag(git, "v1", "HEAD"); }, "", {"tag v1 HEAD"}},
      {"id of 3", [&] { return handle_git_reset(git, "abc", proto::GitResetMode::Hard); }, bad_id, {}},
      {"id of 65", [&] { return handle_git_reset(git, std::string(65, 'a'), proto::GitResetMode::Hard); }, bad_id, {}},
      {"id past f",
       [&] { return handle_git_commit_action(git, proto::GitCommitActionKind::Revert, "abcg"); },
       bad_id,
       {}},
      {"upper-case id",
       [&] { return handle_git_reset(git, "ABCD", proto::GitResetMode::Mixed); },
       "conflict: fatal: ambiguous argument 'ABCD': unknown revision or path not in the working tree.\n"
       "Use '--' to separate paths from revisions, like this:\n'git <command> [<revision>...] -- [<file>...]'",
       {"reset --mixed ABCD"}},
      {"reset", [&] { return handle_git_reset(git, first, proto::GitResetMode::Hard); }, "", {"reset --hard " + first}},
      {"cherry-pick",
       [&] { return handle_git_commit_action(git, proto::GitCommitActionKind::CherryPick, second); },
       "",
       {"cherry-pick " + second}},
      {"revert",
       [&] { return handle_git_commit_action(git, proto::GitCommitActionKind::Revert, repo.head()); },
       "",
       {"revert " + repo.head()}},
      {"soft reset",
       [&] { return handle_git_reset(git, first, proto::GitResetMode::Soft); },
       "",
       {"reset --soft " + first}},
  };
  // The log is cleared before each run so that a case sees only its own calls. EXPECT rather than
  // ASSERT lets the later cases run after a mismatch.
  for (const auto& c : cases) {
    shim.clear();
    auto r = c.run();
    // `error_of` gives "<ok>" for a success, so success is mapped to the empty string that the
    // table uses for it.
    EXPECT_EQ(r.ok() ? "" : error_of(r), c.error) << c.name;
    EXPECT_EQ(writes_of(shim, kWriteVerbs), c.calls) << c.name;
  }
  // The end state of the whole chain: both extra branches are deleted, `main` lives on as `trunk`,
  // the refused tags left nothing beside `v1`, and the soft reset put the head back on the first
  // commit.
  EXPECT_EQ(GitRepo::trim(repo.git("branch --format='%(refname:short)'")), "trunk");
  EXPECT_EQ(GitRepo::trim(repo.git("tag")), "v1");
  EXPECT_EQ(repo.head(), first);
}

TEST(GitBranches, ASubdirectoryProjectMayNotChangeTheWholeRepository) {
  GitRepo repo;
  repo.file("top.txt", "t\n");
  repo.file("sub/in.txt", "i\n");
  repo.commit_all("one");
  const std::string head = repo.head();
  PrivateTmp tmp;
  auto git = repo.runner(repo.root() / "sub");
  // `op` is the user's action and not the git verb: a commit with the amend flag is refused as
  // "amend", and a commit action as "revert" or "cherry-pick".
  auto refused = [&](const std::string& op) {
    return "invalid_request: this project is a subdirectory of the Git repository at " + repo.root().string() + "; " +
           op + " affects the whole repository and is disabled here";
  };
  // `main` is already checked out and `head` is already the head, so these calls would move
  // nothing. They are refused all the same: the kind of operation decides, not its effect.
  EXPECT_EQ(error_of(handle_git_checkout(git, "main")), refused("checkout"));
  EXPECT_EQ(error_of(handle_git_reset(git, head, proto::GitResetMode::Hard)), refused("reset"));
  EXPECT_EQ(error_of(handle_git_commit_action(git, proto::GitCommitActionKind::Revert, head)), refused("revert"));
  EXPECT_EQ(error_of(handle_git_commit_action(git, proto::GitCommitActionKind::CherryPick, head)),
            refused("cherry-pick"));
  EXPECT_EQ(error_of(handle_git_commit(git, "amend", true)), refused("amend"));

  // A braced list is evaluated from left to right: `side` is made and switched to, renamed to
  // `side2`, tagged, and then `gone` becomes the current branch. That last step is what lets
  // `side2` be deleted, as git refuses to delete the branch checked out.
  for (auto r : {handle_git_create_branch(git, "side", ""), handle_git_rename_branch(git, "side2"),
                 handle_git_create_tag(git, "t1", "HEAD"), handle_git_create_branch(git, "gone", ""),
                 handle_git_delete_branch(git, "side2", true)}) {
    EXPECT_TRUE(r.ok()) << error_of(r);
  }

  // Only the project's own staged changes may be committed from here.
  repo.file("sub/in.txt", "changed\n");
  // With `add -A` both files are staged, one inside the project and one outside. The error must
  // name `top.txt` alone.
  repo.file("top.txt", "changed\n");
  repo.git("add -A");
  const std::string outside =
      "invalid_request: staged changes outside this project: top.txt; commit them from the repository root";
  EXPECT_EQ(error_of(handle_git_commit(git, "both", false)), outside);
  // The owner's diff.relative would hide them from a diff run here.
  qv::testing::write_file(repo.tmp() / ".gitconfig", "[diff]\n\trelative = true\n");
  // The same answer is wanted whatever the configuration says; a check that saw no outside changes
  // here would let the commit take `top.txt` along.
  EXPECT_EQ(error_of(handle_git_commit(git, "both", false)), outside);
  std::filesystem::remove(repo.tmp() / ".gitconfig");
  EXPECT_EQ(GitRepo::trim(repo.git("log -1 --format=%s")), "one");
  // This only unstages `top.txt`; its edit stays in the work tree. The commit then passes, so
  // unstaged changes outside the project do not block it.
  repo.git("restore --staged top.txt");
  auto ok = handle_git_commit(git, "inside", false);
  ASSERT_TRUE(ok.ok()) << error_of(ok);
  EXPECT_EQ(GitRepo::trim(repo.git("log -1 --format=%s")), "inside");
  EXPECT_EQ(tmp.left(), 0u);
}

// A branch made at another commit switches the whole work tree to it: from a sub-directory
// project that is a checkout and refused as one. At HEAD, or from the top level, it is made.
TEST(GitBranches, ABranchAtAnotherCommitIsACheckoutOfTheWholeRepository) {
  GitRepo repo;
  repo.file("top.txt", "first\n");
  repo.file("sub/in.txt", "i\n");
  repo.commit_all("one");
  const std::string first = repo.head();
  // The second commit both edits a file and adds one, so a switch back to the first would show
  // twice: `top.txt` would read "first" and `later.txt` would be gone.
  repo.file("top.txt", "second\n");
  repo.file("later.txt", "l\n");
  repo.commit_all("two");
  const std::string second = repo.head();
  auto sub = repo.runner(repo.root() / "sub");

  // `main~1` names the same commit as `first`. Both spellings must be refused, so the start point
  // has to be judged by the commit it resolves to and not by its text.
  for (const std::string& start : {first, std::string("main~1")}) {
    EXPECT_EQ(error_of(handle_git_create_branch(sub, "back", start)),
              "invalid_request: this project is a subdirectory of the Git repository at " + repo.root().string() +
                  "; checkout affects the whole repository and is disabled here")
        << start;
  }
  // No `back` in the list: the refusal comes before the branch is made, not between making it and
  // switching.
  EXPECT_EQ(GitRepo::trim(repo.git("branch --format='%(refname:short)'")), "main");
  EXPECT_EQ(qv::testing::read_file(repo.root() / "top.txt"), "second\n");
  EXPECT_TRUE(fs::exists(repo.root() / "later.txt"));

  auto here = handle_git_create_branch(sub, "here", "");
  ASSERT_TRUE(here.ok()) << error_of(here);
  EXPECT_EQ(here->summary.branch, "here");
  EXPECT_EQ(repo.head(), second);

  // The same name and start point as refused above, now from the top level: the branch is made and
  // the work tree does go back to the first commit.
  auto top = handle_git_create_branch(repo.runner(), "back", first);
  ASSERT_TRUE(top.ok()) << error_of(top);
  EXPECT_EQ(top->summary.branch, "back");
  EXPECT_EQ(qv::testing::read_file(repo.root() / "top.txt"), "first\n");
}

TEST(GitCommit, TheMessageFileIsPrivateUntrimmedAndAlwaysRemoved) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.commit_all("one");
  GitShim shim;
  PrivateTmp tmp;
  auto git = repo.runner();
  const std::string bad = "invalid_request: invalid commit message";

  EXPECT_EQ(error_of(handle_git_commit(git, " \n\t\r\n", false)), bad);
  EXPECT_EQ(error_of(handle_git_commit(git, "\xE3\x80\x80\xC2\xA0", false)), bad);  // ideographic space, NBSP
  // One byte over the limit is refused; the amend further down uses exactly the limit and passes,
  // so the limit itself is allowed.
  EXPECT_EQ(error_of(handle_git_commit(git, std::string(kCommitMessageLimit + 1, 'm'), false)), bad);
  EXPECT_EQ(shim.calls(), Calls{});

  // Nothing staged: git refuses, the file goes all the same.
  EXPECT_EQ(handle_git_commit(git, "empty", false).error().code, proto::WorkspaceErrorCode::Conflict);
  EXPECT_EQ(tmp.left(), 0u);

  repo.file("a.txt", "b\n");
  repo.git("add a.txt");
  // The refused "empty" commit also ran git, so without this the log would hold two `commit` calls
  // and the size check below would fail.
  shim.clear();
  // Blank lines at both ends and blanks around the subject make any trimming before git visible.
  const std::string message = "\n\n  Subject line  \n\nBody\n\n";
  auto made = handle_git_commit(git, message, false);
  ASSERT_TRUE(made.ok()) << error_of(made);
  auto commits = shim.calls_of({"commit"});
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_TRUE(commits[0].starts_with("commit -F " + tmp.dir.path().string() + "/quorvane-workspace-commit-" +
                                     std::to_string(::getpid()) + "-"))
      << commits[0];
  EXPECT_TRUE(commits[0].ends_with(".txt")) << commits[0];
  // The message as the shim saw it during the run; the file itself is removed by the time the call
  // returns. Mode 600 lets only its owner read and write it.
  EXPECT_EQ(shim.message(), message);
  EXPECT_EQ(shim.message_mode(), "600\n");
  // git's own clean-up of the message drops the blank lines and trailing blanks, not we.
  EXPECT_EQ(GitRepo::trim(repo.git("log -1 --format=%B")), "  Subject line\n\nBody");

  // Nothing is staged now, which git accepts for an amend, as it rewrites the last commit with the
  // new message.
  auto amended = handle_git_commit(git, std::string(kCommitMessageLimit, 'm'), true);
  ASSERT_TRUE(amended.ok()) << error_of(amended);
  EXPECT_TRUE(shim.calls_of({"commit"}).back().ends_with(".txt --amend"));
  EXPECT_EQ(tmp.left(), 0u);

  // A second writer holds the lock: the message file is written and removed, and nothing commits.
  repo.file("a.txt", "c\n");
  repo.git("add a.txt");
  shim.hold("tag");
  // The held run blocks its caller, so it needs a thread of its own while this one tries to
  // commit.
  auto holder = std::async(std::launch::async, [&] { return run_git_mutation(git, {"tag", "held"}); });
  // Without this wait the commit could start before the tag run has the lock, and then succeed
  // instead of answering busy.
  ASSERT_TRUE(shim.wait_held()) << "the held git tag never started";
  EXPECT_EQ(error_of(handle_git_commit(git, "busy", false)), "busy: workspace is busy (retryable)");
  EXPECT_EQ(tmp.left(), 0u);
  shim.release();
  ASSERT_EQ(holder.wait_for(60s), std::future_status::ready) << "the held tag did not finish";
  EXPECT_TRUE(holder.get().ok());

  // TMPDIR now names a directory that does not exist, so the message file cannot be created. The
  // call fails with that error although a change is staged.
  tmp.env.set("TMPDIR", (tmp.dir.path() / "missing").string());
  EXPECT_EQ(error_of(handle_git_commit(git, "nowhere", false)), "not_found: path was not found");
}

TEST(GitCommit, CancelledInASlowHookLeavesNoIndexLock) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.commit_all("one");
  repo.file("a.txt", "b\n");
  repo.git("add a.txt");
  PrivateTmp tmp;
  // The hook writes its own process id here and then sleeps, which gives the test both a sign that
  // git has reached the hook and a process to watch afterwards.
  auto pid_file = repo.tmp() / "hook.pid";
  qv::testing::write_file(repo.root() / ".git/hooks/pre-commit",
                          "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nsleep 30\n");
  // Git skips a hook that is not executable; the commit would then simply succeed.
  fs::permissions(repo.root() / ".git/hooks/pre-commit", fs::perms::owner_all);
  auto git = repo.runner();
  auto flag = std::make_shared<std::atomic<bool>>(false);

  auto commit = std::async(std::launch::async, [&] {
    // The token is set up inside the lambda, on the thread that runs the commit; the test thread
    // keeps only the shared flag.
    ScopedCancelToken token(flag);
    return handle_git_commit(git, "slow", false);
  });
  // Cancelling before the hook runs could stop the request before git starts, which is a different
  // case from the one tested here.
  pid_t hook = test::wait_for_pid_file(pid_file);
  flag->store(true);
  ASSERT_EQ(commit.wait_for(30s), std::future_status::ready) << "the cancelled commit did not end";
  // Stopped in a hook, the commit may have been made (a post-commit hook runs after it): sending
  // it again could commit twice.
  EXPECT_EQ(error_of(commit.get()),
            "cancelled: workspace request was cancelled after git started; the change may have been made");
  // A lock file left behind would make later git commands that write the index fail until somebody
  // removed it.
  EXPECT_FALSE(fs::exists(repo.root() / ".git/index.lock"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The hook may need a moment to disappear after the commit has returned, hence the polling for
  // up to 5 s. `hook > 0` comes first so that a missing process id ends in the failure below and
  // is never looked up.
  while (hook > 0 && !test::process_gone(hook) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(hook > 0 && test::process_gone(hook)) << "the hook outlived its cancelled commit";
  EXPECT_EQ(tmp.left(), 0u);
  EXPECT_EQ(GitRepo::trim(repo.git("log -1 --format=%s")), "one");
}

}  // namespace git_commit_test
}  // namespace qv::workspace
