// The read-only git operations on real repositories: status and summary, diffs in pages,
// history, commit detail and refs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/utf8.hpp"
#include "protocol/plain_msg.hpp"
#include "workspace/git_read.hpp"
#include "workspace/git_test_util.hpp"
#include "workspace/git_write.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace git_read_test {

namespace fs = std::filesystem;
using proto::GitChange;
using test::error_of;
using test::GitRepo;
using namespace std::literals;

// Copies the bytes as they are, so lengths and offsets in the string are those of the page.
std::string text_of(const proto::ContentPage& page) { return std::string(page.bytes.begin(), page.bytes.end()); }

// The digest comes from `sha256sum`, independent of the code under test. The argument is a printf
// format inside single quotes: backslash escapes are expanded, and a `%` or a quote in it would
// not come through as itself.
std::string sha256_hex(const GitRepo& repo, const std::string& bytes_printf) {
  return GitRepo::trim(test::sh(repo.tmp(), "printf '" + bytes_printf + "' | sha256sum | cut -d' ' -f1"));
}

TEST(GitStatus, FingerprintMatchesHandComputedDigest) {
  // sha256("main") and sha256("main" "a.txt" "added" 01 "b.txt" "renamed" 00 "old.txt").
  EXPECT_EQ(git_status_fingerprint("main", {}), "0d6e4079e36703ebd37c00722f5891d28b0e2811dc114b129215123adcce3605");
  // One entry without a previous path and one with it: a missing previous path adds no bytes, a
  // present one comes last, after the staged byte.
  std::vector<GitChange> changes{{"a.txt", std::nullopt, "added", true}, {"b.txt", "old.txt", "renamed", false}};
  EXPECT_EQ(git_status_fingerprint("main", changes),
            "84303eeb8d12a3255170f87206f401c8f5832944d76459dcef84288cd6c38880");
}

TEST(GitStatus, ColumnsRenamesAndUntrackedFilesAreListedSorted) {
  GitRepo repo;
  // Each file holds its own name, so no two blobs are alike and each exact rename has just one
  // possible source.
  for (const char* f : {"mm.txt", "old.txt", "r1.txt", "gone.txt", "keep.txt"}) repo.file(f, std::string(f) + "\n");
  repo.commit_all("one");
  repo.file("mm.txt", "staged\n");
  repo.git("add mm.txt");
  // Edited once more after staging, so the file differs both between HEAD and index and between
  // index and work tree. It must be listed twice, once for each side.
  repo.file("mm.txt", "staged and again\n");
  repo.git("mv old.txt new.txt");
  repo.git("mv r1.txt r2.txt");
  // A staged rename followed by an unstaged edit. Both entries for `r2.txt` carry `r1.txt` as the
  // previous path, although only the first one is a rename.
  repo.file("r2.txt", "edited after the move\n");
  repo.file("added.txt", "a\n");
  repo.git("add added.txt");
  // Removed from the work tree only, so the deletion is unstaged.
  std::filesystem::remove(repo.root() / "gone.txt");
  // Two files in a directory unknown to git: each must be listed by itself, not folded into one
  // `dir/` entry.
  repo.file("dir/a/b.txt", "u\n");
  repo.file("dir/c.txt", "u\n");

  auto status = handle_git_status(repo.runner());
  ASSERT_TRUE(status.ok()) << error_of(status);
  // Sorted by path, and the staged entry before the unstaged one where a path has both. The
  // fingerprint is computed over this order, so another order would change it.
  const std::vector<GitChange> want = {
      {"added.txt", std::nullopt, "added", true},      {"dir/a/b.txt", std::nullopt, "untracked", false},
      {"dir/c.txt", std::nullopt, "untracked", false}, {"gone.txt", std::nullopt, "deleted", false},
      {"mm.txt", std::nullopt, "modified", true},      {"mm.txt", std::nullopt, "modified", false},
      {"new.txt", "old.txt", "renamed", true},         {"r2.txt", "r1.txt", "renamed", true},
      {"r2.txt", "r1.txt", "modified", false},
  };
  EXPECT_EQ(status->branch, "main");
  EXPECT_EQ(status->changes, want);
  EXPECT_EQ(status->fingerprint, git_status_fingerprint("main", want));

  auto summary = handle_git_summary(repo.runner());
  ASSERT_TRUE(summary.ok()) << error_of(summary);
  // The counts are those of the list above. Staged 4: added, mm, new, r2. Unstaged 3: gone, mm,
  // r2. Untracked 2: the files in `dir`. The two zeros before them are ahead and behind, as there
  // is no upstream.
  EXPECT_EQ(*summary, (proto::GitSummary{"main", std::nullopt, 0, 0, 4, 3, 2, status->fingerprint}));
}

