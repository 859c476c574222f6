// The git write frame and the path operations on real repositories, through a logging `git`
// shim: the exact argument lists, the lock (busy, broken), literal paths, and what discard may
// and may not delete.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>

#include "platform/proc.hpp"
#include "workspace/git_read.hpp"
#include "workspace/git_test_util.hpp"
#include "workspace/git_write.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace git_write_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::error_of;
using test::GitRepo;
using test::GitShim;
using Calls = std::vector<std::string>;

const std::string kBusy = "busy: workspace is busy (retryable)";

// The counter value of an operation id "git-{pid}-{n}".
uint64_t id_number(const std::string& id) {
  EXPECT_TRUE(id.starts_with("git-" + std::to_string(platform::current_pid()) + "-")) << id;
  return std::stoull(id.substr(id.rfind('-') + 1));
}

size_t entries_below(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

// `dir` mounted over itself read-only while this lives; nothing when the system does not allow it.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const fs::path& dir) : dir_(dir) {
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = errno;
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = errno;
      release();
    }
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  ~ReadOnlyMount() { release(); }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  // Detached at once, even while a descriptor below it is still open.
  void release() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(GitWrite, StageAndUnstageRunTheirArgumentsWithLiteralPaths) {
  GitRepo repo;
  GitShim shim;
  repo.file("a.txt", "a\n");
  repo.file("dir/b.txt", "b\n");
  auto git = repo.runner();

  auto staged = git_stage(git, {"a.txt", "dir/b.txt"});
  ASSERT_TRUE(staged.ok()) << error_of(staged);
  EXPECT_EQ(shim.calls_of({"add"}), Calls{"[literal] add -- a.txt dir/b.txt"});
  EXPECT_EQ(staged->summary.staged_count, 2u);
  EXPECT_EQ(staged->summary, *handle_git_summary(git));

  // No commit yet: nothing to restore from, so the entries leave the index.
  auto unstaged = handle_git_unstage(git, {"a.txt"});
  ASSERT_TRUE(unstaged.ok()) << error_of(unstaged);
  EXPECT_EQ(shim.calls_of({"rm", "restore"}), Calls{"[literal] rm --cached --quiet --ignore-unmatch -- a.txt"});
  EXPECT_EQ(unstaged->summary.staged_count, 1u);
  EXPECT_EQ(id_number(unstaged->operation_id), id_number(staged->operation_id) + 1);

  repo.commit_all("one");
  repo.file("a.txt", "changed\n");
  repo.git("add a.txt");
  shim.clear();
  auto again = handle_git_unstage(git, {"a.txt"});
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ(shim.calls_of({"rm", "restore"}), Calls{"[literal] restore --staged -- a.txt"});
  EXPECT_EQ(again->summary.staged_count, 0u);
  EXPECT_EQ(again->summary.unstaged_count, 1u);
}

TEST(GitWrite, BusyBeatsThePathChecksWhichComeBeforeGit) {
  GitRepo repo;
  GitShim shim;
  repo.file("a.txt", "a\n");
  auto git = repo.runner();
  git.set_timings(GitTimings{30s, 20ms});  // bounds the held run

  using Op = std::function<WsResult<proto::GitMutationResult>(const GitRunner&, const std::vector<std::string>&)>;
  const std::pair<const char*, Op> ops[] = {
      {"stage", git_stage}, {"unstage", handle_git_unstage}, {"discard", handle_git_discard}};
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  const Case cases[] = {
      {{}, "invalid_request: at least one path is required"},
      {{"a.txt", "../x"}, "path_outside_project: path is outside the current project"},
      {{"/etc/passwd"}, "path_outside_project: path is outside the current project"},
      {{std::string("a\0b", 3)}, "path_outside_project: path is outside the current project"},
  };
  for (const auto& [name, op] : ops) {
    for (const auto& c : cases) {
      shim.clear();
      EXPECT_EQ(error_of(op(git, c.paths)), c.want) << name << " " << c.paths.size();
      // Only unstage's HEAD probe may run before the paths are refused.
      Calls want = std::string(name) == "unstage" ? Calls{"rev-parse --verify HEAD"} : Calls{};
      EXPECT_EQ(shim.calls(), want) << name;
    }
  }

  // While a write holds the lock, every other write is turned away at once, even one whose
  // paths would be refused; the patch size is checked before the lock.
  shim.hold("add");
  auto holder = std::async(std::launch::async, [&] { return git_stage(git, {"a.txt"}); });
  ASSERT_TRUE(shim.wait_held()) << "the held git add never started";
  for (const auto& [name, op] : ops) EXPECT_EQ(error_of(op(git, {})), kBusy) << name;
  EXPECT_EQ(error_of(handle_git_apply_patch(git, "x", false, false)), kBusy);
  EXPECT_EQ(error_of(handle_git_apply_patch(git, "", false, false)), "invalid_request: invalid patch size");
  EXPECT_EQ(error_of(run_git_mutation(git, {"tag", "v1"})), kBusy);
  shim.release();
  ASSERT_EQ(holder.wait_for(60s), std::future_status::ready) << "the held stage did not finish";
  auto held = holder.get();
  ASSERT_TRUE(held.ok()) << error_of(held);
  EXPECT_EQ(held->summary.staged_count, 1u);
}

