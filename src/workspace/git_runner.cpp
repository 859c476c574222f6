#include "workspace/git_runner.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "platform/piped_process.hpp"
#include "workspace/project_paths.hpp"

extern char** environ;

namespace qv::workspace {

namespace {

namespace fs = std::filesystem;

// Set for every run: no prompt may wait for an answer nobody can give, and git's messages stay
// in the C locale.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kGitEnv = {{
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GCM_INTERACTIVE", "Never"},
    {"GIT_SSH_COMMAND", "ssh -oBatchMode=yes -oConnectTimeout=15"},
    {"LC_ALL", "C"},
}};

// Inherited, these would make git work on another repository, index or object store than the
// project's.
constexpr std::array<std::string_view, 5> kGitEnvRemoved = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                                                            "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY"};

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool replaced_or_removed(std::string_view name) {
  for (auto removed : kGitEnvRemoved) {
    if (name == removed) return true;
  }
  for (const auto& [set, value] : kGitEnv) {
    if (name == set) return true;
  }
  return name == "GIT_LITERAL_PATHSPECS" || name == "GIT_OPTIONAL_LOCKS";
}

// Set by the owner's shell, it gives every diff its number of context lines, over any option
// or setting: a read's patch without its context would not apply when sent back.
constexpr std::string_view kDiffOptionsVariable = "GIT_DIFF_OPTS";

WorkspaceError start_error(const platform::ProcessError& e) {
  if (e.stage == platform::ProcessError::Stage::Start) {
    if (e.not_found()) return make_error(WorkspaceErrorCode::GitNotInstalled, "git is not installed", false);
    if (e.permission_denied()) return make_error(WorkspaceErrorCode::PermissionDenied, "permission denied", false);
    return make_error(WorkspaceErrorCode::Internal, "workspace I/O failed", true);
  }
  return map_io_error(e.os_error);
}

// Stopped after it began, a write may have made its change: the answer must not read as if
// nothing happened.
WorkspaceError stopped_write_error(WorkspaceError e) {
  e.message += " after git started; the change may have been made";
  return e;
}

// The code point at s[i] of valid UTF-8, with its length.
std::pair<char32_t, size_t> decode_valid(std::string_view s, size_t i) {
  auto unit = utf8_unit_at(s, i);
  return {unit.code_point, unit.len};
}

bool is_dropped_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Terminal sequences and controls out, CR and CR LF as one LF (none right after an LF).
std::string clean_failure_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = decode_valid(text, i);
    if (c == 0x1b) {
      i += n;
      if (i >= text.size()) break;
      auto [next, m] = decode_valid(text, i);
      i += m;
      if (next != '[') continue;
      while (i < text.size()) {
        auto [f, k] = decode_valid(text, i);
        i += k;
        if (f >= 0x40 && f <= 0x7e) break;
      }
      continue;
    }
    if (c == '\r') {
      i += n;
      if (i < text.size() && text[i] == '\n') ++i;
      if (out.empty() || out.back() != '\n') out.push_back('\n');
      continue;
    }
    if (c == '\t' || c == '\n' || !is_dropped_control(c)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// Trailing white space off every line, then white space off both ends of the whole.
std::string trim_failure_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    out.append(trim_end_unicode_white_space(text.substr(start, lf == std::string_view::npos ? lf : lf - start)));
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    start = lf + 1;
  }
  return std::string(trim_unicode_white_space(out));
}

bool ends_authority(char32_t c) {
  return is_unicode_white_space(c) || c == '"' || c == '\'' || c == '/' || c == '?' || c == '#';
}

// The user information of every "scheme://user@host" becomes "[redacted]".
std::string redact_url_userinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (;;) {
    size_t mark = text.find("://", i);
    if (mark == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    out.append(text.substr(i, mark + 3 - i));
    size_t start = mark + 3;
    size_t end = start;
    while (end < text.size()) {
      auto [c, n] = decode_valid(text, end);
      if (ends_authority(c)) break;
      end += n;
    }
    std::string_view candidate = text.substr(start, end - start);
    size_t at = candidate.rfind('@');
    if (at == std::string_view::npos) {
      out.append(candidate);
    } else {
      out.append("[redacted]");
      out.append(candidate.substr(at));
    }
    i = end;
  }
}