// b.txt changed, and a.txt's stat data no longer matches the index while its content still does:
// git refreshes such an index whenever it may.
void make_index_stale(GitRepo& repo) {
  repo.file("a.txt", "a\n");
  repo.file("b.txt", "b\n");
  repo.commit_all("one");
  repo.file("b.txt", "changed\n");
  // A modification time a year back differs from the one the index recorded, so git has to read
  // the file to learn that its content is unchanged.
  fs::last_write_time(repo.root() / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
}

// Looking at the repository leaves its index alone: status and summary run git without its
// optional locks, so they neither rewrite an index whose stat data is stale nor need its lock,
// which the user's own git may be holding; their answers are the same. A write still refreshes
// the index under its own lock.
TEST(GitStatus, ReadingNeitherRewritesTheIndexNorNeedsItsLock) {
  GitRepo repo;
  make_index_stale(repo);
  const fs::path index = repo.root() / ".git/index";
  const std::string before = qv::testing::read_file(index);
  auto git = repo.runner();

  auto status = handle_git_status(git);
  ASSERT_TRUE(status.ok()) << error_of(status);
  // `a.txt` is not listed: stale stat data alone does not count as a change.
  EXPECT_EQ(status->changes, (std::vector<proto::GitChange>{{"b.txt", std::nullopt, "modified", false}}));
  auto summary = handle_git_summary(git);
  ASSERT_TRUE(summary.ok()) << error_of(summary);
  EXPECT_EQ(summary->unstaged_count, 1u);
  EXPECT_TRUE(qv::testing::read_file(index) == before) << "a read rewrote .git/index";

  // For git the lock is the mere existence of this file, so an empty one is enough to make any
  // command fail that must write the index.
  qv::testing::write_file(repo.root() / ".git/index.lock", "");
  EXPECT_EQ(handle_git_status(git).value(), *status);
  EXPECT_EQ(handle_git_summary(git).value(), *summary);
  // The reads must not clear away a lock they did not take.
  EXPECT_TRUE(fs::exists(repo.root() / ".git/index.lock"));
  // Staging takes this lock itself and would fail if the file were still there.
  fs::remove(repo.root() / ".git/index.lock");

  auto staged = git_stage(git, {"b.txt"});
  ASSERT_TRUE(staged.ok()) << error_of(staged);
  EXPECT_EQ(staged->summary.staged_count, 1u);
  // The counterpart to the checks above: a write does change the index bytes, so the comparison is
  // able to notice a rewrite.
  EXPECT_FALSE(qv::testing::read_file(index) == before);
}

TEST(GitStatus, CleanRepositoryFingerprintsTheBranchAlone) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.commit_all("one");
  auto status = handle_git_status(repo.runner());
  ASSERT_TRUE(status.ok()) << error_of(status);
  EXPECT_TRUE(status->changes.empty());
  // With no changes nothing follows the branch name in the hashed bytes, so the digest is that of
  // "main" alone.
  EXPECT_EQ(status->fingerprint, sha256_hex(repo, "main"));
}

TEST(GitStatus, ConflictDetachedHeadAndUpstream) {
  GitRepo repo;
  repo.file("f.txt", "base\n");
  repo.commit_all("base");
  repo.git("checkout -q -b other && echo theirs > f.txt && git commit -qam theirs && git checkout -q main");
  repo.file("f.txt", "ours\n");
  // The merge is meant to stop on the conflict and then exits non-zero; `|| true` keeps that from
  // failing the whole command line.
  repo.git("commit -qam ours && (git merge -q other >/dev/null 2>&1 || true)");
  auto status = handle_git_status(repo.runner());
  ASSERT_TRUE(status.ok()) << error_of(status);
  // An unmerged path counts on both sides, so it gives a staged and an unstaged entry.
  EXPECT_EQ(status->changes, (std::vector<GitChange>{{"f.txt", std::nullopt, "conflict", true},
                                                     {"f.txt", std::nullopt, "conflict", false}}));
  // Git refuses to switch while the index holds unmerged entries, so the merge has to be undone
  // before HEAD is detached.
  repo.git("merge --abort");

  repo.git("checkout -q --detach");
  auto detached = handle_git_summary(repo.runner());
  ASSERT_TRUE(detached.ok()) << error_of(detached);
  // A detached HEAD is a valid state and not an error: the branch is empty and there is no
  // upstream.
  EXPECT_EQ(detached->branch, "");
  EXPECT_EQ(detached->upstream, std::nullopt);
  repo.git("checkout -q main");

  // A bare upstream: two local commits not pushed, one pushed by someone else.
  test::sh(repo.tmp(), "git clone -q --bare repo origin.git && git clone -q origin.git other");
  repo.git("remote add origin ../origin.git && git fetch -q origin && git branch -q -u origin/main");
  test::sh(repo.tmp() / "other", "echo x > x.txt && git add x.txt && git commit -qm x && git push -q origin main");
  // Behind is counted against the local copy of `origin/main`, which moves only with a fetch.
  // After it, `l1` and `l2` make 2 ahead, and the commit pushed from the other clone makes 1
  // behind.
  repo.git("fetch -q origin");
  repo.file("l1.txt", "1\n");
  repo.commit_all("l1");
  repo.file("l2.txt", "2\n");
  repo.commit_all("l2");
  auto summary = handle_git_summary(repo.runner());
  ASSERT_TRUE(summary.ok()) << error_of(summary);
  EXPECT_EQ(summary->upstream, "origin/main");
  EXPECT_EQ(summary->ahead, 2u);
  EXPECT_EQ(summary->behind, 1u);
}

TEST(GitStatus, SubdirectoryProjectSeesOnlyItsOwnPaths) {
  GitRepo repo;
  repo.file("sub/in.txt", "in\n");
  repo.file("top.txt", "top\n");
  repo.commit_all("one");
  repo.file("sub/in.txt", "changed\n");
  repo.file("top.txt", "changed\n");
  auto sub = repo.runner(repo.root() / "sub");
  auto status = handle_git_status(sub);
  ASSERT_TRUE(status.ok()) << error_of(status);
  // The path is relative to the project, `in.txt` and not `sub/in.txt`, and the change to
  // `top.txt` is left out.
  EXPECT_EQ(status->changes, (std::vector<GitChange>{{"in.txt", std::nullopt, "modified", false}}));
  // The operation name passed in is placed in the message unchanged, so callers choose the word
  // the user reads.
  EXPECT_EQ(error_of(require_repository_root(sub, "reset")),
            "invalid_request: this project is a subdirectory of the Git repository at " + repo.root().string() +
                "; reset affects the whole repository and is disabled here");
  EXPECT_TRUE(require_repository_root(repo.runner(), "reset").ok());

  auto plain = test::Project();
  EXPECT_EQ(error_of(handle_git_status(GitRunner(ProjectRoot::open(plain.root()).value(), "p"))),
            "not_git_repository: current project is not a Git repository");
}

