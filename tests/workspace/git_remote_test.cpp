// Fetch, pull and push: the summary lines from two states (tables), and the whole operation on
// real repositories with a bare origin and a second clone that pushes, through the service so
// that its events and ids are seen as the app sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "platform/proc.hpp"
#include "workspace/git_remote.hpp"
#include "workspace/git_test_util.hpp"
#include "workspace/git_write.hpp"
#include "workspace/service.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace git_remote_test {

namespace fs = std::filesystem;
using proto::GitProgressEvent;
using proto::GitRemoteKind;
using test::error_of;
using test::GitRepo;
using Lines = std::vector<std::string>;

// The first seven characters of each id differ from the rest, so the short ids expected below,
// such as aaaaaaa, show exactly where a line cuts them.
const std::string A = "aaaaaaa1111111111111111111111111111111111";
const std::string B = "bbbbbbb2222222222222222222222222222222222";
const std::string C = "ccccccc3333333333333333333333333333333333";

// Only the remote refs vary between cases. Branch, upstream and remote are fixed, so a summary
// built from this state is labelled origin/main.
RemoteState state(std::map<std::string, std::string> refs) {
  RemoteState s;
  s.branch = "main";
  s.upstream = "origin/main";
  s.remote = "origin";
  s.remote_refs = std::move(refs);
  return s;
}

// The label is built up in three steps: the remote alone, then remote/branch once a branch is
// known, then the upstream, which wins over both even when it names another remote and branch.
TEST(GitRemoteLines, Labels) {
  RemoteState s;
  s.remote = "origin";
  EXPECT_EQ(remote_label(s), "origin");
  s.branch = "main";
  EXPECT_EQ(remote_label(s), "origin/main");
  s.upstream = "fork/trunk";
  EXPECT_EQ(remote_label(s), "fork/trunk");
}

// The push line needs only the state captured before the push: the count comes from `ahead`, and
// the range runs from `upstream_head` to `head`. Without an upstream head the range is left out
// and the count stays.
TEST(GitRemoteLines, PushCountsFromTheStateBefore) {
  RemoteState before = state({});
  // The escapes are UTF-8 for a middle dot (C2 B7) and a right arrow (E2 86 92). A hex escape
  // takes in every hex digit that follows, so the space after each one also keeps letters such as
  // the b of bbbbbbb out of it.
  EXPECT_EQ(push_summary_line(before), "[Push] origin/main \xC2\xB7 OK \xC2\xB7 nothing to push");
  before.ahead = 1;
  before.head = B;
  before.upstream_head = A;
  EXPECT_EQ(push_summary_line(before),
            "[Push] origin/main \xC2\xB7 1 commit \xC2\xB7 aaaaaaa \xE2\x86\x92 bbbbbbb \xC2\xB7 OK");
  before.ahead = 4;
  before.upstream_head.reset();
  EXPECT_EQ(push_summary_line(before), "[Push] origin/main \xC2\xB7 4 commits \xC2\xB7 OK");
}

// The count covers refs that are new or have moved; a pruned ref counts as no change. The details
// hold at most three parts, moved refs first in name order, then the number of new ones. Three
// moves and one new ref therefore give "4 remote refs" and three moves, with the new one not
// mentioned.
TEST(GitRemoteLines, FetchCountsTheRefsItBrought) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before, after;
    std::string want;
  };
  const std::string ok = "[Fetch] OK \xC2\xB7 ";
  const Case cases[] = {
      {"unchanged", {{"origin/main", A}}, {{"origin/main", A}}, ok + "remote refs unchanged"},
      {"pruned only", {{"origin/main", A}, {"origin/old", B}}, {{"origin/main", A}}, ok + "remote refs unchanged"},
      {"one new", {}, {{"origin/main", A}}, ok + "1 remote ref \xC2\xB7 1 new remote ref"},
      {"one update, two new",
       {{"origin/main", A}},
       {{"origin/a", B}, {"origin/b", C}, {"origin/main", B}},
       ok + "3 remote refs \xC2\xB7 origin/main aaaaaaa \xE2\x86\x92 bbbbbbb; 2 new remote refs"},
      {"four updates, one new",
       {{"o/a", A}, {"o/b", A}, {"o/c", A}, {"o/d", A}},
       {{"o/a", B}, {"o/b", B}, {"o/c", B}, {"o/d", B}, {"o/e", C}},
       ok + "5 remote refs \xC2\xB7 o/a aaaaaaa \xE2\x86\x92 bbbbbbb; o/b aaaaaaa \xE2\x86\x92 bbbbbbb; "
            "o/c aaaaaaa \xE2\x86\x92 bbbbbbb"},
      {"three updates, one new",
       {{"o/a", A}, {"o/b", A}, {"o/c", A}},
       {{"o/a", B}, {"o/b", B}, {"o/c", B}, {"o/d", C}},
       ok + "4 remote refs \xC2\xB7 o/a aaaaaaa \xE2\x86\x92 bbbbbbb; o/b aaaaaaa \xE2\x86\x92 bbbbbbb; "
            "o/c aaaaaaa \xE2\x86\x92 bbbbbbb"},
  };
  for (const auto& c : cases) {
    // Whole vectors are compared, so a missing, extra or reordered line fails too; the case name
    // tells which row it was.
    EXPECT_EQ(fetch_summary_lines(state(c.before), state(c.after)), (Lines{"[Fetch] origin/main", c.want})) << c.name;
  }
}