// Cut at a character boundary no later than `limit` bytes.
std::string_view cut_at_boundary(std::string_view text, size_t limit) {
  size_t end = std::min(limit, text.size());
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

// The last bytes of `text`, at most `limit`, starting at a character boundary.
std::string_view cut_at_boundary_from_end(std::string_view text, size_t limit) {
  size_t start = text.size() > limit ? text.size() - limit : 0;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) ++start;
  return text.substr(start);
}

// The settings of the owner's config that change the shape of a read's output, each at git's
// default. core.abbrev: the length of short ids (auto: by the repository's size). diff.context: a patch
// without context does not apply. diff.submodule: "log" and "diff" print what no patch holds.
// i18n.logOutputEncoding: answers are UTF-8. log.decorate: "full" names refs in full in %D.
// log.showSignature: gpg's report lands in the middle of a formatted record. status.renames:
// a rename is one entry, not a deletion and an addition. Prefixes, relative paths, colour and
// quoting as their names say.
constexpr std::array<std::string_view, 14> kReadSettings = {
    "color.ui=never",
    "core.abbrev=auto",
    "core.quotePath=true",
    "diff.context=3",
    "diff.mnemonicPrefix=false",
    "diff.noprefix=false",
    "diff.relative=false",
    "diff.renames=true",
    "diff.submodule=short",
    "diff.suppressBlankEmpty=false",
    "i18n.logOutputEncoding=UTF-8",
    "log.decorate=short",
    "log.showSignature=false",
    "status.renames=true",
};

}  // namespace

const std::vector<std::string>& git_read_settings() {
  static const std::vector<std::string> args = [] {
    std::vector<std::string> out;
    for (auto setting : kReadSettings) {
      out.emplace_back("-c");
      out.emplace_back(setting);
    }
    return out;
  }();
  return args;
}

std::vector<std::string> git_environment(bool literal_pathspecs, bool changes_repository) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (replaced_or_removed(env_name(entry))) continue;
    if (!changes_repository && env_name(entry) == kDiffOptionsVariable) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : kGitEnv) env.push_back(std::string(name) + "=" + std::string(value));
  if (literal_pathspecs) env.emplace_back("GIT_LITERAL_PATHSPECS=1");
  if (!changes_repository) env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

GitProcess git_process(const GitRunner& runner, std::vector<std::string> args) {
  return GitProcess{runner.project_root(), std::move(args), false, runner.timings(), false};
}

GitProcess git_change_process(const GitRunner& runner, std::vector<std::string> args) {
  GitProcess process = git_process(runner, std::move(args));
  process.changes_repository = true;
  return process;
}