// A repository of another user is one git refuses to use: status and summary say so in git's
// words, as the writes do, while a directory without any repository keeps its own answer.
TEST(GitStatus, ARepositoryGitRefusesForItsOwnerAnswersGitsReason) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.commit_all("one");
  repo.env().unset("SUDO_UID");  // git would take it for the user as root
  // Only root can give files away, so root makes the ownership really differ. Any other user has
  // git pretend that it does.
  if (::geteuid() == 0) {
    test::sh(repo.tmp(), "chown -R 65534:65534 '" + repo.root().string() + "'");
  } else {
    repo.env().set("GIT_TEST_ASSUME_DIFFERENT_OWNER", "1");  // git's own stand-in for another owner
  }
  auto git = repo.runner();
  // Only the start of the message is compared, as git goes on with a command line of its own. The
  // reason must reach the caller instead of being folded into "not a Git repository", which the
  // plain directory below still answers.
  const std::string reason = "conflict: fatal: detected dubious ownership in repository at '" + repo.root().string() +
                             "'\nTo add an exception for this directory, call:";
  EXPECT_TRUE(error_of(handle_git_status(git)).starts_with(reason)) << error_of(handle_git_status(git));
  EXPECT_TRUE(error_of(handle_git_summary(git)).starts_with(reason)) << error_of(handle_git_summary(git));
  EXPECT_TRUE(error_of(git_stage(git, {"a.txt"})).starts_with(reason)) << error_of(git_stage(git, {"a.txt"}));

  auto plain = test::Project();
  auto none = GitRunner(ProjectRoot::open(plain.root()).value(), "p");
  EXPECT_EQ(error_of(handle_git_status(none)), "not_git_repository: current project is not a Git repository");
  EXPECT_EQ(error_of(handle_git_summary(none)), "not_git_repository: current project is not a Git repository");
}

// A file system monitor hook that leaves a child holding git's standard error: once git has
// exited, every read is answered from what git wrote, within the request's deadline, as often as
// it is asked, and as without the hook.
TEST(GitStatus, AMonitorHooksChildHoldingThePipeIsNotWaitedFor) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.commit_all("one");
  repo.file("a.txt", "b\n");
  repo.file("new.txt", "n\n");
  auto git = repo.runner();
  // Taken before the hook is configured, as the answers that the reads with the hook must equal.
  auto want_status = handle_git_status(git);
  auto want_summary = handle_git_summary(git);
  ASSERT_TRUE(want_status.ok() && want_summary.ok()) << error_of(want_status) << error_of(want_summary);

  test::LeftChildren children(repo.tmp() / "children");
  const fs::path monitor = repo.tmp() / "monitor";
  // The background `sleep` gives up standard output, so git sees the end of the hook's answer, but
  // it keeps the inherited standard error open. The exit status 1 tells git that the monitor has
  // no answer, and git then checks the files itself.
  qv::testing::write_file(monitor, "#!/bin/sh\nsleep 60 > /dev/null &\n" + children.record() + "\nexit 1\n");
  fs::permissions(monitor, fs::perms::owner_all);
  repo.git("config core.fsmonitor '" + monitor.string() + "'");

  using Wall = std::chrono::system_clock;
  const WallClock wall = [] { return Wall::now(); };
  // The reads must end before their deadline. On a loaded machine they may not, even without the
  // child; such a try goes again with more.
  bool answered = false;
  std::string last;
  // Even the longest allowance is below the child's 60 s, so a read that waited for the pipe to
  // close could not pass on any try.
  for (auto allowance : {1500ms, 6000ms, 24000ms}) {
    // The deadline is an absolute Unix time in milliseconds. One deadline spans all three reads of
    // a try, and each try sets up a new one.
    ScopedRequestDeadline deadline(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             (Wall::now() + allowance).time_since_epoch())
                                                             .count()),
                                   wall);
    auto status = handle_git_status(git);
    auto summary = handle_git_summary(git);
    auto again = handle_git_status(git);
    last = error_of(status) + " " + error_of(summary) + " " + error_of(again);
    // Only a timeout earns another try. Any other error falls through to the comparison with
    // "<ok>" and fails the test there.
    if (last.find("timeout: ") != std::string::npos) continue;
    answered = true;
    EXPECT_EQ(last, "<ok> <ok> <ok>");
    if (status.ok() && summary.ok() && again.ok()) {
      EXPECT_EQ(*status, *want_status);
      EXPECT_EQ(*summary, *want_summary);
      EXPECT_EQ(*again, *want_status);
    }
    break;
  }
  EXPECT_TRUE(answered) << "no read ended before its deadline, even with 24 s: " << last;
  // One hook run for each of the three reads at the least. Without this check the test would also
  // pass if git never called the hook.
  EXPECT_GE(children.pids().size(), 3u) << "the monitor hook did not run";
}

// The top-level directory is taken as git prints it: a name that ends in a blank or a newline is
// the repository's own, not padding; only git's final newline ends the path.
TEST(GitStatus, TopLevelNamesEndingInBlanksOrNewlinesAreTheRepositorysOwn) {
  // For "repo \n\n" git prints the name and one more newline: exactly one newline may be removed,
  // and the two that remain belong to the name.
  for (const std::string name : {"repo", "repo ", "repo\n", "repo \n\n"}) {
    GitRepo repo(name);
    repo.file("a.txt", "a\n");
    repo.commit_all("one");
    repo.file("a.txt", "changed\n");
    repo.file("sub/b.txt", "b\n");
    auto status = handle_git_status(repo.runner());
    ASSERT_TRUE(status.ok()) << "[" << name << "] " << error_of(status);
    EXPECT_EQ(status->changes, (std::vector<GitChange>{{"a.txt", std::nullopt, "modified", false},
                                                       {"sub/b.txt", std::nullopt, "untracked", false}}))
        << "[" << name << "]";
    // A path trimmed too far would no longer equal the project's directory, and the top level
    // would be taken for a subdirectory.
    EXPECT_TRUE(require_repository_root(repo.runner(), "reset").ok()) << "[" << name << "]";
    auto sub = handle_git_status(repo.runner(repo.root() / "sub"));
    ASSERT_TRUE(sub.ok()) << "[" << name << "] " << error_of(sub);
    EXPECT_EQ(sub->changes, (std::vector<GitChange>{{"b.txt", std::nullopt, "untracked", false}}))
        << "[" << name << "]";
  }
}

