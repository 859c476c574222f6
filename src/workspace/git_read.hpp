#pragma once
// The read-only git operations: status and summary of the project's changes, diffs in pages,
// history, one commit's detail and the refs. None takes the git write lock; each runs its git
// processes one after the other on the calling (pool) thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace_request.hpp"
#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"
#include "workspace/git_runner.hpp"

namespace qv::workspace {

// A diff page holds at most this many bytes.
inline constexpr uint32_t kGitDiffPageLimit = 786432;
// A history page holds at most this many commits.
inline constexpr uint16_t kGitHistoryPageLimit = 20;

WsResult<proto::GitStatus> handle_git_status(const GitRunner& git);
WsResult<proto::GitSummary> handle_git_summary(const GitRunner& git);
// The part of a summary that lists no change: the branch, its upstream and the ahead/behind
// counts; no change counts and an empty fingerprint.
WsResult<proto::GitSummary> git_summary_head(const GitRunner& git);

WsResult<proto::ContentPage> handle_git_diff(const GitRunner& git, const proto::GitDiffTarget& target,
                                             const std::optional<std::string>& cursor, uint32_t max_bytes);
WsResult<proto::GitHistoryPage> handle_git_history(const GitRunner& git, std::string_view query,
                                                   std::string_view author, std::string_view reference,
                                                   const std::optional<std::string>& cursor, uint16_t limit);
WsResult<proto::GitCommitDetail> handle_git_commit_detail(const GitRunner& git, std::string_view oid,
                                                          const std::optional<std::string>& cursor, uint32_t max_bytes);
WsResult<std::vector<proto::GitRef>> handle_git_list_refs(const GitRunner& git);

// The window of `output` a diff cursor and page size select. Pages are whole UTF-8: a page end
// inside a character moves back to its start; where that would leave the page empty before the
// end (output that is not UTF-8 there), the page is the repaired text of at least one character.
proto::ContentPage git_output_page(std::string_view output, const std::optional<std::string>& cursor,
                                   uint32_t max_bytes);

// What git prints about a repository holds whatever bytes its authors wrote (file, branch and
// tag names, subjects, authors, bodies). The parsers below repair that text to UTF-8, as every
// text of an answer must be, so one odd commit or name cannot make a whole answer unreadable.

// The status answer from what git printed: `branch_output` of `branch --show-current` and
// `status_output` of `status --porcelain=v1 -z`, whose paths are relative to `toplevel`. The
// changes are project paths below `root` (both directories canonical), sorted.
WsResult<proto::GitStatus> parse_git_status(std::string_view branch_output, std::string_view status_output,
                                            std::string_view root, std::string_view toplevel);
std::optional<proto::GitHistoryItem> parse_history_record(std::string_view record);
std::optional<proto::GitChange> parse_name_status_line(std::string_view line);
// The changes of `diff-tree --name-status -z` output: each a status and its path (two paths for
// a rename or copy, joined by a tab as the line form shows them), NUL-terminated and unquoted, so
// names with non-ASCII bytes, tabs or line breaks come through as they are. An unfinished record
// at the end is dropped.
std::vector<proto::GitChange> parse_name_status_z(std::string_view output);
std::optional<proto::GitRef> parse_ref_line(std::string_view line, std::string_view current_branch);

// 64 lowercase hex digits: SHA-256 over the branch, then per change its path, status, one
// byte 1/0 for staged and its old path when present, with nothing between them.
std::string git_status_fingerprint(std::string_view branch, const std::vector<proto::GitChange>& changes);

// 4 to 64 hexadecimal digits of either case: a full or abbreviated commit id.
bool is_commit_id(std::string_view oid);

// The status word of one column letter of git's short format.
std::string_view git_status_word(char letter);

}  // namespace qv::workspace