WsResult<GitOutput> run_git(const GitProcess& process, const std::optional<std::string>& input) {
  if (auto stop = request_stop_reason()) return fail(std::move(*stop));
  // Never in whatever directory this process happens to be in.
  if (!process.root.is_open()) return fail(map_io_error(EBADF));
  const bool write = process.changes_repository;
  platform::PipedRunOptions options;
  options.input = input;
  options.stdout_cap = kGitOutputLimit;
  options.stderr_cap = kGitOutputLimit;
  options.stderr_keep_tail = write;
  // Everything git wrote is in its pipes once it has exited; whatever still holds them then (a
  // hook's background child) is not git, and is neither waited for nor read.
  options.keep_unclosed = true;
  options.join_wait = std::chrono::milliseconds(0);
  options.time_limit = process.timings.time_limit;
  options.tick = process.timings.tick;
  options.cancelled = [] { return request_stop_reason().has_value(); };
  // Once a write's git has started, its change may have been made: sending it again could make
  // it twice (a second amend), so no failure from here on invites a retry.
  auto settled = [write](WorkspaceError e) {
    if (write) e.retryable = false;
    return e;
  };
  std::vector<std::string> args;
  if (!write) args = git_read_settings();
  args.insert(args.end(), process.args.begin(), process.args.end());
  auto run = platform::run_piped(
      platform::SpawnRequest{"git", std::move(args), std::nullopt,
                             git_environment(process.literal_pathspecs, process.changes_repository), process.root.fd()},
      options);
  if (!run) {
    auto error = start_error(run.error());
    return fail(run.error().stage == platform::ProcessError::Stage::Start ? error : settled(std::move(error)));
  }
  auto stopped = [&](WorkspaceError e) { return fail(write ? settled(stopped_write_error(std::move(e))) : e); };
  switch (run->end) {
    case platform::PipedRun::End::Cancelled: return stopped(cancel_requested() ? cancelled_error() : timed_out_error());
    case platform::PipedRun::End::TimedOut: return stopped(timed_out_error());
    case platform::PipedRun::End::Exited:
    case platform::PipedRun::End::OverCap: break;
  }
  // A signal leaves no exit code; it is still a failure.
  uint32_t code = run->status.success() ? 0 : (run->status.code != 0 ? run->status.code : 1);
  if (write) {
    // git has exited and its status decides; a stream's overflow or read error only cost output
    // the answer does not need.
    GitOutput output{run->out ? std::move(run->out->bytes) : std::string(),
                     run->err ? std::move(run->err->bytes) : std::string(), code, run->err && run->err->exceeded};
    return output;
  }
  bool exceeded = false;
  for (auto* stream : {&run->out, &run->err}) {
    if (!*stream) continue;
    if ((*stream)->read_error != 0) return fail(map_io_error((*stream)->read_error));
    exceeded = exceeded || (*stream)->exceeded;
  }
  if (exceeded) return fail(invalid_request_error("git output exceeded limit"));
  return GitOutput{run->out ? std::move(run->out->bytes) : std::string(),
                   run->err ? std::move(run->err->bytes) : std::string(), code};
}

WsResult<GitOutput> git_command(const GitRunner& runner, std::vector<std::string> args) {
  return run_git(git_process(runner, std::move(args)));
}

std::string git_failure_message(std::string_view stderr_bytes, bool tail) {
  if (tail) {
    // The cut may have fallen inside "scheme://user:token@host", leaving the token without the
    // "://" that marks it. No white space stands between a URL's start and its host, so what
    // comes before the first one goes.
    size_t i = 0;
    while (i < stderr_bytes.size()) {
      auto unit = utf8_unit_at(stderr_bytes, i);
      if (unit.valid && is_unicode_white_space(unit.code_point)) break;
      i += unit.len;
    }
    stderr_bytes.remove_prefix(i);
  }
  std::string text = redact_url_userinfo(trim_failure_lines(clean_failure_text(to_utf8_lossy(stderr_bytes))));
  if (text.empty()) return "Git command failed";
  if (tail && text.size() > kGitFailureMessageLimit) {
    // The end of what git and its hooks printed: where the reason of the failure stands.
    std::string_view end = cut_at_boundary_from_end(text, kGitFailureMessageLimit - 3);
    return "\xE2\x80\xA6" + std::string(trim_unicode_white_space(end));
  }
  if (text.size() > kGitFailureMessageLimit) {
    std::string cut(trim_end_unicode_white_space(cut_at_boundary(text, kGitFailureMessageLimit - 3)));
    return cut + "\xE2\x80\xA6";
  }
  return text;
}

std::optional<WorkspaceError> git_failure_error(const GitOutput& output) {
  if (output.exit_code == 0) return std::nullopt;
  return make_error(WorkspaceErrorCode::Conflict, git_failure_message(output.err, output.err_tail), false);
}

WsResult<std::string> run_git_checked(const GitRunner& runner, std::vector<std::string> args) {
  auto out = git_command(runner, std::move(args));
  if (!out) return fail(std::move(out).error());
  if (auto failure = git_failure_error(*out)) return fail(std::move(*failure));
  return to_utf8_lossy(out->out);
}