// Git does not pair a rename across the project's pathspec, so a fake git says what a real one
// could: the previous path outside the project, or missing.
TEST(GitStatus, RenamedEntriesNeedAPreviousPathInsideTheProject) {
  test::FakeBin bin;
  std::filesystem::create_directories(bin.tmp() / "top/sub");
  // The project root and the path the fake git prints have to agree, so links in the temporary
  // directory's own path are resolved first.
  const auto top = std::filesystem::canonical(bin.tmp() / "top");
  // Each call replaces the script with one that gives another status answer. The shell takes the
  // first matching pattern, so the two specific `rev-parse` queries must stand before the general
  // one. `status_bytes` passes through printf, which turns `\0` into the NUL that ends each path.
  auto fake = [&](const std::string& status_bytes) {
    bin.script("git",
               "case \"$1 $2\" in\n"
               "  'rev-parse --show-toplevel') echo '" +
                   top.string() +
                   "' ;;\n"
                   "  'rev-parse --show-prefix') echo sub/ ;;\n"
                   "  'rev-parse '*) echo .git ;;\n"
                   "  'branch '*) echo main ;;\n"
                   "  'status '*) printf '" +
                   status_bytes +
                   "' ;;\n"
                   "esac");
  };
  GitRunner sub(ProjectRoot::open((top / "sub").string()).value(), "p");
  // In NUL-separated status output the new path comes first and the previous one follows as a
  // record of its own. Here `top.txt` lies outside `sub/`, which fails the whole status rather
  // than dropping the entry.
  fake("R  sub/moved.txt\\0top.txt\\0");
  EXPECT_EQ(error_of(handle_git_status(sub)), "path_outside_project: path is outside the current project");
  // The `R` is in the second column, so the rename is unstaged. The untracked record after it
  // shows that the previous path was consumed as part of the rename and not read as an entry.
  fake(" R sub/a\\0sub/b\\0?? sub/c\\0");
  auto ok = handle_git_status(sub);
  ASSERT_TRUE(ok.ok()) << error_of(ok);
  EXPECT_EQ(ok->changes,
            (std::vector<GitChange>{{"a", "b", "renamed", false}, {"c", std::nullopt, "untracked", false}}));
  // The output ends after the new path, so the rename has no previous path to read.
  fake("R  sub/x\\0");
  EXPECT_EQ(error_of(handle_git_status(sub)), "invalid_request: missing original path for renamed git entry");
}

