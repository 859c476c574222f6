#pragma once
// Fetch, pull and push: git's own progress is not shown; the repository's state before and
// after the run is condensed into one to three summary lines, which the dispatcher sends as
// `git_progress` events beside the write result.
//
// Threading: blocks the pool thread; holds the service's git write lock for the whole run.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace_request.hpp"
#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"
#include "workspace/git_runner.hpp"

namespace qv::workspace {

// What the summary lines compare. Each field falls back to a default when git cannot say.
struct RemoteState {
  std::string branch;                   // empty: detached HEAD
  std::optional<std::string> upstream;  // "origin/main"
  std::string remote;                   // the remote the lines talk about
  std::optional<std::string> head;
  std::optional<std::string> upstream_head;
  uint32_t ahead = 0;                              // commits on HEAD the upstream lacks
  std::map<std::string, std::string> remote_refs;  // remote-tracking short name -> object id
};

RemoteState capture_remote_state(const GitRunner& git);
// The upstream, else "{remote}/{branch}", else the remote.
std::string remote_label(const RemoteState& state);
// "Fetch", "Pull", "Push".
std::string_view remote_kind_title(proto::GitRemoteKind kind);

// "{name} {old} → {new}" for remote refs that moved, in name order, at most 3.
std::vector<std::string> ref_update_lines(const RemoteState& before, const RemoteState& after);
std::string push_summary_line(const RemoteState& before);
std::vector<std::string> fetch_summary_lines(const RemoteState& before, const RemoteState& after);

// The counts of `git diff --shortstat`.
struct ShortStat {
  uint32_t files = 0;
  uint32_t insertions = 0;
  uint32_t deletions = 0;
  bool operator==(const ShortStat&) const = default;
};
ShortStat parse_shortstat(std::string_view text);

struct GitRemoteOutcome {
  proto::GitMutationResult result;
  std::vector<std::string> lines;  // the summary, one to three lines
};
WsResult<GitRemoteOutcome> handle_git_remote(const GitRunner& git, proto::GitRemoteKind kind);

}  // namespace qv::workspace