TEST(GitWrite, ApplyPatchFeedsThePatchOnStandardInput) {
  GitRepo repo;
  repo.file("a.txt", "one\n");
  repo.commit_all("one");
  repo.file("a.txt", "two\n");
  repo.git("add a.txt");
  const std::string patch = repo.git("diff --cached");
  GitShim shim;
  auto git = repo.runner();

  auto undone = handle_git_apply_patch(git, patch, true, true);
  ASSERT_TRUE(undone.ok()) << error_of(undone);
  // The files it names are listed first, as it will be applied and reversed, to keep it out of
  // other repositories.
  EXPECT_EQ(shim.calls_of({"apply"}), (Calls{"apply --numstat -z --recount --whitespace=nowarn --cached --reverse",
                                             "apply --numstat -z --recount --whitespace=nowarn --cached",
                                             "apply --recount --whitespace=nowarn --cached --reverse"}));
  EXPECT_EQ(undone->summary.staged_count, 0u);
  EXPECT_EQ(undone->summary.unstaged_count, 1u);
  EXPECT_EQ(qv::testing::read_file(repo.root() / "a.txt"), "two\n");

  shim.clear();
  for (size_t size : {size_t{0}, kPatchSizeLimit + 1}) {
    EXPECT_EQ(error_of(handle_git_apply_patch(git, std::string(size, 'x'), false, false)),
              "invalid_request: invalid patch size");
  }
  EXPECT_EQ(shim.calls(), Calls{});
  auto garbage = handle_git_apply_patch(git, std::string(kPatchSizeLimit, 'x'), false, false);
  // One git cannot list is refused with git's reason: none of its paths could be checked.
  EXPECT_EQ(shim.calls_of({"apply"}), (Calls{"apply --numstat -z --recount --whitespace=nowarn"}));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().code, proto::WorkspaceErrorCode::Conflict);
}

