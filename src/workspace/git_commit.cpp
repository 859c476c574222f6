// Branches, tags, commits, cherry-picks, reverts and resets: argument checks and git probes
// without the write lock, then one git command inside the write frame.
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/proc.hpp"
#include "workspace/dispatch.hpp"
#include "workspace/git_read.hpp"
#include "workspace/git_remote.hpp"
#include "workspace/git_write.hpp"
#include "workspace/service.hpp"

namespace qv::workspace {

namespace {

// Shared by all threads, so two commits started in the same nanosecond still get different file
// names.
std::atomic<uint64_t> commit_file_counter{1};

// Texts that git would read as an option.
bool empty_or_option(std::string_view text) { return text.empty() || text.front() == '-'; }

// The commit message in a file of its own, removed when this goes out of scope.
class MessageFile {
 public:
  // Has to be spelled out, because declaring the copy constructor suppresses the implicit one. A
  // new object has an empty path and so nothing to remove.
  MessageFile() = default;
  // Two copies would both remove the same file, the first while the other may still need it.
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;
  // Also runs when write() failed after creating the file. The result of the removal is dropped,
  // so a leftover file does not change the answer to the commit.
  ~MessageFile() {
    if (!path_.empty()) platform::remove_file(path_);
  }
  // Empty until write() has created a file.
  const std::string& path() const { return path_; }

  // Creates a file no one else has (never through a link), owner-only, holding `message`.
  WsResult<void> write(const std::string& message) {
    const std::string dir = platform::temp_directory();
    // Only a name that is already taken leads to another attempt, with a fresh time and count;
    // other errors end the loop at once.
    for (int attempt = 0; attempt < kCommitFileAttempts; ++attempt) {
      auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      // A clock before 1970 would give a negative count; it becomes 0, and the process id and the
      // counter still tell the names apart.
      int64_t nanos = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
      std::string path = fmt::format("{}/quorvane-workspace-commit-{}-{}-{}.txt", dir, platform::current_pid(), nanos,
                                     commit_file_counter.fetch_add(1));
      auto fd = platform::create_new_private_file(path);
      if (!fd) {
        if (fd.error() == EEXIST) continue;
        return fail(map_io_error(fd.error()));
      }
      // Recorded before the write, so the destructor removes the file even when writing the
      // message fails.
      path_ = std::move(path);
      if (int e = platform::write_all(fd->get(), message.data(), message.size()); e != 0) {
        return fail(map_io_error(e));
      }
      return {};
    }
    // Reached only when every attempt met an existing name.
    return fail(invalid_request_error("could not create a temporary commit message file"));
  }

