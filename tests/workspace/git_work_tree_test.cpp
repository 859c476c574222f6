// Git writes need a work tree. In a bare repository, or inside a `.git` directory, the project's
// files are the repository itself: every write request is refused before it touches anything,
// while the same requests in the work tree next to it still do their work.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "workspace/git_test_util.hpp"
#include "workspace/service.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace git_work_tree_test {

namespace fs = std::filesystem;
using test::GitRepo;

const std::string kNoWorkTree =
    "invalid_request: this project is not a Git work tree: it is a bare repository or lies inside a .git directory; "
    "git changes are disabled here";

// Every file, link and directory below `dir` with what it holds.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      tree[rel] = qv::testing::read_file(it->path());
    } else {
      tree[rel] = "<dir>";
    }
  }
  return tree;
}

// The service of one project, answering requests as the app sends them.
class Served {
 public:
  explicit Served(const fs::path& root) {
    auto config = workspace_config_for(root.string());
    EXPECT_TRUE(config.ok()) << root;
    if (config) service_ = new_workspace_service(std::move(*config), 1);
  }
  // "<ok>" or the error as "code: message".
  std::string answer(proto::WorkspaceRequest op) {
    if (!service_) return "<no service>";
    auto r =
        service_->serve_workspace_request({"r", service_->config().project_id, ~0ULL, std::nullopt, std::move(op)});
    auto* e = std::get_if<proto::WorkspaceError>(&r.result);
    if (!e) return "<ok>";
    return std::string(proto::wire_name(e->code)) + ": " + e->message + (e->retryable ? " (retryable)" : "");
  }

 private:
  std::shared_ptr<WorkspaceService> service_;
};

// `repo` (a work tree with two commits, a branch `side` and a tag `v1`) and `repo.git`, its bare
// clone: packed refs, a pack, hooks and `origin` pointing back at `repo`.
class BareClone {
 public:
  BareClone() {
    repo_.file("a.txt", "one\n");
    repo_.commit_all("one");
    first_ = repo_.head();
    repo_.file("a.txt", "two\n");
    repo_.file("b.txt", "b\n");
    repo_.commit_all("two");
    repo_.git("branch side && git tag v1");
    repo_.git("clone -q --bare --no-local repo repo.git", repo_.tmp());
  }
  GitRepo& repo() { return repo_; }
  fs::path bare() const { return repo_.tmp() / "repo.git"; }
  const std::string& first() const { return first_; }
  // What `git log` says of the bare repository's branches, or a failure of the test.
  std::string log() const { return repo_.git("log --format=%H%d --all", bare()); }

 private:
  GitRepo repo_;
  std::string first_;
};

// Every git write the app can send, with arguments that would succeed in a work tree.
std::vector<std::pair<std::string, proto::WorkspaceRequest>> every_write(const std::string& path,
                                                                         const std::string& oid) {
  namespace req = proto::req;
  const std::string patch = "diff --git a/b.txt b/b.txt\n--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-b\n+patched\n";
  return {
      {"stage", req::GitStage{{path}}},
      {"unstage", req::GitUnstage{{path}}},
      {"discard", req::GitDiscard{{path}}},
      {"apply", req::GitApplyPatch{patch, false, false}},
      {"apply cached", req::GitApplyPatch{patch, false, true}},
      {"checkout", req::GitCheckout{"side"}},
      {"create branch", req::GitCreateBranch{"new", ""}},
      {"create branch at", req::GitCreateBranch{"new", oid}},
      {"rename branch", req::GitRenameBranch{"renamed"}},
      {"delete branch", req::GitDeleteBranch{"side", true}},
      {"create tag", req::GitCreateTag{"v2", oid}},
      {"commit", req::GitCommit{"message", false, false}},
      {"amend", req::GitCommit{"message", true, false}},
      {"commit and push", req::GitCommit{"message", false, true}},
      {"revert", req::GitCommitAction{proto::GitCommitActionKind::Revert, oid}},
      {"cherry-pick", req::GitCommitAction{proto::GitCommitActionKind::CherryPick, oid}},
      {"reset soft", req::GitReset{oid, proto::GitResetMode::Soft}},
      {"reset hard", req::GitReset{oid, proto::GitResetMode::Hard}},
      {"fetch", req::GitRemote{proto::GitRemoteKind::Fetch}},
      {"pull", req::GitRemote{proto::GitRemoteKind::Pull}},
      {"push", req::GitRemote{proto::GitRemoteKind::Push}},
  };
}