// Diffs are served as UTF-8, with U+FFFD for bytes that are not. A hunk sent back from one must
// never write that character where the file held other bytes: a patch whose written lines (added
// ones, removed ones when reversed) hold it is refused before git runs, and git holds what it
// held. The same hunks of real UTF-8 apply, and U+FFFD in a line the apply only matches is fine.
TEST(GitPatch, AHunkThatWouldWriteTheReplacementCharacterIsRefused) {
  enum class From { WorkingTree, Staged, Commit };
  struct Case {
    const char* name;
    std::string before, after;
    From from;
    bool reverse, cached, refused;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"stage a Latin-1 line", "one\ntwo\nthree\n", "one\ntwo\ncaf\xE9\nthree\n", From::WorkingTree, false, true, true},
      {"revert a commit that removed a Latin-1 line", "one\ntwo\ncaf\xE9\nthree\n", "one\ntwo\nthree\n", From::Commit,
       true, false, true},
      {"stage a UTF-8 line", "one\ntwo\nthree\n", "one\ntwo\ncaf\xC3\xA9\nthree\n", From::WorkingTree, false, true,
       false},
      {"revert a commit that removed a UTF-8 line", "one\ntwo\ncaf\xC3\xA9\nthree\n", "one\ntwo\nthree\n", From::Commit,
       true, false, false},
      {"unstage a line that holds U+FFFD", "one\n", "one\nx" + fffd + "\n", From::Staged, true, true, false},
      {"stage next to a line that holds U+FFFD", "x" + fffd + "\n", "x" + fffd + "\nnew\n", From::WorkingTree, false,
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.file("f.txt", c.before);
    repo.commit_all("before");
    repo.file("f.txt", c.after);
    if (c.from == From::Staged) repo.git("add f.txt");
    if (c.from == From::Commit) repo.commit_all("after");
    auto git = repo.runner();
    // The app joins the pages; one ends before the bytes that are not UTF-8.
    std::string patch;
    std::optional<std::string> cursor;
    for (int pages = 0; pages == 0 || (cursor && pages < 10); ++pages) {
      auto page = [&]() -> WsResult<proto::ContentPage> {
        if (c.from == From::WorkingTree) return handle_git_diff(git, proto::diff_target::WorkingTree{}, cursor, 100000);
        if (c.from == From::Staged) return handle_git_diff(git, proto::diff_target::Staged{}, cursor, 100000);
        auto detail = handle_git_commit_detail(git, repo.head(), cursor, 100000);
        if (!detail) return fail(std::move(detail).error());
        return std::move(detail->diff);
      }();
      ASSERT_TRUE(page.ok()) << error_of(page);
      patch.append(page->bytes.begin(), page->bytes.end());
      cursor = page->next_cursor;
    }
    ASSERT_FALSE(cursor) << patch;
    auto held = [&] { return c.cached ? repo.git("show :f.txt") : qv::testing::read_file(repo.root() / "f.txt"); };
    const std::string was = held();

    auto applied = handle_git_apply_patch(git, patch, c.reverse, c.cached);
    if (c.refused) {
      EXPECT_EQ(error_of(applied),
                "invalid_request: the patch holds U+FFFD in place of bytes that are not UTF-8; stage or discard the "
                "whole file instead")
          << patch;
      EXPECT_EQ(held(), was);
    } else {
      ASSERT_TRUE(applied.ok()) << error_of(applied) << "\n" << patch;
      EXPECT_EQ(held(), c.reverse ? c.before : c.after);
    }
  }
}

TEST(GitWrite, FailedPatchWriteLeavesNoGitProcess) {
  test::FakeBin bin;
  auto pid_file = bin.tmp() / "pid";
  // Takes no input: the patch, larger than a pipe holds, cannot be written.
  bin.script("git", "[ \"$1\" = rev-parse ] && { echo true; exit 0; }\necho $$ > '" + pid_file.string() +
                        "'; exec 0<&-; exec sleep 30");
  GitRunner git(ProjectRoot::open(bin.tmp().string()).value(), "p");
  EXPECT_EQ(error_of(handle_git_apply_patch(git, std::string(kPatchSizeLimit, 'x'), false, false)),
            "internal: workspace I/O failed (retryable)");
  pid_t pid = test::wait_for_pid_file(pid_file);
  EXPECT_TRUE(pid > 0 && test::process_gone(pid)) << "git was left running after its input failed";
  // The lock was given back.
  EXPECT_TRUE(lock_git_writes(git).ok());
}

// A write that was done answers that it was done, also where the project's changes are too many
// to list within git's output limit: the summary then holds the branch and no changes, and an
// empty fingerprint, which no listed status has. Below the limit the summary is whole again.
TEST(GitWrite, AWriteThatWasDoneAnswersSoPastTheStatusOutputLimit) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.file("b.txt", "b\n");
  repo.commit_all("one");
  repo.file("a.txt", "changed\n");
  repo.file("c.txt", "c\n");
  // About 2.2 MiB of status: 9000 untracked names of some 240 bytes each.
  const std::string stem(230, 'x');
  for (int i = 0; i < 9000; ++i) qv::testing::write_file(repo.root() / "many" / (stem + std::to_string(i)), "");
  auto git = repo.runner();
  ASSERT_EQ(error_of(handle_git_status(git)), "invalid_request: git output exceeded limit");
  const proto::GitSummary unlisted{"main", std::nullopt, 0, 0, 0, 0, 0, ""};

  struct Case {
    const char* name;
    std::function<WsResult<proto::GitMutationResult>()> run;
    std::function<bool()> done;
  };
  const Case cases[] = {
      {"stage", [&] { return git_stage(git, {"c.txt"}); },
       [&] { return GitRepo::trim(repo.git("diff --cached --name-only")) == "c.txt"; }},
      {"unstage", [&] { return handle_git_unstage(git, {"c.txt"}); },
       [&] { return GitRepo::trim(repo.git("diff --cached --name-only")).empty(); }},
      {"discard", [&] { return handle_git_discard(git, {"a.txt"}); },
       [&] { return qv::testing::read_file(repo.root() / "a.txt") == "a\n"; }},
      {"tag",
       [&] {
         return run_git_mutation(git, {"tag", "v1"});
       },
       [&] { return !GitRepo::trim(repo.git("tag --list v1")).empty(); }},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_TRUE(r.ok()) << c.name << ": " << error_of(r);
    EXPECT_TRUE(c.done()) << c.name << " was not done";
    EXPECT_EQ(r->summary, unlisted) << c.name;
    EXPECT_GT(id_number(r->operation_id), 0u);
  }

  fs::remove_all(repo.root() / "many");
  auto whole = git_stage(git, {"c.txt"});
  ASSERT_TRUE(whole.ok()) << error_of(whole);
  EXPECT_EQ(whole->summary, *handle_git_summary(git));
  EXPECT_EQ(whole->summary.staged_count, 1u);
  EXPECT_EQ(whole->summary.fingerprint.size(), 64u);
}