// Singular and plural words both parse, and a part that git leaves out reads as zero. Text that is
// not a number, and 99999999999, which does not fit in 32 bits, are expected as zero as well.
TEST(GitRemoteLines, ShortStatWords) {
  struct Case {
    const char* text;
    ShortStat want;
  };
  const Case cases[] = {
      {" 3 files changed, 10 insertions(+), 2 deletions(-)\n", {3, 10, 2}},
      {" 1 file changed, 1 insertion(+)\n", {1, 1, 0}},
      {" 1 file changed, 4 deletions(-)\n", {1, 0, 4}},
      {"", {0, 0, 0}},
      {" x files changed, 99999999999 insertions(+)", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shortstat(c.text), c.want) << c.text;
}

// origin.git (bare), `repo` (the project, tracking origin/main) and `other` (a clone that pushes).
class Remotes {
 public:
  // The order matters: the bare origin must exist before the push, the push needs a commit, and
  // `-u` gives main the upstream that pull and the labels rely on. The clone comes after the push
  // so that it starts with main and its first commit.
  Remotes() {
    repo_.git("init -q --bare -b main ../origin.git");
    repo_.file("a.txt", "a\n");
    repo_.commit_all("one");
    repo_.git("remote add origin ../origin.git && git push -q -u origin main 2>/dev/null");
    repo_.git("clone -q origin.git other", repo_.tmp());
    auto config = workspace_config_for(repo_.root().string());
    EXPECT_TRUE(config.ok());
    service_ = new_workspace_service(*config, 1);
  }
  GitRepo& repo() { return repo_; }
  WorkspaceService& service() { return *service_; }
  // Brings the other clone up to date, commits `n` changes there and pushes them.
  void other_pushes(int n) {
    // The clone has to stand on the newest origin/main first, or its own push would be refused as
    // not a fast-forward.
    test::sh(other(), "git pull -q --ff-only origin main");
    for (int i = 0; i < n; ++i) {
      // `counter_` runs on across calls, so each commit appends one new line to b.txt, while the
      // number in the message restarts at 1 with each call.
      test::sh(other(), "echo " + std::to_string(counter_++) + " >> b.txt && git add b.txt && git commit -qm 'other " +
                            std::to_string(i + 1) + "'");
    }
    repo_.git("push -q origin HEAD:main 2>/dev/null", other());
  }
  fs::path other() const { return repo_.tmp() / "other"; }
  // The full id is cut to seven characters here because git's own short form can be longer when
  // seven are ambiguous, and the summary lines use seven. An empty `dir` means the project's
  // repository.
  std::string short_of(const std::string& rev, const fs::path& dir = {}) {
    return GitRepo::trim(repo_.git("rev-parse " + rev, dir)).substr(0, 7);
  }

  // Every request carries the id "r", which is what a Cancel has to name. The default deadline is
  // the largest 64-bit value, so in practice it never passes.
  proto::WorkspaceResult serve(proto::WorkspaceRequest op, uint64_t deadline_unix_ms = ~0ULL) {
    auto r = service_->serve_workspace_request(
        {"r", service_->config().project_id, deadline_unix_ms, std::nullopt, std::move(op)});
    return std::move(r.result);
  }
  // Draining empties the queue, so each call returns only what was sent since the last one; a test
  // that skips a call finds the older events in the next. An event of another kind makes
  // `std::get` throw.
  std::vector<GitProgressEvent> events() {
    std::vector<GitProgressEvent> out;
    for (auto& e : service_->drain_workspace_events()) out.push_back(std::get<GitProgressEvent>(e.event));
    return out;
  }

 private:
  GitRepo repo_;
  // Declared after `repo_`, so it is destroyed first, while the repository object still exists.
  std::shared_ptr<WorkspaceService> service_;
  int counter_ = 0;
};

std::string pid_text() { return std::to_string(platform::current_pid()); }

// Takes the digits after the last dash: "git-812-7" gives 7.
uint64_t number_of(const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); }

