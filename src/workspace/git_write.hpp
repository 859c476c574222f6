#pragma once
// The git writes: the frame every repository change runs in (the write lock, git, then a fresh
// operation id and summary), the operations on project paths (stage, unstage, discard, apply a
// patch) and those on branches, tags, commits and resets.
//
// Threading: each call blocks its pool thread until git is done. The writers of one service are
// serialised by its GitWriteLock, which is only ever tried: a second writer gets `busy` at once.
// Argument checks, git probes and the commit message file come before the lock, except that
// stage, unstage and discard try the lock before checking their paths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace_request.hpp"
#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"
#include "workspace/git_runner.hpp"

namespace qv::workspace {

// An untracked directory with more entries than this, counted at every depth, is not discarded:
// the app shows a list the user may not have looked at.
inline constexpr size_t kDiscardEntryLimit = 200;
// Patches are text the app built from a diff page; git reads them whole from a pipe.
inline constexpr size_t kPatchSizeLimit = 2097152;
// Commit messages are typed by a person; this bounds the message file.
inline constexpr size_t kCommitMessageLimit = 1048576;
// Names tried for the commit message file before a clash of names is given up on.
inline constexpr int kCommitFileAttempts = 8;

// The next number of the process-wide operation counter (the first is 1). Write results and the
// remote operations' events draw from it.
uint64_t next_git_operation_number();
// "{prefix}-{process id}-{number}".
std::string git_operation_id(std::string_view prefix, uint64_t number);

// The runner's write lock, or "workspace is busy".
WsResult<GitWriteLock::Guard> lock_git_writes(const GitRunner& git);
// With the lock held, once git's change is made: a fresh operation id and the summary of the
// repository as it now is, or git_summary_head where the changes cannot be listed.
WsResult<proto::GitMutationResult> finish_git_mutation(const GitRunner& git);
// Every write takes the lock, then refuses a project without a work tree (require_work_tree)
// before git changes anything.
// Lock, work tree, git with `args`, its exit checked, then finish_git_mutation.
WsResult<proto::GitMutationResult> run_git_mutation(const GitRunner& git, std::vector<std::string> args);

// At least one path, each passing the lexical project check; git gets the texts as given.
WsResult<void> check_git_paths(const GitRunner& git, const std::vector<std::string>& paths);
// Lock, path checks, work tree, then git with `lead`, "--" and the paths, which name files
// literally. `verb` names the operation in a refusal.
WsResult<proto::GitMutationResult> run_git_path_command(const GitRunner& git, std::string_view verb,
                                                        std::vector<std::string> lead,
                                                        const std::vector<std::string>& paths);

WsResult<proto::GitMutationResult> git_stage(const GitRunner& git, const std::vector<std::string>& paths);
WsResult<proto::GitMutationResult> handle_git_unstage(const GitRunner& git, const std::vector<std::string>& paths);
// Tracked paths are restored from the index; untracked ones are deleted, except the project root,
// anything inside a `.git`, directories holding another repository or too many entries, and
// paths inside another repository.
WsResult<proto::GitMutationResult> handle_git_discard(const GitRunner& git, const std::vector<std::string>& paths);
// A patch whose added lines (removed ones when reversed) hold U+FFFD is refused before git runs:
// the diffs it is built from carry that character in place of bytes that are not UTF-8.
WsResult<proto::GitMutationResult> handle_git_apply_patch(const GitRunner& git, const std::string& patch, bool reverse,
                                                          bool cached);

// Refuses a path below a directory of the project that holds a `.git` of its own (a submodule,
// a nested clone): what lies there is another repository's, which the project's git takes for
// untracked or leaves alone. `verb` names the write in the refusal.
WsResult<void> refuse_other_repository_paths(const GitRunner& git, std::string_view verb,
                                             const std::vector<std::string>& paths);
// Restores `path` from the index when git tracks it (true); false when git does not know it.
// The lock must be held.
WsResult<bool> restore_if_tracked(const GitRunner& git, const std::string& path);
// Deletes the untracked entry at `path` (project-relative, as the app gave it) without ever
// following a link out of the project. Another spelling of a tracked path ("a.txt/", a link to
// its directory) restores what it names instead. The lock must be held.
WsResult<void> discard_untracked_path(const GitRunner& git, const std::string& path);

WsResult<void> check_branch_name(const GitRunner& git, const std::string& name);
WsResult<proto::GitMutationResult> handle_git_checkout(const GitRunner& git, const std::string& reference);
WsResult<proto::GitMutationResult> handle_git_create_branch(const GitRunner& git, const std::string& name,
                                                            const std::string& start_point);
WsResult<proto::GitMutationResult> handle_git_rename_branch(const GitRunner& git, const std::string& name);
WsResult<proto::GitMutationResult> handle_git_delete_branch(const GitRunner& git, const std::string& name, bool force);
WsResult<proto::GitMutationResult> handle_git_create_tag(const GitRunner& git, const std::string& name,
                                                         const std::string& target);
// The message goes to git through a private file in the temporary directory, written untrimmed
// and deleted whatever happens.
WsResult<proto::GitMutationResult> handle_git_commit(const GitRunner& git, const std::string& message, bool amend);
WsResult<proto::GitMutationResult> handle_git_commit_action(const GitRunner& git, proto::GitCommitActionKind kind,
                                                            const std::string& oid);
WsResult<proto::GitMutationResult> handle_git_reset(const GitRunner& git, const std::string& oid,
                                                    proto::GitResetMode mode);

}  // namespace qv::workspace