TEST(GitWriteLock, AnUnwindingWriterBreaksItAnOrdinaryFailureDoesNot) {
  GitRepo repo;
  auto git = repo.runner();
  EXPECT_EQ(run_git_mutation(git, {"tag", "-d", "nothing"}).error().code, proto::WorkspaceErrorCode::Conflict);
  {
    auto lock = lock_git_writes(git);
    ASSERT_TRUE(lock.ok());
    GitRunner copy = git;  // copies share the one lock
    EXPECT_EQ(error_of(lock_git_writes(copy)), kBusy);
  }
  EXPECT_TRUE(lock_git_writes(git).ok());
  try {
    auto lock = lock_git_writes(git);
    throw std::runtime_error("fault inside a write");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(lock_git_writes(git)), kBusy);
  EXPECT_EQ(error_of(git_stage(git, {"a.txt"})), kBusy);
}

TEST(GitDiscard, RestoresTrackedPathsAndDeletesUntrackedOnesButNeverALinksTarget) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.file("foo[1].txt", "bracket\n");
  repo.file("foo1.txt", "plain\n");
  repo.commit_all("one");
  for (const char* f : {"a.txt", "foo[1].txt", "foo1.txt"}) repo.file(f, "changed\n");
  repo.file("new.txt", "n\n");
  repo.file("u/x/y.txt", "y\n");
  qv::testing::write_file(repo.tmp() / "outside.txt", "keep\n");
  fs::create_symlink(repo.tmp() / "outside.txt", repo.root() / "link");
  fs::create_directories(repo.tmp() / "outdir");
  qv::testing::write_file(repo.tmp() / "outdir" / "f.txt", "keep\n");
  fs::create_symlink(repo.tmp() / "outdir", repo.root() / "dirlink");
  GitShim shim;
  auto git = repo.runner();

  auto r = handle_git_discard(git, {"a.txt", "foo[1].txt", "new.txt", "u", "link", "dirlink"});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(shim.calls_of({"ls-files", "restore"}),
            (Calls{"[literal] ls-files --error-unmatch -- a.txt", "[literal] restore --worktree -- a.txt",
                   "[literal] ls-files --error-unmatch -- foo[1].txt", "[literal] restore --worktree -- foo[1].txt",
                   "[literal] ls-files --error-unmatch -- new.txt", "[literal] ls-files --error-unmatch -- u",
                   "[literal] ls-files --error-unmatch -- link", "[literal] ls-files --error-unmatch -- dirlink"}));
  EXPECT_EQ(qv::testing::read_file(repo.root() / "a.txt"), "a\n");
  EXPECT_EQ(qv::testing::read_file(repo.root() / "foo[1].txt"), "bracket\n");
  EXPECT_EQ(qv::testing::read_file(repo.root() / "foo1.txt"), "changed\n") << "a glob reached foo1.txt";
  for (const char* gone : {"new.txt", "u", "link", "dirlink"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo.root() / gone))) << gone;
  }
  EXPECT_EQ(qv::testing::read_file(repo.tmp() / "outside.txt"), "keep\n");
  EXPECT_EQ(qv::testing::read_file(repo.tmp() / "outdir" / "f.txt"), "keep\n");
  EXPECT_EQ(r->summary.unstaged_count, 1u);  // foo1.txt
  EXPECT_EQ(r->summary.untracked_count, 0u);

  // The first failure ends the list; what came before stays discarded.
  repo.file("a.txt", "again\n");
  EXPECT_EQ(error_of(handle_git_discard(git, {"a.txt", "missing.txt"})), "not_found: path was not found");
  EXPECT_EQ(qv::testing::read_file(repo.root() / "a.txt"), "a\n");
}