// Returns a reference into `r`, so a caller that keeps it must keep the result in a variable. On
// an error the message is recorded first, then `std::get` throws and ends the test.
const proto::GitMutationResult& mutation(const proto::WorkspaceResult& r) {
  if (auto* e = std::get_if<proto::WorkspaceError>(&r)) ADD_FAILURE() << e->message;
  return std::get<proto::GitMutationResult>(std::get<proto::WorkspaceResponse>(r));
}

// The events of one successful run: "summary" lines, then the "completed" last line.
std::vector<GitProgressEvent> summary_events(const std::string& id, const Lines& lines) {
  std::vector<GitProgressEvent> out;
  // Two lines give a "summary" without a percentage or outcome, then a "completed" with 100 and
  // success. A single line, as for a push, gives just the "completed".
  for (size_t i = 0; i < lines.size(); ++i) {
    bool last = i + 1 == lines.size();
    out.push_back({id, last ? "completed" : "summary", lines[i], last ? std::optional<uint8_t>(100) : std::nullopt,
                   last, last ? std::optional<bool>(true) : std::nullopt});
  }
  return out;
}

// A failed run also ends at 100 and as finished; only the last flag tells it from a success.
GitProgressEvent failed_event(const std::string& id, const std::string& message) {
  return {id, "completed", message, 100, true, false};
}

// One counter numbers everything, and each run here draws twice: first for its events, then for
// its result. If the first fetch answers with n, its events carry n-1, the second fetch uses n+1
// and n+2, and the pull n+3 and n+4.
TEST(GitRemote, FetchPullAndPushSummariseWhatChanged) {
  Remotes r;
  const std::string dot = " \xC2\xB7 ";
  const std::string arrow = " \xE2\x86\x92 ";

  auto fetched = r.serve(proto::req::GitRemote{GitRemoteKind::Fetch});
  const std::string& id = mutation(fetched).operation_id;
  ASSERT_TRUE(id.starts_with("git-" + pid_text() + "-")) << id;
  uint64_t n = number_of(id);
  const std::string event_id = "fetch-" + pid_text() + "-" + std::to_string(n - 1);
  EXPECT_EQ(r.events(),
            summary_events(event_id, {"[Fetch] origin/main", "[Fetch] OK" + dot + "remote refs unchanged"}));

  // Read before the fetch, which moves the tracking ref and with it the left side of the arrow.
  const std::string old_main = r.short_of("origin/main");
  r.other_pushes(1);
  // Two new branches on the commit just pushed: with the moved main that makes 3 remote refs, 2 of
  // them new.
  r.repo().git("push -q origin HEAD:refs/heads/side1 HEAD:refs/heads/side2 2>/dev/null", r.other());
  mutation(r.serve(proto::req::GitRemote{GitRemoteKind::Fetch}));
  EXPECT_EQ(r.events(), summary_events("fetch-" + pid_text() + "-" + std::to_string(n + 1),
                                       {"[Fetch] origin/main", "[Fetch] OK" + dot + "3 remote refs" + dot +
                                                                   "origin/main " + old_main + arrow +
                                                                   r.short_of("origin/main") + "; 2 new remote refs"}));

  // The earlier fetch brought one commit without merging it, so the pull brings 1 + 4 = 5. Each
  // added one line to b.txt, hence one file and +5/-0.
  r.other_pushes(4);
  auto pulled = r.serve(proto::req::GitRemote{GitRemoteKind::Pull});
  EXPECT_EQ(number_of(mutation(pulled).operation_id), n + 4);
  EXPECT_EQ(mutation(pulled).summary.behind, 0u);
  // The pull line names the three newest commits and counts the others: 5 - 3 gives "2 more".
  auto log = r.repo().git("log --format=%h%x09%s -n 3");
  auto pairs = split_tab_pairs(log);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(r.events(),
            summary_events("pull-" + pid_text() + "-" + std::to_string(n + 3),
                           {"[Pull] origin/main", "[Pull] OK" + dot + "5 commits" + dot + "1 file" + dot + "+5/-0",
                            "[Pull] " + pairs[0].first + " other 4; " + pairs[1].first + " other 3; " + pairs[2].first +
                                " other 2; 2 more"}));
  mutation(r.serve(proto::req::GitRemote{GitRemoteKind::Pull}));
  EXPECT_EQ(r.events()[1].message, "[Pull] OK" + dot + "already up to date");

  auto nothing = r.serve(proto::req::GitRemote{GitRemoteKind::Push});
  EXPECT_EQ(r.events(),
            summary_events("push-" + pid_text() + "-" + std::to_string(number_of(mutation(nothing).operation_id) - 1),
                           {"[Push] origin/main" + dot + "OK" + dot + "nothing to push"}));
  // After the pull HEAD equals origin/main, so this is the left side of the range; it has to be
  // read before the commit moves HEAD.
  const std::string upstream = r.short_of("HEAD");
  r.repo().file("c.txt", "c\n");
  r.repo().commit_all("mine");
  auto pushed = r.serve(proto::req::GitRemote{GitRemoteKind::Push});
  EXPECT_EQ(mutation(pushed).summary.ahead, 0u);
  EXPECT_EQ(r.events()[0].message,
            "[Push] origin/main" + dot + "1 commit" + dot + upstream + arrow + r.short_of("HEAD") + dot + "OK");
}