TEST(GitDiff, PagesAreWholeCharactersAndCoverTheOutput) {
  GitRepo repo;
  repo.file("big.txt", "start\n");
  repo.commit_all("one");
  // About 1.9 MB of diff: two-byte characters after a one-byte prefix, so page ends fall inside them.
  std::string content;
  while (content.size() < 1900000) content += "x" + std::string(40, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\n";
  repo.file("big.txt", content);
  // The reference text, taken from git directly with external diffs and colour switched off. Every
  // page must be a slice of it.
  const std::string full = test::sh(repo.root(), "git diff --no-ext-diff --no-color -- .");
  // More than two full pages, so that the text is cut in several places, and within the output
  // limit, so that all of it can be served.
  ASSERT_GT(full.size(), 2u * kGitDiffPageLimit);
  ASSERT_LE(full.size(), kGitOutputLimit);

  std::string joined;
  std::optional<std::string> cursor;
  size_t pages = 0;
  size_t expected_start = 0;
  do {
    // Asks for far more than a page may hold; the expected ends below show that the size is capped
    // at `kGitDiffPageLimit`.
    auto page = handle_git_diff(repo.runner(), proto::diff_target::WorkingTree{}, cursor, 4000000);
    ASSERT_TRUE(page.ok()) << error_of(page);
    ++pages;
    // The expected end of a page: the cap, moved back while the byte there is a UTF-8 continuation
    // byte (binary 10xxxxxx). If the cap falls between C3 and A9, the page ends one byte earlier
    // and the next one starts with the C3.
    size_t end = std::min(expected_start + kGitDiffPageLimit, full.size());
    while (end < full.size() && (static_cast<unsigned char>(full[end]) & 0xC0) == 0x80) --end;
    EXPECT_EQ(text_of(*page), full.substr(expected_start, end - expected_start)) << "page " << pages;
    EXPECT_EQ(page->truncated, end < full.size());
    // The cursor is the byte offset of the next page in decimal, and it is absent once the end is
    // reached.
    EXPECT_EQ(page->next_cursor, end < full.size() ? std::optional(std::to_string(end)) : std::nullopt);
    joined += text_of(*page);
    cursor = page->next_cursor;
    expected_start = end;
  } while (cursor && pages < 10);
  EXPECT_EQ(pages, 3u);
  EXPECT_EQ(joined, full);

  struct Case {
    std::optional<std::string> cursor;
    uint32_t max;
    std::string want;
    std::optional<std::string> next;
  };
  const std::string head = full.substr(0, 10);
  // A size of 0 is raised to 1. "+3" counts as 3, so 4 bytes lead to the cursor "7". Text that is
  // no number, is negative or exceeds 64 bits starts from the beginning. 18446744073709551615 is
  // the largest 64-bit value and is accepted as past the end; adding the size of 10 to it must not
  // wrap round to 9.
  const Case cases[] = {
      {std::nullopt, 0, full.substr(0, 1), "1"},
      {"+3", 4, full.substr(3, 4), "7"},
      {"abc", 10, head, "10"},
      {"", 10, head, "10"},
      {"-5", 10, head, "10"},
      {"99999999999999999999", 10, head, "10"},
      {std::to_string(full.size()), 10, "", std::nullopt},
      {"18446744073709551615", 10, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = handle_git_diff(repo.runner(), proto::diff_target::WorkingTree{}, c.cursor, c.max);
    ASSERT_TRUE(page.ok()) << error_of(page);
    EXPECT_EQ(text_of(*page), c.want) << c.cursor.value_or("<none>");
    EXPECT_EQ(page->next_cursor, c.next) << c.cursor.value_or("<none>");
  }
}

TEST(GitDiff, OutputThatIsNotUtf8StillPagesForward) {
  GitRepo repo;
  // Latin-1 letters, each a single byte that is not valid UTF-8 where it stands, so page ends can
  // fall right before or after a broken byte.
  repo.file("latin1.txt", "caf\xE9 cr\xE8me br\xFBl\xE9\n");
  repo.commit_all("one");
  repo.file("latin1.txt", "na\xEFve \xE0 la carte\n");
  const std::string full = test::sh(repo.root(), "git diff --no-ext-diff --no-color -- .");
  for (uint32_t max : {1u, 2u, 5u, 64u}) {
    std::string joined;
    std::optional<std::string> cursor;
    size_t last = 0;
    // The guard only stops a cursor that never reaches the end; the loop normally leaves when no
    // cursor comes back.
    for (int guard = 0; guard < 10000; ++guard) {
      auto page = handle_git_diff(repo.runner(), proto::diff_target::WorkingTree{}, cursor, max);
      ASSERT_TRUE(page.ok()) << error_of(page);
      EXPECT_TRUE(is_valid_utf8(text_of(*page)));
      EXPECT_FALSE(page->bytes.empty()) << "an empty page before the end would repeat forever";
      // A broken byte becomes U+FFFD, which takes 3 bytes in UTF-8. A page of size 1 may therefore
      // hold 3, as it could not move forward otherwise.
      EXPECT_LE(page->bytes.size(), std::max<size_t>(max, 3));
      joined += text_of(*page);
      if (!page->next_cursor) break;
      size_t next = std::stoul(*page->next_cursor);
      // The offset must grow with every page, or a client following the cursors would never
      // finish.
      ASSERT_GT(next, last);
      last = next;
      cursor = page->next_cursor;
    }
    // Pages repaired one by one must add up to the text repaired as a whole; a character cut in
    // two by a page end would add replacement characters here.
    EXPECT_EQ(joined, to_utf8_lossy(full)) << "page size " << max;
  }
}

TEST(GitDiff, TargetsPathsAndCommitIds) {
  GitRepo repo;
  repo.file("foo1.txt", "1\n");
  // Read as a glob, `foo[1].txt` matches `foo1.txt` and not the file of that name, so the two
  // files show which reading was used.
  repo.file("foo[1].txt", "b\n");
  repo.file("sub/x", "x\n");
  repo.file("x", "top x\n");
  repo.commit_all("one");
  const std::string first = repo.head();
  repo.file("foo1.txt", "1 changed\n");
  repo.file("foo[1].txt", "b changed\n");
  repo.file("sub/x", "x changed\n");
  repo.file("x", "top x changed\n");
  repo.git("add foo1.txt");

  // Gives either the diff or the error text, so that both kinds of outcome can be compared as
  // strings.
  auto diff_of = [&](const GitRunner& runner, const proto::GitDiffTarget& target) {
    auto page = handle_git_diff(runner, target, std::nullopt, 100000);
    return page ? text_of(*page) : error_of(page);
  };
  auto bracket = diff_of(repo.runner(), proto::diff_target::Path{"foo[1].txt", false});
  EXPECT_NE(bracket.find("+b changed"), std::string::npos);
  EXPECT_EQ(bracket.find("foo1.txt"), std::string::npos) << "a glob character must not widen the path";
  // Only `foo1.txt` was staged, so the staged side of this path is an empty diff and not an error.
  EXPECT_EQ(diff_of(repo.runner(), proto::diff_target::Path{"foo[1].txt", true}), "");
  EXPECT_NE(diff_of(repo.runner(), proto::diff_target::Staged{}).find("+1 changed"), std::string::npos);
  EXPECT_EQ(diff_of(repo.runner(), proto::diff_target::Path{"../x", false}),
            "path_outside_project: path is outside the current project");
  // Pathspec magic is a file name: from a sub-directory project ":(top)x" reaches nothing.
  EXPECT_EQ(diff_of(repo.runner(repo.root() / "sub"), proto::diff_target::Path{":(top)x", false}), "");

  repo.commit_all("two");
  auto commit = diff_of(repo.runner(), proto::diff_target::Commit{repo.head()});
  EXPECT_NE(commit.find("+top x changed"), std::string::npos);
  auto root = diff_of(repo.runner(), proto::diff_target::Commit{first});
  EXPECT_NE(root.find("new file mode"), std::string::npos) << "a root commit against nothing";
  EXPECT_EQ(root.find("changed"), std::string::npos) << "not against the working tree";
  // Too short, too long, not hexadecimal, and starting like an option: each is refused as an id
  // and none is answered with git's own error.
  for (const std::string& bad : std::vector<std::string>{"abc", std::string(65, 'a'), "xyz1", "-abc"}) {
    EXPECT_EQ(diff_of(repo.runner(), proto::diff_target::Commit{bad}), "invalid_request: invalid commit id") << bad;
  }
  EXPECT_EQ(diff_of(repo.runner(), proto::diff_target::WorkingTree{}), "");
}

// A diff against the working tree leaves a stale index alone too: git diff would otherwise
// refresh it under .git/index.lock, which the user's own git may need at that moment. Files whose
// content still matches the index stay out of the patch all the same.
TEST(GitDiff, WorkingTreeDiffsLeaveAStaleIndexAlone) {
  GitRepo repo;
  make_index_stale(repo);
  const fs::path index = repo.root() / ".git/index";
  const std::string before = qv::testing::read_file(index);

  // The whole tree, the file with only stale stat data, and the file that really changed. `a.txt`
  // must be missing from all three, even when it is the path asked for.
  for (const proto::GitDiffTarget& target : {proto::GitDiffTarget{proto::diff_target::WorkingTree{}},
                                             proto::GitDiffTarget{proto::diff_target::Path{"a.txt", false}},
                                             proto::GitDiffTarget{proto::diff_target::Path{"b.txt", false}}}) {
    auto page = handle_git_diff(repo.runner(), target, std::nullopt, 100000);
    ASSERT_TRUE(page.ok()) << error_of(page);
    const std::string text = text_of(*page);
    EXPECT_EQ(text.find("a.txt"), std::string::npos) << text;
    EXPECT_TRUE(qv::testing::read_file(index) == before) << "a diff rewrote .git/index";
  }
  // The loop checks only what is absent, which an empty diff would satisfy too; this shows that
  // the real change is still reported.
  auto all = handle_git_diff(repo.runner(), proto::diff_target::WorkingTree{}, std::nullopt, 100000);
  ASSERT_TRUE(all.ok()) << error_of(all);
  EXPECT_NE(text_of(*all).find("+changed"), std::string::npos) << text_of(*all);
}

TEST(GitHistory, PagesFiltersReferencesAndRecords) {
  GitRepo repo;
  repo.file("a.txt", "1\n");
  repo.commit_all("root commit");
  const std::string root = repo.head();
  repo.git("checkout -q -b side && echo s > s.txt && git add s.txt && git commit -qm 'side work'");
  repo.git("checkout -q main && echo 2 > a.txt && git commit -qam 'second'");
  // Gives four commits in all: root, side work, second and a merge with two parents. The pages
  // below are counted from these.
  repo.git("merge -q --no-edit side -m 'merge side' && git tag v1");

  auto page = handle_git_history(repo.runner(), "", "", "", std::nullopt, 2);
  ASSERT_TRUE(page.ok()) << error_of(page);
  ASSERT_EQ(page->items.size(), 2u);
  const auto& merge = page->items[0];
  EXPECT_EQ(merge.oid, repo.head());
  EXPECT_EQ(merge.short_oid, GitRepo::trim(repo.git("log -1 --format=%h")));
  EXPECT_EQ(merge.subject, "merge side");
  EXPECT_EQ(merge.author, "Ada");
  EXPECT_EQ(merge.authored_at_unix_ms, 1700000000000u);
  EXPECT_EQ(merge.decorations, (std::vector<std::string>{"HEAD -> main", "tag: v1"}));
  EXPECT_EQ(merge.parent_oids.size(), 2u);
  // The cursor is the number of commits to skip. Two of the four were returned, so the next page
  // starts at 2.
  EXPECT_EQ(page->next_cursor, "2");

  auto rest = handle_git_history(repo.runner(), "", "", "", "+2", 20);
  ASSERT_TRUE(rest.ok()) << error_of(rest);
  ASSERT_EQ(rest->items.size(), 2u);
  EXPECT_EQ(rest->items.back().oid, root);
  EXPECT_TRUE(rest->items.back().parent_oids.empty());
  EXPECT_EQ(rest->next_cursor, std::nullopt) << "exactly the page left: no cursor";

  auto one = handle_git_history(repo.runner(), "", "", "", std::nullopt, 0);
  // A page size of 0 is raised to 1, as it is for diffs.
  EXPECT_EQ(one->items.size(), 1u);
  // Query, author and reference are trimmed before use. "merge side" would match the query as
  // well, but it is reachable only from `main`, so limiting the walk to `side` leaves a single
  // commit.
  auto grep = handle_git_history(repo.runner(), "  side ", " Ada ", " side ", std::nullopt, 20);
  ASSERT_TRUE(grep.ok()) << error_of(grep);
  ASSERT_EQ(grep->items.size(), 1u);
  EXPECT_EQ(grep->items[0].subject, "side work");

  const char* cursor_error = "invalid_request: invalid history cursor";
  // Unlike a diff cursor, which falls back to the start, a history cursor that is empty or
  // negative is an error.
  EXPECT_EQ(error_of(handle_git_history(repo.runner(), "", "", "", "", 5)), cursor_error);
  EXPECT_EQ(error_of(handle_git_history(repo.runner(), "", "", "", "-1", 5)), cursor_error);
  const char* reference_error = "invalid_request: invalid history reference";
  // The blank is trimmed before the check for a leading dash, so it cannot carry an option through
  // to git.
  EXPECT_EQ(error_of(handle_git_history(repo.runner(), "", "", " -all", std::nullopt, 5)), reference_error);
  // This resolves to an object, but to a tree; a reference has to lead to a commit.
  EXPECT_EQ(error_of(handle_git_history(repo.runner(), "", "", "HEAD^{tree}", std::nullopt, 5)), reference_error);
  EXPECT_EQ(error_of(handle_git_history(repo.runner(), "", "", "no-such", std::nullopt, 5)), reference_error);
}

TEST(GitHistory, RecordParsing) {
  // Fields are separated by the byte 1F; the line break in front and the eighth field are ignored.
  // The time is in seconds: 18446744073709552 times 1000 exceeds the largest 64-bit value,
  // 18446744073709551615. The literals are split because in "\x1fab" the letters would be read as
  // part of the escape.
  auto item = parse_history_record(
      "\r\nabc\x1f"
      "ab\x1f"
      "s: x\x1f"
      "A\x1f"
      "+18446744073709552\x1f"
      " a , ,b \x1f"
      "p1  p2\x1f"
      "extra\n");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->oid, "abc");
  EXPECT_EQ(item->subject, "s: x");
  EXPECT_EQ(item->authored_at_unix_ms, UINT64_MAX) << "the product saturates";
  // Decorations are split at commas, trimmed, and dropped when empty. Parents are split at blanks,
  // and the double blank adds no empty entry.
  EXPECT_EQ(item->decorations, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(item->parent_oids, (std::vector<std::string>{"p1", "p2"}));
  // Six fields, so the parents are missing. An empty seventh field would do, as a root commit has
  // one.
  EXPECT_FALSE(
      parse_history_record("a\x1f"
                           "b\x1f"
                           "c\x1f"
                           "d\x1f"
                           "1\x1f"
                           "e"));
  // All seven fields are there and the last two are empty, which is allowed; the time "x" is what
  // makes the record unusable.
  EXPECT_FALSE(
      parse_history_record("a\x1f"
                           "b\x1f"
                           "c\x1f"
                           "d\x1f"
                           "x\x1f"
                           "\x1f"));
  EXPECT_FALSE(parse_history_record(""));

  // The line is split at its first tab only, so the rest, tabs included, is one path. The status
  // is put in lower case and keeps its number.
  EXPECT_EQ(parse_name_status_line("R100\told\tnew"), (GitChange{"old\tnew", std::nullopt, "r100", false}));
  EXPECT_FALSE(parse_name_status_line("M no tab"));
  // The NUL-separated form. Renames take two paths and join them with a tab, as the line form
  // does. An entry whose last path lacks its closing NUL, or a rename with one path, is dropped
  // while the entries before it are kept. The `sv` literals are needed because a plain C string
  // would end at the first NUL.
  const struct {
    std::string_view output;
    std::vector<GitChange> changes;
  } name_status[] = {
      {"", {}},
      {"M\0a b\0D\0\xc3\xa9\0"sv, {{"a b", std::nullopt, "m", false}, {"\xc3\xa9", std::nullopt, "d", false}}},
      {"R100\0old\0new\0A\0x\0"sv, {{"old\tnew", std::nullopt, "r100", false}, {"x", std::nullopt, "a", false}}},
      {"M\0a\0M\0unfinished"sv, {{"a", std::nullopt, "m", false}}},
      {"R100\0old\0"sv, {}},
  };
  for (const auto& c : name_status) EXPECT_EQ(parse_name_status_z(c.output), c.changes) << c.output.size();
  EXPECT_EQ(parse_ref_line("refs/heads/main\tmain\tabc\tjunk", "main"),
            (proto::GitRef{"refs/heads/main", "main", "local", true, "abc"}));
  // The short name equals the current branch, yet the entry is not marked: only a local branch can
  // be the current one.
  EXPECT_EQ(parse_ref_line("refs/remotes/o/main\to/main\tabc", "o/main"),
            (proto::GitRef{"refs/remotes/o/main", "o/main", "remote", false, "abc"}));
  EXPECT_EQ(parse_ref_line("refs/tags/v1\tv1\tabc", ""), (proto::GitRef{"refs/tags/v1", "v1", "tag", false, "abc"}));
  // The prefix must match with its slash, so `refs/headsx/` is not local; what is neither a head
  // nor a tag counts as remote.
  EXPECT_EQ(parse_ref_line("refs/headsx/y\ty\tabc", "y")->kind, "remote");
  EXPECT_FALSE(parse_ref_line("refs/heads/main\tmain", "main"));
}

TEST(GitCommitDetail, HeaderBodyPathsAndDiff) {
  GitRepo repo;
  repo.file("sub/a.txt", "a\n");
  repo.file("top.txt", "t\n");
  repo.commit_all("one");
  repo.file("sub/a.txt", "a2\n");
  // Each `-m` becomes a paragraph of its own, so the message has a subject and a body with a blank
  // line between them.
  repo.git("rm -q top.txt && git add -A && git commit -q -m 'Change things' -m 'Longer body.'");
  auto detail = handle_git_commit_detail(repo.runner(), repo.head(), std::nullopt, 100000);
  ASSERT_TRUE(detail.ok()) << error_of(detail);
  EXPECT_EQ(detail->item.subject, "Change things");
  // The body is the whole message with the subject repeated in it, not just the text after the
  // subject.
  EXPECT_EQ(detail->body, "Change things\n\nLonger body.\n");
  EXPECT_EQ(detail->changed_paths,
            (std::vector<GitChange>{{"sub/a.txt", std::nullopt, "m", false}, {"top.txt", std::nullopt, "d", false}}));
  EXPECT_NE(text_of(detail->diff).find("+a2"), std::string::npos);

  // From the sub-directory project, a commit that touched only the top level.
  repo.file("top2.txt", "t\n");
  repo.commit_all("top only");
  // A commit with nothing inside the project is still a valid answer, with no paths and an empty
  // diff.
  auto outside = handle_git_commit_detail(repo.runner(repo.root() / "sub"), repo.head(), std::nullopt, 100);
  ASSERT_TRUE(outside.ok()) << error_of(outside);
  EXPECT_TRUE(outside->changed_paths.empty());
  EXPECT_TRUE(outside->diff.bytes.empty());

  // Names git would quote in its line form come through as they are.
  repo.file("sub/\xc3\xa9t\xc3\xa9.txt", "e\n");
  repo.file("sub/tab\there.txt", "t\n");
  repo.commit_all("odd names");
  auto odd = handle_git_commit_detail(repo.runner(), repo.head(), std::nullopt, 100);
  ASSERT_TRUE(odd.ok()) << error_of(odd);
  // In git's byte order a `t` (74) comes before C3, so the name with the tab is first.
  EXPECT_EQ(odd->changed_paths, (std::vector<GitChange>{{"sub/tab\there.txt", std::nullopt, "a", false},
                                                        {"sub/\xc3\xa9t\xc3\xa9.txt", std::nullopt, "a", false}}));

  EXPECT_EQ(error_of(handle_git_commit_detail(repo.runner(), "zzzz", std::nullopt, 10)),
            "invalid_request: invalid commit id");
  // Seven zeros have the form of an id and so pass the check; git then finds no such commit. Only
  // the ten characters "conflict: " are compared, since the rest is git's wording.
  EXPECT_EQ(error_of(handle_git_commit_detail(repo.runner(), "0000000", std::nullopt, 10)).substr(0, 10), "conflict: ");
}

TEST(GitRefs, BranchesRemotesAndTagsInGitsOrder) {
  GitRepo repo;
  repo.file("a.txt", "1\n");
  repo.commit_all("one");
  // `v1` is a plain tag and `v2` an annotated one, which is a separate object pointing at the
  // commit. Both must be listed as tags.
  repo.git("branch feature && git tag v1 && git tag -a v2 -m annotated");
  test::sh(repo.tmp(), "git clone -q --bare repo origin.git");
  repo.git("remote add origin ../origin.git && git fetch -q origin");
  auto refs = handle_git_list_refs(repo.runner());
  ASSERT_TRUE(refs.ok()) << error_of(refs);
  std::vector<std::string> seen;
  for (const auto& r : *refs) seen.push_back(r.kind + " " + r.short_name + (r.current ? " *" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"local feature", "local main *", "remote origin/feature",
                                            "remote origin/main", "tag v1", "tag v2"}));
  repo.git("checkout -q --detach");
  refs = handle_git_list_refs(repo.runner());
  ASSERT_TRUE(refs.ok());
  // With HEAD detached there is no current branch, so no entry may be marked, not even `main`,
  // which points at the same commit.
  for (const auto& r : *refs) EXPECT_FALSE(r.current) << r.name;
}

// Names, subjects and bodies are whatever bytes a repository's authors wrote. Every answer carries
// them repaired to UTF-8, so it still reaches the app (the app's decoder refuses a text that is
// not UTF-8, and with it the whole answer).
TEST(GitAnswers, TextThatIsNotUtf8IsRepairedAndStillReachesTheApp) {
  GitRepo repo;
  repo.file("a.txt", "a\n");
  repo.git("add a.txt");
  // `git commit` would take the bytes for Latin-1 and convert them; a repository can still carry
  // any bytes, written as the object itself.
  qv::testing::write_file(repo.tmp() / "commit", "tree " + GitRepo::trim(repo.git("write-tree")) +
                                                     "\nauthor Jos\xe9 <j@example.com> 1700000000 +0000"
                                                     "\ncommitter Ada <ada@example.com> 1700000000 +0000"
                                                     "\n\nCaf\xe9 au lait\n\nBody \xff\n");
  // `hash-object -w` stores the bytes without converting them. `main` has no commit yet, so moving
  // HEAD creates it, which is why `main` appears among the decorations later.
  repo.git("update-ref HEAD \"$(git hash-object -t commit -w ../commit)\"");
  // printf's octal 351 and 377 are the bytes E9 and FF, neither of which is valid UTF-8 in these
  // names.
  repo.git("checkout -q -b \"$(printf 'caf\\351')\" && git tag \"$(printf 'v\\377')\"");

  // Sends an answer through the encoder and back through the decoder. Comparing the two messages
  // also catches text that arrives but was altered on the way.
  auto reaches_app = [](proto::WorkspaceResponse response) {
    const proto::PlainMsg msg = proto::WorkspaceResponseEnvelope{"r", "p", proto::WorkspaceResult(std::move(response))};
    auto bytes = proto::encode_plain_msg(msg);
    if (!bytes) return false;
    auto back = proto::decode_plain_msg(*bytes);
    return back.ok() && *back == msg;
  };

  auto history = handle_git_history(repo.runner(), "", "", "", std::nullopt, 5);
  ASSERT_TRUE(history.ok()) << error_of(history);
  ASSERT_EQ(history->items.size(), 1u);
  EXPECT_EQ(history->items[0].subject, "Caf\uFFFD au lait");
  EXPECT_EQ(history->items[0].author, "Jos\uFFFD");
  EXPECT_EQ(history->items[0].decorations, (std::vector<std::string>{"HEAD -> caf\uFFFD", "tag: v\uFFFD", "main"}));
  // The response type is chosen by its position in the variant, here and for the other answers
  // below, so these numbers must follow any reordering of its alternatives.
  EXPECT_TRUE(reaches_app(proto::WorkspaceResponse(std::in_place_index<7>, *history)));

  auto detail = handle_git_commit_detail(repo.runner(), repo.head(), std::nullopt, 1000);
  ASSERT_TRUE(detail.ok()) << error_of(detail);
  EXPECT_EQ(detail->body, "Caf\uFFFD au lait\n\nBody \uFFFD\n");
  EXPECT_TRUE(reaches_app(proto::WorkspaceResponse(std::in_place_index<8>, *detail)));

  auto status = handle_git_status(repo.runner());
  ASSERT_TRUE(status.ok()) << error_of(status);
  EXPECT_EQ(status->branch, "caf\uFFFD");
  EXPECT_TRUE(reaches_app(proto::WorkspaceResponse(std::in_place_index<5>, *status)));

  auto refs = handle_git_list_refs(repo.runner());
  ASSERT_TRUE(refs.ok()) << error_of(refs);
  std::vector<std::string> seen;
  for (const auto& r : *refs) seen.push_back(r.kind + " " + r.short_name + (r.current ? " *" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"local caf\uFFFD *", "local main", "tag v\uFFFD"}));
  EXPECT_TRUE(reaches_app(proto::WorkspaceResponse(std::in_place_index<9>, *refs)));
}

}  // namespace git_read_test
}  // namespace qv::workspace