// Named as a directory ("linkdir/", "linkdir/."), an untracked link is still the entry the
// request names: the link goes, the directory it points at keeps its edits and files.
TEST(GitDiscard, ALinkNamedAsADirectoryGoesItselfNotWhatItPointsAt) {
  GitRepo repo;
  repo.file("realdir/a.txt", "a\n");
  repo.commit_all("one");
  auto git = repo.runner();
  for (const char* path : {"linkdir/", "linkdir/.", "linkdir//./"}) {
    repo.file("realdir/a.txt", "edited\n");
    repo.file("realdir/new.txt", "new\n");
    fs::create_directory_symlink("realdir", repo.root() / "linkdir");
    auto r = handle_git_discard(git, {path});
    EXPECT_TRUE(r.ok()) << path << ": " << error_of(r);
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo.root() / "linkdir"))) << path;
    EXPECT_EQ(qv::testing::read_file(repo.root() / "realdir/a.txt"), "edited\n") << path;
    EXPECT_EQ(qv::testing::read_file(repo.root() / "realdir/new.txt"), "new\n") << path;
    std::error_code ec;
    fs::remove(repo.root() / "linkdir", ec);
  }
}

TEST(GitDiscard, AnUntrackedDirectoryOfAtMostTwoHundredEntriesAtAnyDepth) {
  GitRepo repo;
  repo.file("kept.txt", "k\n");
  repo.commit_all("one");
  // x, y, z and h plus 196 files spread over x and y: 200 entries at depths down to four; one
  // more file makes 201.
  for (const char* dir : {"small", "large"}) {
    for (int i = 0; i < 98; ++i) {
      repo.file(std::string(dir) + "/x/f" + std::to_string(i), "");
      repo.file(std::string(dir) + "/x/y/g" + std::to_string(i), "");
    }
    repo.file(std::string(dir) + "/x/y/z/h", "");
  }
  repo.file("large/x/y/extra", "");
  ASSERT_EQ(entries_below(repo.root() / "small"), 200u);
  ASSERT_EQ(entries_below(repo.root() / "large"), 201u);
  auto git = repo.runner();

  EXPECT_EQ(error_of(handle_git_discard(git, {"large"})),
            "invalid_request: refusing to discard untracked directory `large`: it contains more than 200 entries; "
            "delete its files individually after reviewing the list");
  EXPECT_EQ(entries_below(repo.root() / "large"), 201u);
  auto r = handle_git_discard(git, {"small"});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_FALSE(fs::exists(repo.root() / "small"));
}

TEST(GitDiscard, TheRootRepositoriesAndWhatGitCannotClassifyAreLeftIntact) {
  GitRepo repo;  // nothing tracked yet: every path is "untracked" to git
  repo.file("work.txt", "w\n");
  repo.file("nested/.git/HEAD", "ref: refs/heads/main\n");
  repo.file("nested/src.txt", "s\n");
  repo.file("deep/a/b/.git", "gitdir: ../../../elsewhere\n");
  repo.file("deep/a/file.txt", "f\n");
  fs::create_directories(repo.tmp() / "outdir");
  qv::testing::write_file(repo.tmp() / "outdir" / "f.txt", "keep\n");
  fs::create_symlink(repo.tmp() / "outdir", repo.root() / "out");
  fs::create_symlink(".git", repo.root() / "gitlink");
  const size_t before = entries_below(repo.root());
  auto git = repo.runner();

  auto refused = [](const std::string& path) {
    return "invalid_request: refusing to discard `" + path + "`: it is the project root or part of a Git repository";
  };
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"",
       "conflict: fatal: empty string is not a valid pathspec. please use . instead if you meant to match all "
       "paths"},
      {".", refused(".")},
      {"./", refused("./")},
      {".git", refused(".git")},
      {".git/config", refused(".git/config")},
      {"gitlink/", refused("gitlink/")},
      {"nested", refused("nested")},
      {"nested/", refused("nested/")},
      {"deep", refused("deep")},
      {"out/f.txt", "path_outside_project: path is outside the current project"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(handle_git_discard(git, {c.path})), c.want) << c.path;
  EXPECT_EQ(entries_below(repo.root()), before);
  EXPECT_EQ(qv::testing::read_file(repo.tmp() / "outdir" / "f.txt"), "keep\n");
}