WsResult<void> ensure_git_repository(const GitRunner& runner) {
  auto out = git_command(runner, {"rev-parse", "--git-dir"});
  if (!out) return fail(std::move(out).error());
  if (out->exit_code == 0) return {};
  // A repository git found but will not use, as it belongs to another user: the user must learn
  // that, and how git lets them trust it, not that there is no repository.
  if (out->err.find("detected dubious ownership") != std::string::npos) return fail(*git_failure_error(*out));
  return fail(make_error(WorkspaceErrorCode::NotGitRepository, "current project is not a Git repository", false));
}

std::optional<std::string> resolve_revision(const GitRunner& runner, std::string_view revision) {
  auto out = git_command(runner, {"rev-parse", "--verify", std::string(revision)});
  if (!out || out->exit_code != 0) return std::nullopt;
  std::string text(trim_unicode_white_space(to_utf8_lossy(out->out)));
  if (text.empty()) return std::nullopt;
  return text;
}

WsResult<std::string> repository_toplevel(const GitRunner& runner) {
  auto out = git_command(runner, {"rev-parse", "--show-toplevel"});
  if (!out) return fail(std::move(out).error());
  if (auto failure = git_failure_error(*out)) return fail(std::move(*failure));
  // The path as git prints it: a directory name may end in a blank or a newline of its own, so
  // only the final newline is the terminator.
  std::string_view path = out->out;
  if (path.ends_with('\n')) path.remove_suffix(1);
  std::error_code ec;
  auto top = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return fail(map_io_error(ec));
  return top.string();
}

WsResult<RepositoryPlace> repository_place(const GitRunner& runner) {
  auto top = repository_toplevel(runner);
  if (!top) return fail(std::move(top).error());
  // The prefix is the raw bytes of the names below the top level, as git prints its paths.
  auto out = git_command(runner, {"rev-parse", "--show-prefix"});
  if (!out) return fail(std::move(out).error());
  if (auto failure = git_failure_error(*out)) return fail(std::move(*failure));
  std::string_view prefix = out->out;
  if (prefix.ends_with('\n')) prefix.remove_suffix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  RepositoryPlace place{*top, *top};
  if (!prefix.empty()) {
    if (!place.project.ends_with('/')) place.project.push_back('/');
    place.project.append(prefix);
  }
  return place;
}

WsResult<void> require_work_tree(const GitRunner& runner) {
  auto out = git_command(runner, {"rev-parse", "--is-inside-work-tree"});
  if (!out) return fail(std::move(out).error());
  if (auto failure = git_failure_error(*out)) return fail(std::move(*failure));
  if (trim_unicode_white_space(to_utf8_lossy(out->out)) == "true") return {};
  return fail(invalid_request_error(
      "this project is not a Git work tree: it is a bare repository or lies inside a .git directory; git changes "
      "are disabled here"));
}

WsResult<void> require_repository_root(const GitRunner& runner, std::string_view operation) {
  if (auto ok = require_work_tree(runner); !ok) return ok;
  auto place = repository_place(runner);
  if (!place) return fail(std::move(place).error());
  if (place->project == place->toplevel) return {};
  return fail(invalid_request_error("this project is a subdirectory of the Git repository at " + place->toplevel +
                                    "; " + std::string(operation) +
                                    " affects the whole repository and is disabled here"));
}

WsResult<std::string> project_relative_git_path(std::string_view root, std::string_view toplevel,
                                                std::string_view git_path) {
  // Git prints paths below its top level without "." or ".." components, and both directories
  // are canonical, so joining and comparing the texts is exact.
  std::string full(toplevel);
  if (!git_path.empty()) {
    if (!full.ends_with('/')) full.push_back('/');
    full.append(git_path);
  }
  if (!is_within_root(full, root)) return fail(path_outside_project_error());
  std::string_view rel = std::string_view(full).substr(root.size());
  if (rel.starts_with('/')) rel.remove_prefix(1);
  // A "\" is a name character here; the separators are already "/".
  return slash_path_text(rel);
}

std::vector<std::pair<std::string, std::string>> split_tab_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (size_t tab = line.find('\t'); tab != std::string_view::npos) {
      pairs.emplace_back(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return pairs;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace qv::workspace