 private:
  // Doubles as the ownership mark: not empty means a file was created here and must be removed.
  std::string path_;
};

}  // namespace

// Git itself judges the name. In this mode it also refuses a leading '-', so callers can pass a
// checked name on without testing for options themselves.
WsResult<void> check_branch_name(const GitRunner& git, const std::string& name) {
  if (name.empty()) return fail(invalid_request_error("branch name is required"));
  auto probe = git_command(git, {"check-ref-format", "--branch", name});
  if (!probe) return fail(std::move(probe).error());
  // A probe that could not run was returned above with its own error; here git ran and said no.
  if (probe->exit_code != 0) return fail(invalid_request_error("invalid branch name"));
  return {};
}

// The text is tested before any git command runs. "-" alone, which git takes as the previous
// branch, is refused too. `switch` without `--detach` accepts a branch but not a bare commit id.
WsResult<proto::GitMutationResult> handle_git_checkout(const GitRunner& git, const std::string& reference) {
  if (empty_or_option(reference)) return fail(invalid_request_error("invalid ref"));
  if (auto ok = require_repository_root(git, "checkout"); !ok) return fail(std::move(ok).error());
  return run_git_mutation(git, {"switch", reference});
}

// An empty `start_point` means HEAD. The name is probed first, so a bad name is reported before a
// bad start point.
WsResult<proto::GitMutationResult> handle_git_create_branch(const GitRunner& git, const std::string& name,
                                                            const std::string& start_point) {
  if (auto ok = check_branch_name(git, name); !ok) return fail(std::move(ok).error());
  if (!start_point.empty() && start_point.front() == '-') return fail(invalid_request_error("invalid start point"));
  // Creating "fix" at HEAD runs `switch -c fix`; with the start point "main" it runs `switch -c
  // fix main`.
  std::vector<std::string> args = {"switch", "-c", name};
  if (!start_point.empty()) {
    // Switching to the start point rewrites the whole work tree, as a checkout does; a branch
    // at HEAD changes no file.
    if (auto ok = require_repository_root(git, "checkout"); !ok) return fail(std::move(ok).error());
    args.push_back(start_point);
  }
  return run_git_mutation(git, std::move(args));
}

// Given a single name, `branch -m` renames the current branch, so `name` is the new name.
WsResult<proto::GitMutationResult> handle_git_rename_branch(const GitRunner& git, const std::string& name) {
  if (auto ok = check_branch_name(git, name); !ok) return fail(std::move(ok).error());
  return run_git_mutation(git, {"branch", "-m", name});
}

// `-d` lets git refuse a branch that is not merged yet; `-D` deletes it regardless, so `force` can
// leave commits that no branch reaches.
WsResult<proto::GitMutationResult> handle_git_delete_branch(const GitRunner& git, const std::string& name, bool force) {
  if (auto ok = check_branch_name(git, name); !ok) return fail(std::move(ok).error());
  return run_git_mutation(git, {"branch", force ? "-D" : "-d", name});
}

// An empty target is refused here, unlike an empty start point, which means HEAD. Apart from the
// option test, the form of the name is left to git. A tag changes no file, so no repository root
// is required.
WsResult<proto::GitMutationResult> handle_git_create_tag(const GitRunner& git, const std::string& name,
                                                         const std::string& target) {
  if (empty_or_option(name) || empty_or_option(target)) return fail(invalid_request_error("invalid tag"));
  return run_git_mutation(git, {"tag", name, target});
}

WsResult<proto::GitMutationResult> handle_git_commit_action(const GitRunner& git, proto::GitCommitActionKind kind,
                                                            const std::string& oid) {
  // The id goes to git as a bare argument, so its form is settled before any command runs.
  if (!is_commit_id(oid)) return fail(invalid_request_error("invalid commit id"));
  // Every kind other than Revert becomes a cherry-pick, so a new kind needs its own case here. The
  // same word serves as the git command and as the action named to the root check.
  const char* verb = kind == proto::GitCommitActionKind::Revert ? "revert" : "cherry-pick";
  if (auto ok = require_repository_root(git, verb); !ok) return fail(std::move(ok).error());
  return run_git_mutation(git, {verb, oid});
}

WsResult<proto::GitMutationResult> handle_git_reset(const GitRunner& git, const std::string& oid,
                                                    proto::GitResetMode mode) {
  if (!is_commit_id(oid)) return fail(invalid_request_error("invalid commit id"));
  // Required for all three modes: even `--soft`, which leaves the files alone, moves the branch of
  // the whole repository.
  if (auto ok = require_repository_root(git, "reset"); !ok) return fail(std::move(ok).error());
  // The last arm takes whatever is neither Soft nor Mixed. A mode added to the enum without an arm
  // of its own would run as `--hard` and throw away local changes.
  const char* flag = mode == proto::GitResetMode::Soft    ? "--soft"
                     : mode == proto::GitResetMode::Mixed ? "--mixed"
                                                          : "--hard";
  return run_git_mutation(git, {"reset", flag, oid});
}

namespace {

// In a project below the repository's top level a commit may only carry the project's own
// staged changes; amending would rewrite a commit of the whole repository.
WsResult<void> check_commit_scope(const GitRunner& git, bool amend) {
  if (auto ok = require_work_tree(git); !ok) return ok;
  auto place = repository_place(git);
  if (!place) return fail(std::move(place).error());
  // At the top level every staged path belongs to the project, so there is nothing to list.
  if (place->project == place->toplevel) return {};
  if (amend) return require_repository_root(git, "amend");
  // `-z` ends each name with NUL and leaves it unquoted, so a name holding a newline or a quote
  // still comes through as one piece.
  auto staged = git_command(git, {"-c", "core.quotepath=off", "diff", "--cached", "--name-only", "-z"});
  if (!staged) return fail(std::move(staged).error());
  if (auto failure = git_failure_error(*staged)) return fail(std::move(*failure));
  std::string_view names = staged->out;
  // For "a.txt\0src/b.c\0" the rounds take "a.txt", then "src/b.c", and then nothing is left. A
  // last name without its NUL is taken whole.
  while (!names.empty()) {
    size_t end = names.find('\0');
    std::string_view piece = names.substr(0, end);
    names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    if (piece.empty()) continue;
    std::string name = to_utf8_lossy(piece);
    // The first name outside the project ends the check and is the one the error shows. An empty
    // list passes, which leaves the answer about an empty commit to git.
    if (!project_relative_git_path(place->project, place->toplevel, name)) {
      return fail(invalid_request_error("staged changes outside this project: " + name +
                                        "; commit them from the repository root"));
    }
  }
  return {};
}

}  // namespace

// The limit counts bytes, not characters. Trimming only serves the test for a blank message; git
// receives the text as it was sent.
WsResult<proto::GitMutationResult> handle_git_commit(const GitRunner& git, const std::string& message, bool amend) {
  if (message.size() > kCommitMessageLimit || trim_unicode_white_space(message).empty()) {
    return fail(invalid_request_error("invalid commit message"));
  }
  if (auto ok = check_commit_scope(git, amend); !ok) return fail(std::move(ok).error());
  // Must stay in scope until run_git_mutation has returned, as git reads the file by its path; the
  // destructor runs only after the result is ready.
  MessageFile file;
  if (auto ok = file.write(message); !ok) return fail(std::move(ok).error());
  // Through a file the message never appears as an argument, so its length and a leading '-' do
  // not matter.
  std::vector<std::string> args = {"commit", "-F", to_utf8_lossy(file.path())};
  if (amend) args.emplace_back("--amend");
  return run_git_mutation(git, std::move(args));
}

// Like the overloads below, this only unpacks the request; the checks and their errors belong to
// the handler, and answer_as wraps either outcome.
proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitCheckout&& a) {
  return answer_as<answer_kind::kGitMutation>(handle_git_checkout(service.git(), a.reference));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitCreateBranch&& a) {
  return answer_as<answer_kind::kGitMutation>(handle_git_create_branch(service.git(), a.name, a.start_point));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitRenameBranch&& a) {
  return answer_as<answer_kind::kGitMutation>(handle_git_rename_branch(service.git(), a.name));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitDeleteBranch&& a) {
  return answer_as<answer_kind::kGitMutation>(handle_git_delete_branch(service.git(), a.name, a.force));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitCreateTag&& a) {
  return answer_as<answer_kind::kGitMutation>(handle_git_create_tag(service.git(), a.name, a.target));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitCommit&& a) {
  auto commit = handle_git_commit(service.git(), a.message, a.amend);
  // A failed commit is answered as it is, and no push is tried after it.
  if (!commit || !a.push_after) return answer_as<answer_kind::kGitMutation>(std::move(commit));
  // The answer is the push's: its id and summary, or its error. The commit stays made, so no
  // failure of the push (not even `busy`) may invite sending the commit again.
  auto push = handle_git_remote(service.git(), proto::GitRemoteKind::Push);
  if (!push) {
    WorkspaceError error = std::move(push).error();
    error.retryable = false;
    return error;
  }
  // Only the mutation result is taken from the push, so the reply has the same kind as a commit
  // without one.
  return answer_as<answer_kind::kGitMutation>(WsResult<proto::GitMutationResult>(std::move(push->result)));
}

// One request type covers both cherry-pick and revert; `a.kind` picks the git command in the
// handler.
proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitCommitAction&& a) {
  return answer_as<answer_kind::kGitMutation>(handle_git_commit_action(service.git(), a.kind, a.oid));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitReset&& a) {
  return answer_as<answer_kind::kGitMutation>(handle_git_reset(service.git(), a.oid, a.mode));
}

}  // namespace qv::workspace