// A submodule and a clone inside the project are repositories of their own: the project's git
// tracks nothing in them, so every path below them looks untracked to it. Discard, stage and
// unstage refuse such paths, however they are spelt, and change nothing in there; the project's
// own files are restored and deleted as ever.
TEST(GitDiscard, PathsInsideAnotherRepositoryAreRefusedByEveryPathWrite) {
  GitRepo repo;
  test::sh(repo.tmp(), "git init -q -b main sm && cd sm && echo a > a.txt && git add . && git commit -q -m s");
  repo.file("a.txt", "a\n");
  repo.git("-c protocol.file.allow=always submodule add -q ../sm mod");
  repo.commit_all("one");
  test::sh(repo.root(),
           "git init -q -b main inner && cd inner && echo k > keep.txt && git add . && git commit -q -m i");
  fs::create_directory_symlink("inner", repo.root() / "alias");
  const std::pair<std::string, std::string> edits[] = {{"mod/a.txt", "edited\n"},
                                                       {"mod/untracked.txt", "u\n"},
                                                       {"inner/keep.txt", "edited\n"},
                                                       {"inner/notes.txt", "n\n"}};
  for (const auto& [path, content] : edits) repo.file(path, content);
  auto git = repo.runner();

  struct Case {
    std::string path, repository;
  };
  const Case cases[] = {{"mod/a.txt", "mod"},
                        {"mod/untracked.txt", "mod"},
                        {"inner/keep.txt", "inner"},
                        {"inner/notes.txt", "inner"},
                        {"./inner//notes.txt", "inner"}};
  for (const auto& c : cases) {
    auto refused = [&](const std::string& verb) {
      return "invalid_request: refusing to " + verb + " `" + c.path + "`: it belongs to the Git repository in `" +
             c.repository + "`, not the project's";
    };
    EXPECT_EQ(error_of(handle_git_discard(git, {c.path})), refused("discard"));
    EXPECT_EQ(error_of(git_stage(git, {c.path})), refused("stage"));
    EXPECT_EQ(error_of(handle_git_unstage(git, {c.path})), refused("unstage"));
  }
  // Reached through a link, the place is the same repository's.
  EXPECT_EQ(error_of(handle_git_discard(git, {"alias/notes.txt"})),
            "invalid_request: refusing to discard `alias/notes.txt`: it belongs to the Git repository in `inner`, not "
            "the project's");
  // A patch naming a file there (an edit or a new file) is refused before git writes anything.
  for (const auto& [file, before] : {std::pair{"inner/keep.txt", "@@ -1 +1 @@\n-edited\n"},
                                     std::pair{"mod/b.txt", "new file mode 100644\n--- /dev/null\n@@ -0,0 +1 @@\n"}}) {
    std::string patch = fmt::format("diff --git a/{0} b/{0}\n{1}+patched\n", file, before);
    if (patch.find("--- /dev/null") == std::string::npos) {
      patch.insert(patch.find("@@"), fmt::format("--- a/{0}\n+++ b/{0}\n", file));
    } else {
      patch.insert(patch.find("@@"), fmt::format("+++ b/{0}\n", file));
    }
    const std::string repository = std::string(file).substr(0, std::string(file).find('/'));
    for (bool cached : {false, true}) {
      EXPECT_EQ(
          error_of(handle_git_apply_patch(git, patch, false, cached)),
          fmt::format("invalid_request: refusing to patch `{}`: it belongs to the Git repository in `{}`, not the "
                      "project's",
                      file, repository))
          << patch;
    }
  }
  // A rename out of another repository, or into one (applied in reverse), takes from it or adds
  // to it as surely as an edit does.
  const std::string rename =
      "diff --git a/inner/keep.txt b/taken.txt\nsimilarity index 100%\nrename from "
      "inner/keep.txt\nrename to taken.txt\n";
  for (bool reverse : {false, true}) {
    EXPECT_EQ(error_of(handle_git_apply_patch(git, rename, reverse, false)),
              "invalid_request: refusing to patch `inner/keep.txt`: it belongs to the Git repository in `inner`, not "
              "the project's")
        << (reverse ? "reversed" : "as it is");
  }
  EXPECT_FALSE(fs::exists(repo.root() / "taken.txt"));
  EXPECT_FALSE(fs::exists(repo.root() / "mod/b.txt"));
  for (const auto& [path, content] : edits) EXPECT_EQ(qv::testing::read_file(repo.root() / path), content) << path;
  EXPECT_EQ(GitRepo::trim(repo.git("status --porcelain", repo.root() / "inner")), " M keep.txt\n?? notes.txt");

  repo.file("a.txt", "edited\n");
  repo.file("new.txt", "n\n");
  auto r = handle_git_discard(git, {"a.txt", "new.txt"});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(qv::testing::read_file(repo.root() / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(repo.root() / "new.txt"));
  auto patched = handle_git_apply_patch(
      git, "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+b\n", false, false);
  ASSERT_TRUE(patched.ok()) << error_of(patched);
  EXPECT_EQ(qv::testing::read_file(repo.root() / "a.txt"), "b\n");
}

// Git's own configuration may refuse whitespace errors (apply.whitespace=error), in the repository
// or the user's ~/.gitconfig. A patch is listed for the guard as it is applied, so one with a
// trailing blank that edits or renames a nested clone's file is still refused; the project's own
// files take such a patch. A folder whose stray `.git` file points nowhere is an ordinary folder
// to git, and so to the guard.
TEST(GitPatch, TheNestedRepositoryGuardHoldsUnderGitsWhitespaceConfig) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.file("docs/readme", "r\n");
  repo.commit_all("one");
  test::sh(repo.root(),
           "git init -q -b main inner && cd inner && echo k > keep.txt && git add . && git commit -q -m i");
  repo.file("docs/.git", "not a repository\n");
  repo.file("docs/readme", "read\n");
  // Git itself takes docs for an ordinary folder.
  repo.git("add docs/readme && git commit -q -m docs");
  auto git = repo.runner();
  const std::string gitconfig = (repo.tmp() / ".gitconfig").string();

  struct Config {
    const char* name;
    std::function<void()> set, unset;
  };
  const Config configs[] = {
      {"no whitespace config", [] {}, [] {}},
      {"repository config", [&] { repo.git("config apply.whitespace error"); },
       [&] { repo.git("config --unset apply.whitespace"); }},
      {"user config", [&] { qv::testing::write_file(gitconfig, "[apply]\n\twhitespace = error\n"); },
       [&] { fs::remove(gitconfig); }},
  };
  struct Patch {
    const char* name;
    std::string text;
    bool reverse;
  };
  const Patch nested[] = {
      {"edit",
       "diff --git a/inner/keep.txt b/inner/keep.txt\n--- a/inner/keep.txt\n+++ b/inner/keep.txt\n"
       "@@ -1 +1 @@\n-k\n+stolen \n",
       false},
      {"reversed edit",
       "diff --git a/inner/keep.txt b/inner/keep.txt\n--- a/inner/keep.txt\n+++ b/inner/keep.txt\n"
       "@@ -1 +1 @@\n-stolen \n+k\n",
       true},
      {"rename out",
       "diff --git a/inner/keep.txt b/stolen.txt\nsimilarity index 50%\nrename from inner/keep.txt\n"
       "rename to stolen.txt\n--- a/inner/keep.txt\n+++ b/stolen.txt\n@@ -1 +1 @@\n-k\n+k \n",
       false},
  };
  const std::string refused =
      "invalid_request: refusing to patch `inner/keep.txt`: it belongs to the Git repository in `inner`, not the "
      "project's";
  for (const auto& config : configs) {
    config.set();
    for (const auto& p : nested) {
      EXPECT_EQ(error_of(handle_git_apply_patch(git, p.text, p.reverse, false)), refused)
          << config.name << ", " << p.name;
      EXPECT_EQ(qv::testing::read_file(repo.root() / "inner/keep.txt"), "k\n") << config.name << ", " << p.name;
      EXPECT_FALSE(fs::exists(repo.root() / "stolen.txt")) << config.name << ", " << p.name;
    }
    for (const auto& [file, before] : {std::pair{"a.txt", "a"}, std::pair{"docs/readme", "read"}}) {
      auto patched = handle_git_apply_patch(
          git,
          fmt::format("diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}\n@@ -1 +1 @@\n-{1}\n+patched \n", file, before),
          false, false);
      EXPECT_TRUE(patched.ok()) << config.name << ", " << file << ": " << error_of(patched);
      EXPECT_EQ(qv::testing::read_file(repo.root() / file), "patched \n") << config.name << ", " << file;
      auto staged = git_stage(git, {file});
      EXPECT_TRUE(staged.ok()) << config.name << ", " << file << ": " << error_of(staged);
      repo.git(std::string("reset -q && git checkout -- ") + file);
    }
    config.unset();
  }
  // A `.git` file that does point elsewhere still makes its folder another repository.
  repo.file("docs/.git", "gitdir: ../inner/.git\n");
  EXPECT_EQ(error_of(git_stage(git, {"docs/readme"})),
            "invalid_request: refusing to stage `docs/readme`: it belongs to the Git repository in `docs`, not the "
            "project's");
}

