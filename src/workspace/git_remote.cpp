/*
 * Runs fetch, pull and push and describes in a few lines what they changed. handle_git_remote
 * takes the write lock, captures the branch, upstream and remote refs, runs git and captures them
 * again; the summary functions then compare the two states instead of reading git's progress
 * output. serve_op sends those lines as progress events under one id and returns the mutation
 * result as the answer. The summaries are best effort: once git has succeeded, a failing query for
 * them only makes the text less detailed.
 */
#include "workspace/git_remote.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "workspace/dispatch.hpp"
#include "workspace/git_write.hpp"
#include "workspace/service.hpp"

namespace qv::workspace {

namespace {

constexpr std::string_view kDot = "\xC2\xB7";        // ·
constexpr std::string_view kArrow = "\xE2\x86\x92";  // →

// A git count: an unsigned 32-bit decimal, 0 when it is anything else.
uint32_t count_of(std::string_view text) {
  auto v = parse_decimal_u64(text);
  return v && *v <= UINT32_MAX ? static_cast<uint32_t>(*v) : 0;
}

// Only exactly 1 takes the singular: "1 commit", but "0 commits".
std::string counted(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string short_id(std::string_view oid) { return std::string(oid.substr(0, 7)); }

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// The first line of `text`, without its line end; nothing when there is none.
std::optional<std::string> first_line(std::string_view text) {
  // Without a newline find returns npos, and substr then takes the whole text.
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// --progress makes git report progress even when its error output is no terminal. --prune removes
// remote-tracking refs whose branch is gone on the remote, and --ff-only makes a pull fail rather
// than create a merge commit.
std::vector<std::string> remote_args(proto::GitRemoteKind kind) {
  switch (kind) {
    case proto::GitRemoteKind::Fetch: return {"fetch", "--progress", "--prune"};
    case proto::GitRemoteKind::Pull: return {"pull", "--progress", "--ff-only"};
    case proto::GitRemoteKind::Push: break;
  }
  return {"push", "--progress"};
}

// Gives two or three lines: the label, the outcome and, when commits came in, up to three of their
// subjects. An outcome reads like "[Pull] OK · 2 commits · 3 files · +10/-4".
std::vector<std::string> pull_summary_lines(const GitRunner& git, const RemoteState& before, const RemoteState& after) {
  std::vector<std::string> lines = {"[Pull] " + remote_label(after)};
  // HEAD resolves to nothing on a branch without commits, so there is no range to count and only
  // the bare OK is reported.
  if (!before.head || !after.head) {
    lines.push_back("[Pull] OK");
    return lines;
  }
  if (*before.head == *after.head) {
    lines.push_back(fmt::format("[Pull] OK {} already up to date", kDot));
    return lines;
  }
  // "a..b" selects the commits reachable from the new head but not from the old one, which are
  // those the pull brought.
  std::string range = *before.head + ".." + *after.head;
  auto count = run_git_checked(git, {"rev-list", "--count", range});
  uint32_t commits = count ? count_of(trimmed(*count)) : 0;
  auto stat_text = run_git_checked(git, {"diff", "--shortstat", *before.head, *after.head});
  ShortStat stat = stat_text ? parse_shortstat(*stat_text) : ShortStat{};
  lines.push_back(fmt::format("[Pull] OK {0} {1} {0} {2} {0} +{3}/-{4}", kDot, counted(commits, "commit", "commits"),
                              counted(stat.files, "file", "files"), stat.insertions, stat.deletions));
  std::vector<std::string> listed;
  if (auto log = run_git_checked(git, {"log", "--format=%h%x09%s", "-n", "3", range})) {
    for (auto& [id, subject] : split_tab_pairs(*log)) listed.push_back(id + " " + subject);
  }
  if (!listed.empty()) {
    // The log is capped at 3 entries while the count is not: 5 commits list three subjects and end
    // in "; 2 more".
    std::string more = commits > listed.size() ? fmt::format("; {} more", commits - listed.size()) : "";
    lines.push_back("[Pull] " + join(listed, "; ") + more);
  }
  if (lines.size() > 3) lines.resize(3);
  return lines;
}

}  // namespace

std::string_view remote_kind_title(proto::GitRemoteKind kind) {
  switch (kind) {
    case proto::GitRemoteKind::Fetch: return "Fetch";
    case proto::GitRemoteKind::Pull: return "Pull";
    case proto::GitRemoteKind::Push: break;
  }
  return "Push";
}

// Returns a state and no error: a query that fails leaves its field as it was. handle_git_remote
// calls it before and after the operation, and the two results must come from the same queries to
// be comparable.
RemoteState capture_remote_state(const GitRunner& git) {
  RemoteState state;
  if (auto branch = run_git_checked(git, {"branch", "--show-current"})) state.branch = trimmed(*branch);
  auto upstream = git_command(git, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (upstream && upstream->exit_code == 0) {
    std::string name = trimmed(to_utf8_lossy(upstream->out));
    if (!name.empty()) state.upstream = std::move(name);
  }
  // Takes the part before the first slash, so "origin/main" gives "origin".
  if (state.upstream) state.remote = state.upstream->substr(0, state.upstream->find('/'));
  if (state.remote.empty()) {
    // Without an upstream the first remote git lists is used, and "origin" when the listing gives
    // none.
    auto remotes = run_git_checked(git, {"remote"});
    auto first = remotes ? first_line(*remotes) : std::nullopt;
    state.remote = first ? std::move(*first) : "origin";
  }
  state.head = resolve_revision(git, "HEAD");
  if (state.upstream) {
    state.upstream_head = resolve_revision(git, *state.upstream);
    // Counts commits that HEAD has and the upstream lacks, which is what push_summary_line reports
    // as pushed.
    if (auto ahead = run_git_checked(git, {"rev-list", "--count", "@{upstream}..HEAD"})) {
      state.ahead = count_of(trimmed(*ahead));
    }
  }
  if (auto refs = run_git_checked(git, {"for-each-ref", "--format=%(refname:short)%09%(objectname)", "refs/remotes"})) {
    for (auto& [name, id] : split_tab_pairs(*refs)) state.remote_refs[std::move(name)] = std::move(id);
  }
  return state;
}

// Prefers the upstream, then remote and branch as in "origin/main", and the remote alone on a
// detached HEAD.
std::string remote_label(const RemoteState& state) {
  if (state.upstream) return *state.upstream;
  if (!state.branch.empty()) return fmt::format("{}/{}", state.remote, state.branch);
  return state.remote;
}

// Lists refs that exist in both states with different ids, such as "origin/main 1a2b3c4 →
// 5d6e7f8", and stops at three. New refs are left to fetch_summary_lines.
std::vector<std::string> ref_update_lines(const RemoteState& before, const RemoteState& after) {
  std::vector<std::string> lines;
  for (const auto& [name, id] : after.remote_refs) {
    auto old = before.remote_refs.find(name);
    if (old == before.remote_refs.end() || old->second == id) continue;
    lines.push_back(fmt::format("{} {} {} {}", name, short_id(old->second), kArrow, short_id(id)));
    if (lines.size() == 3) break;
  }
  return lines;
}

// Works from the state before the push, because afterwards the upstream has caught up and the
// ahead count no longer tells what was sent.
std::string push_summary_line(const RemoteState& before) {
  std::string label = remote_label(before);
  if (before.ahead == 0) return fmt::format("[Push] {0} {1} OK {1} nothing to push", label, kDot);
  std::string move;
  if (before.upstream_head && before.head) {
    move = fmt::format(" {} {} {} {}", kDot, short_id(*before.upstream_head), kArrow, short_id(*before.head));
  }
  return fmt::format("[Push] {0} {1} {2}{3} {1} OK", label, kDot, counted(before.ahead, "commit", "commits"), move);
}

// Gives the label and one outcome line. Every new or moved ref enters the count, while the details
// name at most three things.
std::vector<std::string> fetch_summary_lines(const RemoteState& before, const RemoteState& after) {
  std::vector<std::string> lines = {"[Fetch] " + remote_label(after)};
  // Only what the fetch brought counts; refs it pruned do not.
  uint64_t changed = 0;
  uint64_t fresh = 0;
  for (const auto& [name, id] : after.remote_refs) {
    auto old = before.remote_refs.find(name);
    // A new ref counts in both totals: two moved refs and one new one give "3 remote refs", two
    // update entries and "1 new remote ref".
    if (old == before.remote_refs.end()) {
      ++changed;
      ++fresh;
    } else if (old->second != id) {
      ++changed;
    }
  }
  if (changed == 0) {
    lines.push_back(fmt::format("[Fetch] OK {} remote refs unchanged", kDot));
    return lines;
  }
  std::vector<std::string> parts = ref_update_lines(before, after);
  if (fresh > 0 && parts.size() <= 2)
    parts.push_back(fmt::format("{} new remote {}", fresh, fresh == 1 ? "ref" : "refs"));
  std::string detail = parts.empty() ? "" : fmt::format(" {} {}", kDot, join(parts, "; "));
  lines.push_back(fmt::format("[Fetch] OK {} {}{}", kDot, counted(changed, "remote ref", "remote refs"), detail));
  return lines;
}

// Looks at each word with the one after it, so "3 files changed, 10 insertions(+)" gives files 3
// and insertions 10. Git omits a part that is zero, and its field then keeps its initial value.
ShortStat parse_shortstat(std::string_view text) {
  ShortStat stat;
  auto words = split_unicode_white_space(text);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    std::string_view label = words[i + 1];
    while (label.ends_with(',')) label.remove_suffix(1);
    uint32_t n = count_of(words[i]);
    if (label == "file" || label == "files") {
      stat.files = n;
    } else if (label.starts_with("insertion")) {
      // A prefix test covers the singular, the plural and the "(+)" git attaches to the word.
      stat.insertions = n;
    } else if (label.starts_with("deletion")) {
      stat.deletions = n;
    }
  }
  return stat;
}

WsResult<GitRemoteOutcome> handle_git_remote(const GitRunner& git, proto::GitRemoteKind kind) {
  // Taken before the first state is captured and held until the function returns, so other holders
  // of this lock cannot change the repository between the two captures.
  auto lock = lock_git_writes(git);
  if (!lock) return fail(std::move(lock).error());
  // Even a fetch: its answer is the summary of a work tree.
  if (auto ok = kind == proto::GitRemoteKind::Pull ? require_repository_root(git, "pull") : require_work_tree(git); !ok)
    return fail(std::move(ok).error());
  // Has to be captured before git runs, since the old ids cannot be read from the refs once they
  // have moved.
  RemoteState before = capture_remote_state(git);
  auto run = run_git(git_change_process(git, remote_args(kind)));
  if (!run) return fail(std::move(run).error());
  // run_git having returned a result does not mean that git succeeded; a failure git itself
  // reported is turned into an error here.
  if (auto failure = git_failure_error(*run)) return fail(std::move(*failure));
  RemoteState after = capture_remote_state(git);
  std::vector<std::string> lines;
  switch (kind) {
    case proto::GitRemoteKind::Fetch: lines = fetch_summary_lines(before, after); break;
    case proto::GitRemoteKind::Pull: lines = pull_summary_lines(git, before, after); break;
    case proto::GitRemoteKind::Push: lines = {push_summary_line(before)}; break;
  }
  auto result = finish_git_mutation(git);
  if (!result) return fail(std::move(result).error());
  return GitRemoteOutcome{std::move(*result), std::move(lines)};
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitRemote&& a) {
  std::string_view title = remote_kind_title(a.kind);
  // Drawn before the lock is tried: a refused request still uses up a number.
  std::string event_id = git_operation_id(to_lower_ascii(title), next_git_operation_number());
  auto outcome = handle_git_remote(service.git(), a.kind);
  // A failure sends a single closing event with the error message, then returns the same error as
  // the answer.
  if (!outcome) {
    service.emit_workspace_event(proto::GitProgressEvent{
        event_id, "completed", fmt::format("[{}] FAILED {} {}", title, kDot, outcome.error().message), 100, true,
        false});
    return std::move(outcome).error();
  }
  // Each line becomes an event, and only the last is "completed" with 100 percent. The summaries
  // hold at least one line for every kind, so a successful operation always gets its closing
  // event.
  for (size_t i = 0; i < outcome->lines.size(); ++i) {
    bool last = i + 1 == outcome->lines.size();
    service.emit_workspace_event(proto::GitProgressEvent{
        event_id, last ? "completed" : "summary", std::move(outcome->lines[i]),
        last ? std::optional<uint8_t>(100) : std::nullopt, last, last ? std::optional<bool>(true) : std::nullopt});
  }
  return proto::WorkspaceResponse(std::in_place_index<answer_kind::kGitMutation>, std::move(outcome->result));
}

}  // namespace qv::workspace