// Each side has a commit the other lacks, so the pull cannot fast-forward. The failure arrives as
// one event without a label line before it, and its text is the error's message behind "[Pull]
// FAILED".
TEST(GitRemote, FailuresAreOneEventAndTheAnswer) {
  Remotes r;
  r.other_pushes(1);
  r.repo().file("c.txt", "c\n");
  r.repo().commit_all("diverging");
  auto refused = r.serve(proto::req::GitRemote{GitRemoteKind::Pull});
  ASSERT_TRUE(std::holds_alternative<proto::WorkspaceError>(refused));
  const auto& error = std::get<proto::WorkspaceError>(refused);
  EXPECT_EQ(error.code, proto::WorkspaceErrorCode::Conflict);
  EXPECT_NE(error.message.find("Not possible to fast-forward"), std::string::npos) << error.message;
  auto events = r.events();
  ASSERT_EQ(events.size(), 1u);
  // An error answer carries no operation id to derive the event's number from, so the id is taken
  // from the event itself and only its prefix is checked below.
  EXPECT_EQ(events[0], failed_event(events[0].operation_id, "[Pull] FAILED \xC2\xB7 " + error.message));
  EXPECT_TRUE(events[0].operation_id.starts_with("pull-" + pid_text() + "-")) << events[0].operation_id;

  // Busy: the event id is drawn before the lock is tried.
  uint64_t before = next_git_operation_number();
  {
    auto held = lock_git_writes(r.service().git());
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(std::get<proto::WorkspaceError>(r.serve(proto::req::GitRemote{GitRemoteKind::Push})).message,
              "workspace is busy");
  }
  EXPECT_EQ(r.events(), (std::vector{failed_event("push-" + pid_text() + "-" + std::to_string(before + 1),
                                                  "[Push] FAILED \xC2\xB7 workspace is busy")}));
}

// Unlike a push requested on its own, one that follows a commit draws a single number, as it sends
// no events that need an id.
TEST(GitRemote, PushAfterCommitAnswersWithThePush) {
  Remotes r;
  r.repo().file("a.txt", "changed\n");
  r.repo().git("add a.txt");
  uint64_t before = next_git_operation_number();
  auto answer = r.serve(proto::req::GitCommit{"pushed along", false, true});
  // The commit drew before+1, the push before+2; the push's result is the answer.
  EXPECT_EQ(mutation(answer).operation_id, "git-" + pid_text() + "-" + std::to_string(before + 2));
  EXPECT_EQ(mutation(answer).summary.ahead, 0u);
  EXPECT_EQ(GitRepo::trim(r.repo().git("log -1 --format=%s origin/main")), "pushed along");
  EXPECT_TRUE(r.events().empty()) << "a push after a commit sends no events";

  // A push the remote rejects: its error is the answer, and the commit stays.
  r.other_pushes(1);
  r.repo().file("a.txt", "again\n");
  r.repo().git("add a.txt");
  auto rejected = r.serve(proto::req::GitCommit{"kept locally", false, true});
  ASSERT_TRUE(std::holds_alternative<proto::WorkspaceError>(rejected));
  EXPECT_NE(std::get<proto::WorkspaceError>(rejected).message.find("[rejected]"), std::string::npos)
      << std::get<proto::WorkspaceError>(rejected).message;
  EXPECT_EQ(GitRepo::trim(r.repo().git("log -1 --format=%s")), "kept locally");
  EXPECT_TRUE(r.events().empty());
}