// Spelt with a trailing "/" or "/.", or through a link to its directory, a tracked file is not
// what git matches, yet it is the file the path rules find: it is restored as under its own
// name, never deleted. An untracked file spelt another way still goes.
TEST(GitDiscard, AnotherSpellingOfATrackedFileRestoresIt) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.file("sub/b.txt", "b\n");
  repo.commit_all("one");
  fs::create_directory_symlink("sub", repo.root() / "alias");
  repo.commit_all("link");
  auto git = repo.runner();

  struct Case {
    std::string path, file, original;
  };
  const Case cases[] = {
      {"a.txt/", "a.txt", "a\n"},           {"sub/b.txt/.", "sub/b.txt", "b\n"},
      {"alias/b.txt", "sub/b.txt", "b\n"},  {"a.txt", "a.txt", "a\n"},
      {"./a.txt", "a.txt", "a\n"},          {"sub//b.txt", "sub/b.txt", "b\n"},
      {"sub/./b.txt/", "sub/b.txt", "b\n"},
  };
  for (const auto& c : cases) {
    repo.file(c.file, "edited\n");
    auto r = handle_git_discard(git, {c.path});
    EXPECT_TRUE(r.ok()) << c.path << ": " << error_of(r);
    EXPECT_EQ(qv::testing::read_file(repo.root() / c.file), c.original) << c.path;
  }
  EXPECT_EQ(GitRepo::trim(repo.git("status --porcelain")), "");

  for (const auto& [path, file] : {std::pair{"./new.txt", "new.txt"}, std::pair{"alias/new.txt", "sub/new.txt"}}) {
    repo.file(file, "n\n");
    auto r = handle_git_discard(git, {path});
    EXPECT_TRUE(r.ok()) << path << ": " << error_of(r);
    EXPECT_FALSE(fs::exists(repo.root() / file)) << path;
  }
}