// Discarding the repository's own files in a bare repository: git lists none of them, so each
// looked untracked and was deleted. Now each is refused and stays, and git still knows the
// repository and its branches.
TEST(GitWorkTree, DiscardInABareRepositoryDeletesNothing) {
  BareClone clone;
  std::string pack;
  for (const auto& e : fs::directory_iterator(clone.bare() / "objects/pack")) {
    if (e.path().extension() == ".pack") pack = "objects/pack/" + e.path().filename().string();
  }
  ASSERT_FALSE(pack.empty()) << "the bare clone has no pack";
  ASSERT_TRUE(fs::exists(clone.bare() / "packed-refs"));
  const std::string log = clone.log();
  const auto before = tree_of(clone.bare());
  Served served(clone.bare());
  for (const std::string path : {"packed-refs", "HEAD", "config", pack.c_str(), "hooks", "refs", "objects"}) {
    EXPECT_EQ(served.answer(proto::req::GitDiscard{{path}}), kNoWorkTree) << path;
    EXPECT_TRUE(fs::exists(clone.bare() / path)) << path << " was deleted";
  }
  EXPECT_EQ(served.answer(proto::req::GitDiscard{{"packed-refs", "HEAD", "config", pack, "hooks"}}), kNoWorkTree);
  EXPECT_EQ(tree_of(clone.bare()), before);
  EXPECT_EQ(clone.log(), log);
}

// Every write, in a bare repository, in a directory inside it and inside a work tree's `.git`:
// the same refusal and not one byte changed. In the work tree itself the same kinds of request
// still do their work.
TEST(GitWorkTree, EveryWriteIsRefusedWhereThereIsNoWorkTree) {
  BareClone clone;
  const fs::path git_dir = clone.repo().root() / ".git";
  struct Place {
    fs::path root;
    std::string path;  // a file of the repository, as seen from the project
  };
  const Place places[] = {
      {clone.bare(), "packed-refs"},
      {clone.bare() / "refs", "tags"},
      {git_dir, "index"},
      {git_dir / "refs", "heads/main"},
  };
  const std::string bare_log = clone.log();
  const std::string repo_log = clone.repo().git("log --format=%H%d --all");
  for (const auto& place : places) {
    SCOPED_TRACE(place.root.string());
    const auto bare_before = tree_of(clone.bare());
    const auto git_dir_before = tree_of(git_dir);
    // Without optional locks, so that this look does not refresh the index itself.
    const auto work_before = clone.repo().git("--no-optional-locks status --porcelain=v1 --untracked-files=all");
    Served served(place.root);
    for (auto& [name, op] : every_write(place.path, clone.first())) {
      EXPECT_EQ(served.answer(std::move(op)), kNoWorkTree) << name;
    }
    EXPECT_TRUE(fs::exists(place.root / place.path));
    EXPECT_EQ(tree_of(clone.bare()), bare_before);
    EXPECT_EQ(tree_of(git_dir), git_dir_before);
    EXPECT_EQ(clone.repo().git("--no-optional-locks status --porcelain=v1 --untracked-files=all"), work_before);
  }
  EXPECT_EQ(clone.log(), bare_log);
  EXPECT_EQ(clone.repo().git("log --format=%H%d --all"), repo_log);

  // The work tree next to them: a change is restored, an untracked file goes, a file is staged,
  // and a branch and a tag are made.
  GitRepo& repo = clone.repo();
  repo.file("a.txt", "edited\n");
  repo.file("new.txt", "new\n");
  repo.file("c.txt", "c\n");
  Served work(repo.root());
  EXPECT_EQ(work.answer(proto::req::GitDiscard{{"a.txt", "new.txt"}}), "<ok>");
  EXPECT_EQ(qv::testing::read_file(repo.root() / "a.txt"), "two\n");
  EXPECT_FALSE(fs::exists(repo.root() / "new.txt"));
  EXPECT_EQ(work.answer(proto::req::GitStage{{"c.txt"}}), "<ok>");
  EXPECT_EQ(GitRepo::trim(repo.git("diff --cached --name-only")), "c.txt");
  EXPECT_EQ(work.answer(proto::req::GitCreateBranch{"new", clone.first()}), "<ok>");
  EXPECT_EQ(work.answer(proto::req::GitCreateTag{"v2", clone.first()}), "<ok>");
  EXPECT_EQ(GitRepo::trim(repo.git("rev-parse v2")), clone.first());
}

}  // namespace git_work_tree_test
}  // namespace qv::workspace
