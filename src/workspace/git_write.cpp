#include "workspace/git_write.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "platform/proc.hpp"
#include "workspace/dispatch.hpp"
#include "workspace/git_read.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/service.hpp"

namespace qv::workspace {

namespace {

std::atomic<uint64_t> operation_counter{1};

// Paths from the app name files: no glob, no pathspec magic such as ":(top)". `process` is
// git_process or git_change_process.
WsResult<GitOutput> git_path_command(GitProcess process) {
  process.literal_pathspecs = true;
  return run_git(process);
}

// The run's error, git's failure, or nothing when git succeeded.
std::optional<WorkspaceError> run_failure(WsResult<GitOutput>& run) {
  if (!run) return std::move(run).error();
  return git_failure_error(*run);
}

// The arguments of `git apply` for a patch as the request applies it.
std::vector<std::string> apply_args(bool reverse, bool cached) {
  std::vector<std::string> args = {"apply", "--recount", "--whitespace=nowarn"};
  if (cached) args.emplace_back("--cached");
  if (reverse) args.emplace_back("--reverse");
  return args;
}

// The files a patch touches, either way it is applied, as project paths (`git apply --numstat -z`:
// "added TAB deleted TAB path NUL", or "added TAB deleted TAB NUL from NUL to NUL"). Git names a
// rename by where it goes alone, so the patch is listed reversed too, which names where it came
// from. Git prints the paths as the patch names them, below the top level, and leaves those
// outside the project alone. Each listing runs with the apply's own options, so the repository's
// or the user's configuration reads it as the apply will; a patch git will not list is refused
// with git's reason, as no path of it could be checked.
WsResult<std::vector<std::string>> patch_paths(const GitRunner& git, const std::string& patch, bool reverse,
                                               bool cached) {
  std::vector<std::string> names;
  for (bool reversed : {reverse, !reverse}) {
    std::vector<std::string> args = apply_args(reversed, cached);
    args.insert(args.begin() + 1, {"--numstat", "-z"});
    auto listed = run_git(git_process(git, std::move(args)), patch);
    if (!listed) return fail(std::move(listed).error());
    if (auto failure = git_failure_error(*listed)) return fail(std::move(*failure));
    auto place = repository_place(git);
    if (!place) return fail(std::move(place).error());
    std::vector<std::string> fields;
    std::string_view rest = listed->out;
    while (!rest.empty()) {
      const size_t nul = rest.find('\0');
      fields.emplace_back(rest.substr(0, nul));
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      const size_t second_tab = fields[i].find('\t', fields[i].find('\t') + 1);
      if (second_tab == std::string::npos) continue;
      std::vector<std::string_view> touched;
      if (second_tab + 1 < fields[i].size()) {
        touched.push_back(std::string_view(fields[i]).substr(second_tab + 1));
      } else {
        for (size_t k = 1; k <= 2 && i + 1 < fields.size(); ++k) touched.push_back(fields[++i]);
      }
      for (auto git_path : touched) {
        auto path = project_relative_git_path(place->project, place->toplevel, git_path);
        if (path) names.push_back(std::move(*path));
      }
    }
  }
  return names;
}

// Whether a line the apply writes (added, or removed when reversed) holds U+FFFD. Diffs are served
// as UTF-8, with U+FFFD in place of bytes that are not, and git writes such a line as given: a
// hunk sent back from a diff of a Latin-1 line would write the replacement, not the byte. One pass
// over a patch within kPatchSizeLimit. Only hunk bodies count: a file's headers come after its "diff" line and before
// its first "@@". A file that really holds U+FFFD is refused alike: never written wrong.
bool writes_replacement_character(std::string_view patch, bool reverse) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const char written = reverse ? '-' : '+';
  bool in_hunk = false;
  while (!patch.empty()) {
    const size_t end = patch.find('\n');
    const std::string_view line = patch.substr(0, end);
    patch = end == std::string_view::npos ? std::string_view() : patch.substr(end + 1);
    if (line.starts_with("@@")) {
      in_hunk = true;
    } else if (line.starts_with("diff ")) {
      in_hunk = false;
    } else if (in_hunk && !line.empty() && line.front() == written &&
               line.find(kReplacement) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

GitWriteLock::Guard::~Guard() {
  if (lock_ == nullptr) return;
  if (std::uncaught_exceptions() > exceptions_) lock_->broken_.store(true);
  lock_->mu_.unlock();
}

WsResult<GitWriteLock::Guard> GitWriteLock::try_lock() {
  if (!mu_.try_lock()) return fail(busy_error());
  if (broken_.load()) {
    mu_.unlock();
    return fail(busy_error());
  }
  return Guard(*this);
}

uint64_t next_git_operation_number() { return operation_counter.fetch_add(1); }

std::string git_operation_id(std::string_view prefix, uint64_t number) {
  return fmt::format("{}-{}-{}", prefix, platform::current_pid(), number);
}

WsResult<GitWriteLock::Guard> lock_git_writes(const GitRunner& git) { return git.write_lock().try_lock(); }

WsResult<proto::GitMutationResult> finish_git_mutation(const GitRunner& git) {
  std::string id = git_operation_id("git", next_git_operation_number());
  auto summary = handle_git_summary(git);
  if (summary) return proto::GitMutationResult{std::move(id), std::move(*summary)};
  // git's change is made, and the answer must say so even where the changes cannot be listed
  // (a status past the output limit, say): then with the branch and its upstream alone.
  auto head = git_summary_head(git);
  return proto::GitMutationResult{std::move(id), head ? std::move(*head) : proto::GitSummary{}};
}

namespace {

// Steps after the lock: git, its exit, the result.
WsResult<proto::GitMutationResult> run_locked(WsResult<GitOutput> run, const GitRunner& git) {
  if (auto failure = run_failure(run)) return fail(std::move(*failure));
  return finish_git_mutation(git);
}

}  // namespace

WsResult<proto::GitMutationResult> run_git_mutation(const GitRunner& git, std::vector<std::string> args) {
  auto lock = lock_git_writes(git);
  if (!lock) return fail(std::move(lock).error());
  if (auto ok = require_work_tree(git); !ok) return fail(std::move(ok).error());
  return run_locked(run_git(git_change_process(git, std::move(args))), git);
}

WsResult<void> check_git_paths(const GitRunner& git, const std::vector<std::string>& paths) {
  if (paths.empty()) return fail(invalid_request_error("at least one path is required"));
  for (const auto& path : paths) {
    if (auto joined = join_project_path(git.root(), path); !joined) return fail(std::move(joined).error());
  }
  return {};
}

WsResult<proto::GitMutationResult> run_git_path_command(const GitRunner& git, std::string_view verb,
                                                        std::vector<std::string> lead,
                                                        const std::vector<std::string>& paths) {
  auto lock = lock_git_writes(git);
  if (!lock) return fail(std::move(lock).error());
  if (auto ok = check_git_paths(git, paths); !ok) return fail(std::move(ok).error());
  if (auto ok = refuse_other_repository_paths(git, verb, paths); !ok) return fail(std::move(ok).error());
  if (auto ok = require_work_tree(git); !ok) return fail(std::move(ok).error());
  std::vector<std::string> args = std::move(lead);
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return run_locked(git_path_command(git_change_process(git, std::move(args))), git);
}

WsResult<proto::GitMutationResult> git_stage(const GitRunner& git, const std::vector<std::string>& paths) {
  return run_git_path_command(git, "stage", {"add"}, paths);
}

WsResult<proto::GitMutationResult> handle_git_unstage(const GitRunner& git, const std::vector<std::string>& paths) {
  auto head = git_command(git, {"rev-parse", "--verify", "HEAD"});
  if (!head) return fail(std::move(head).error());
  // Before the first commit there is no HEAD to restore from: the entries leave the index.
  std::vector<std::string> lead = head->exit_code == 0
                                      ? std::vector<std::string>{"restore", "--staged"}
                                      : std::vector<std::string>{"rm", "--cached", "--quiet", "--ignore-unmatch"};
  return run_git_path_command(git, "unstage", std::move(lead), paths);
}

WsResult<proto::GitMutationResult> handle_git_discard(const GitRunner& git, const std::vector<std::string>& paths) {
  auto lock = lock_git_writes(git);
  if (!lock) return fail(std::move(lock).error());
  if (auto ok = check_git_paths(git, paths); !ok) return fail(std::move(ok).error());
  // Without a work tree nothing is tracked, and every "untracked" path is the repository's own.
  if (auto ok = require_work_tree(git); !ok) return fail(std::move(ok).error());
  if (auto ok = refuse_other_repository_paths(git, "discard", paths); !ok) return fail(std::move(ok).error());
  // From the first path on, files may have been restored or deleted: no failure invites a retry.
  auto settled = [](WorkspaceError e) {
    e.retryable = false;
    return e;
  };
  for (const auto& path : paths) {
    auto restored = restore_if_tracked(git, path);
    if (!restored) return fail(settled(std::move(restored).error()));
    if (*restored) continue;
    if (auto gone = discard_untracked_path(git, path); !gone) return fail(settled(std::move(gone).error()));
  }
  return finish_git_mutation(git);
}

WsResult<bool> restore_if_tracked(const GitRunner& git, const std::string& path) {
  auto known = git_path_command(git_process(git, {"ls-files", "--error-unmatch", "--", path}));
  if (!known) return fail(std::move(known).error());
  if (known->exit_code == 0) {
    auto restore = git_path_command(git_change_process(git, {"restore", "--worktree", "--", path}));
    if (auto failure = run_failure(restore)) return fail(std::move(*failure));
    return true;
  }
  // Only "did not match" (exit 1) means untracked; anything else git could not classify, and
  // deleting it on a guess could take the project with it.
  if (known->exit_code != 1) return fail(*git_failure_error(*known));
  return false;
}

WsResult<proto::GitMutationResult> handle_git_apply_patch(const GitRunner& git, const std::string& patch, bool reverse,
                                                          bool cached) {
  if (patch.empty() || patch.size() > kPatchSizeLimit) return fail(invalid_request_error("invalid patch size"));
  if (writes_replacement_character(patch, reverse)) {
    return fail(invalid_request_error(
        "the patch holds U+FFFD in place of bytes that are not UTF-8; stage or discard the whole file instead"));
  }
  auto lock = lock_git_writes(git);
  if (!lock) return fail(std::move(lock).error());
  if (auto ok = require_work_tree(git); !ok) return fail(std::move(ok).error());
  // A patch may name files inside a submodule or a nested clone, which git would write to as if
  // they were the project's own.
  auto touched = patch_paths(git, patch, reverse, cached);
  if (!touched) return fail(std::move(touched).error());
  if (auto ok = refuse_other_repository_paths(git, "patch", *touched); !ok) return fail(std::move(ok).error());
  return run_locked(run_git(git_change_process(git, apply_args(reverse, cached)), patch), git);
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitStage&& a) {
  return answer_as<answer_kind::kGitMutation>(git_stage(service.git(), a.paths));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitUnstage&& a) {
  return answer_as<answer_kind::kGitMutation>(handle_git_unstage(service.git(), a.paths));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitDiscard&& a) {
  return answer_as<answer_kind::kGitMutation>(handle_git_discard(service.git(), a.paths));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitApplyPatch&& a) {
  return answer_as<answer_kind::kGitMutation>(handle_git_apply_patch(service.git(), a.patch, a.reverse, a.cached));
}

}  // namespace qv::workspace