// The push after a commit runs with the commit made: whatever stops it (here the request's
// deadline, in a pre-push hook that hangs), its answer never invites sending the commit again.
TEST(GitRemote, APushAfterACommitNeverInvitesTheCommitAgain) {
  using namespace std::chrono_literals;
  Remotes r;
  auto hook = r.repo().root() / ".git/hooks/pre-push";
  // The sleep outlasts the longest wait below, 24 s + 30 s = 54 s, so an answer in time cannot
  // come from the hook ending by itself.
  qv::testing::write_file(hook, "#!/bin/sh\nsleep 60\n");
  // Git skips a hook that is not executable, and the push would then simply succeed.
  fs::permissions(hook, fs::perms::owner_all);
  r.repo().file("a.txt", "changed\n");
  r.repo().git("add a.txt");
  // The deadline must fall after the commit. On a loaded machine the commit itself can outlast a
  // short deadline (then nothing was made and a retry is right), so such a try goes again with more.
  std::optional<proto::WorkspaceResult> got;
  for (auto allowance : {1500ms, 6000ms, 24000ms}) {
    const auto deadline = std::chrono::system_clock::now() + allowance;
    const auto deadline_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count());
    // Runs on its own thread so that the wait can be bounded. The future's destructor waits for
    // that thread, so `r` outlives the reference it holds.
    auto answer = std::async(std::launch::async, [&r, deadline_ms] {
      return r.serve(proto::req::GitCommit{"made", false, true}, deadline_ms);
    });
    if (answer.wait_for(allowance + 30s) != std::future_status::ready) {
      // Cancels by the id that `serve` gives each request. Without this, leaving through FAIL
      // would block in the future's destructor until the push ended.
      r.serve(proto::req::Cancel{"r"});
      FAIL() << "the push did not end at its request's deadline (" << allowance.count() << " ms)";
    }
    got = answer.get();
    // The log decides, not the answer: an error can come from before or after the commit, and only
    // a made commit puts the deadline in the push.
    if (GitRepo::trim(r.repo().git("log -1 --format=%s")) == "made") break;
  }
  ASSERT_EQ(GitRepo::trim(r.repo().git("log -1 --format=%s")), "made")
      << "the commit never ended before its deadline; the last answer: "
      << (std::holds_alternative<proto::WorkspaceError>(*got) ? std::get<proto::WorkspaceError>(*got).message
                                                              : std::string("no error"));
  ASSERT_TRUE(std::holds_alternative<proto::WorkspaceError>(*got));
  const auto& error = std::get<proto::WorkspaceError>(*got);
  EXPECT_EQ(error.code, proto::WorkspaceErrorCode::Timeout) << error.message;
  // A timeout might otherwise suggest trying again, which here would repeat a commit that already
  // exists.
  EXPECT_FALSE(error.retryable);
}

// A branch without an upstream is still labelled, from the remote and its own name, and counts as
// 0 ahead. The remote refs are captured whatever branch is checked out.
TEST(GitRemote, StateWithoutUpstreamAndPullInASubdirectory) {
  Remotes r;
  r.repo().git("checkout -q -b loose");
  RemoteState s = capture_remote_state(r.repo().runner());
  EXPECT_EQ(s.upstream, std::nullopt);
  EXPECT_EQ(remote_label(s), "origin/loose");
  EXPECT_EQ(s.ahead, 0u);
  EXPECT_EQ(s.remote_refs.count("origin/main"), 1u);

  r.repo().file("sub/x.txt", "x\n");
  // The runner starts in the subdirectory and the handler is called directly, without the service.
  // The pull must be refused there because it would change files outside the project.
  auto sub = r.repo().runner(r.repo().root() / "sub");
  auto pulled = handle_git_remote(sub, GitRemoteKind::Pull);
  EXPECT_EQ(error_of(pulled), "invalid_request: this project is a subdirectory of the Git repository at " +
                                  r.repo().root().string() +
                                  "; pull affects the whole repository and is disabled here");
}

}  // namespace git_remote_test
}  // namespace qv::workspace