// A read-only file system stays read-only however often the request is sent: discarding an
// untracked file there fails without the retryable mark, and the file stays. Writable again, the
// same discard deletes it.
TEST(GitDiscard, OnAReadOnlyFileSystemTheFailureIsNotRetryable) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.commit_all("one");
  repo.file("new.txt", "n\n");
  {
    ReadOnlyMount read_only(repo.root());
    if (!read_only.mounted()) GTEST_SKIP() << "no read-only bind mount here: " << std::strerror(read_only.error());
    auto git = repo.runner();  // the project as the read-only mount shows it
    EXPECT_EQ(error_of(handle_git_discard(git, {"new.txt"})), "internal: workspace I/O failed");
    EXPECT_EQ(qv::testing::read_file(repo.root() / "new.txt"), "n\n");
  }
  auto git = repo.runner();
  auto r = handle_git_discard(git, {"new.txt"});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_FALSE(fs::exists(repo.root() / "new.txt"));
}

TEST(GitDiscard, MagicPathsReachNothingOutsideASubdirectoryProject) {
  GitRepo repo;
  repo.file("x.txt", "x\n");
  repo.file("sub/y.txt", "y\n");
  repo.commit_all("one");
  repo.file("x.txt", "changed\n");
  auto git = repo.runner(repo.root() / "sub");

  EXPECT_EQ(error_of(git_stage(git, {":(top)x.txt"})),
            "conflict: fatal: pathspec ':(top)x.txt' did not match any files");
  EXPECT_EQ(error_of(handle_git_discard(git, {":(top)x.txt"})), "not_found: path was not found");
  EXPECT_EQ(qv::testing::read_file(repo.root() / "x.txt"), "changed\n");
  EXPECT_EQ(GitRepo::trim(repo.git("diff --cached --name-only")), "");
}

}  // namespace git_write_test
}  // namespace qv::workspace
