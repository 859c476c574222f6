/*
 * Runs git for read requests and turns what it prints into protocol answers. A handle function
 * builds an argument list, runs git and passes the output to a parser or to the pager, which get
 * all they work on as arguments. The summary builds on the status and the commit detail on the
 * diff, so those pairs agree about the same repository state. Diff and history cursors are plain
 * decimal positions, a byte offset and a count of commits to skip, so nothing is kept between
 * requests. The serve_op overloads at the end connect request types to these functions.
 */
#include "workspace/git_read.hpp"

#include <sodium/crypto_hash_sha256.h>

#include <algorithm>
#include <array>

#include "base/saturating.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "workspace/dispatch.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/service.hpp"

namespace qv::workspace {

namespace {

// Seven fields in the order parse_history_record indexes them: id, short id, subject, author name,
// author time in seconds, decorations, parent ids. Adding or moving a field here means changing
// the indexes there. An empty last field still has its separator before it, so a commit without
// parents also yields seven.
constexpr std::string_view kHistoryFormat = "%H%x1f%h%x1f%s%x1f%an%x1f%at%x1f%D%x1f%P";
constexpr char kFieldSeparator = '\x1f';
constexpr char kRecordSeparator = '\x1e';
// The refs git decorates a commit with by default, named on the command line: the owner's
// log.excludeDecoration (or log.initialDecorationSet) would otherwise take some away or add others,
// and named patterns override both.
constexpr std::array<std::string_view, 6> kDecorationRefs = {
    "--decorate-refs=HEAD",       "--decorate-refs=refs/heads/", "--decorate-refs=refs/remotes/",
    "--decorate-refs=refs/stash", "--decorate-refs=refs/tags/",  "--decorate-refs=refs/replace/",
};

// `git log` or `git show` arguments printing kHistoryFormat records.
std::vector<std::string> history_args(std::string_view command, std::string format) {
  // With "format:" git puts a newline between commits instead of after each one, so from the
  // second record on a log record starts with a newline, which parse_history_record strips.
  std::vector<std::string> args = {std::string(command), "--date=unix", "--pretty=format:" + std::move(format)};
  args.insert(args.end(), kDecorationRefs.begin(), kDecorationRefs.end());
  return args;
}

// Pieces of `text` between `sep`, the empty ones included.
std::vector<std::string_view> split(std::string_view text, char sep) {
  // There is always at least one piece, and text that ends in the separator yields a last empty
  // one: "a;b;" cut at ';' gives "a", "b" and "". The pieces are views into the text, which must
  // outlive them.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// The empty tree's id when `oid` names a commit without parents; nothing otherwise (errors
// included: the diff itself then reports them).
std::optional<std::string> root_commit_empty_tree(const GitRunner& git, const std::string& oid) {
  // The output is the commit's id followed by its parents' ids, so one word means a root commit,
  // two an ordinary commit and three or more a merge.
  auto out = git_command(git, {"rev-list", "--parents", "-n", "1", oid, "--"});
  if (!out || out->exit_code != 0) return std::nullopt;
  auto words = split_unicode_white_space(out->out);
  if (words.size() != 1) return std::nullopt;
  // A 64-digit id means the repository names its objects with SHA-256, where the empty tree has
  // another id than under SHA-1.
  if (words[0].size() == 64) return "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";
  return "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
}

WorkspaceError invalid_commit_id() { return invalid_request_error("invalid commit id"); }

}  // namespace

// Callers put the id on a git command line before the "--". Since only hex digits pass, it cannot
// start with a dash and be read as an option, nor carry revision syntax such as ".." or "^".
bool is_commit_id(std::string_view oid) {
  if (oid.size() < 4 || oid.size() > 64) return false;
  return std::all_of(oid.begin(), oid.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Every letter without a case of its own, 'M' and 'T' among them, reads as modified. The '?' of
// untracked files is handled by parse_git_status before it gets here.
std::string_view git_status_word(char letter) {
  switch (letter) {
    case 'A': return "added";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'R': return "renamed";
    case 'U': return "conflict";
    default: return "modified";
  }
}

// The digest depends on the order of the changes, so equal states give equal fingerprints only
// when the list is sorted the same way; parse_git_status sorts before it calls this.
std::string git_status_fingerprint(std::string_view branch, const std::vector<proto::GitChange>& changes) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  auto feed = [&](std::string_view s) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  feed(branch);
  for (const auto& c : changes) {
    feed(c.path);
    feed(c.status);
    // The explicit length matters for the zero byte: a view made from the bare literal would stop
    // at the NUL and feed nothing.
    feed(c.staged ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
    if (c.old_path) feed(*c.old_path);
  }
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return to_hex(digest);
}

// Walks the NUL-separated entries, each two status letters, a space and a path. One entry can give
// two changes, because the first letter describes the index and the second the work tree. A path
// that cannot be turned into a project path fails the whole status instead of being left out.
WsResult<proto::GitStatus> parse_git_status(std::string_view branch_output, std::string_view status_output,
                                            std::string_view root, std::string_view toplevel) {
  std::vector<std::string_view> pieces;
  for (auto piece : split(status_output, '\0')) {
    // The output ends with a NUL, which leaves an empty last piece.
    if (!piece.empty()) pieces.push_back(piece);
  }
  std::vector<proto::GitChange> changes;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // Two letters and a space come before the path, so anything shorter has no path to cut at
    // offset 3.
    if (piece.size() < 3) continue;
    char x = piece[0];
    char y = piece[1];
    auto path = project_relative_git_path(root, toplevel, to_utf8_lossy(piece.substr(3)));
    if (!path) return fail(std::move(path).error());
    std::optional<std::string> old_path;
    // With -z a rename or copy is written new path first and the old path as a piece of its own:
    // "R  new", then "old". The ++i below consumes that second piece; otherwise the loop would
    // read the old path as an entry with status letters.
    if (x == 'C' || x == 'R' || y == 'R' || y == 'C') {
      if (i + 1 >= pieces.size()) return fail(invalid_request_error("missing original path for renamed git entry"));
      auto old = project_relative_git_path(root, toplevel, to_utf8_lossy(pieces[++i]));
      if (!old) return fail(std::move(old).error());
      old_path = std::move(*old);
    }
    // An untracked file has '?' in both columns. Without this branch it would be listed twice, as
    // a staged and an unstaged modification.
    if (x == '?' && y == '?') {
      changes.push_back(proto::GitChange{*path, std::nullopt, "untracked", false});
      continue;
    }
    // "MM a.txt" yields a staged and an unstaged "modified" change for the same path, while "M
    // a.txt" yields only the staged one. For a rename both changes carry the old path.
    if (x != ' ') changes.push_back(proto::GitChange{*path, old_path, std::string(git_status_word(x)), true});
    if (y != ' ') changes.push_back(proto::GitChange{*path, old_path, std::string(git_status_word(y)), false});
  }
  // Orders by the bytes of the path, with the staged change of a path ahead of its unstaged one.
  std::stable_sort(changes.begin(), changes.end(), [](const proto::GitChange& a, const proto::GitChange& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.staged && !b.staged;
  });
  std::string name = to_utf8_lossy(trim_unicode_white_space(branch_output));
  // Must be computed before the return statement moves the name and the changes away. On a
  // detached HEAD git prints no branch, so the name is empty.
  std::string fingerprint = git_status_fingerprint(name, changes);
  return proto::GitStatus{std::move(name), std::move(changes), std::move(fingerprint)};
}

WsResult<proto::GitStatus> handle_git_status(const GitRunner& git) {
  if (auto ok = ensure_git_repository(git); !ok) return fail(std::move(ok).error());
  auto branch = run_git_checked(git, {"branch", "--show-current"});
  if (!branch) return fail(std::move(branch).error());
  // With --untracked-files=all git lists the files inside an untracked directory one by one
  // instead of the directory alone, whatever status.showUntrackedFiles says.
  auto status = git_command(git, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."});
  if (!status) return fail(std::move(status).error());
  if (auto failure = git_failure_error(*status)) return fail(std::move(*failure));
  // Git prints porcelain paths relative to the top of the work tree even when it runs in a
  // subdirectory, so the parser needs both directories to convert them.
  auto place = repository_place(git);
  if (!place) return fail(std::move(place).error());
  return parse_git_status(*branch, status->out, place->project, place->toplevel);
}

// Fills the head part first, then derives the counts from a complete status, so a summary costs a
// full status run as well. Callers that need no counts can use git_summary_head alone.
WsResult<proto::GitSummary> handle_git_summary(const GitRunner& git) {
  if (auto ok = ensure_git_repository(git); !ok) return fail(std::move(ok).error());
  auto summary = git_summary_head(git);
  if (!summary) return summary;
  auto status = handle_git_status(git);
  if (!status) return fail(std::move(status).error());
  for (const auto& change : status->changes) {
    // Untracked changes carry staged = false, so they must be picked out first or they would count
    // as unstaged. A file changed in both the index and the work tree counts once in each of those
    // totals.
    if (change.status == "untracked") {
      ++summary->untracked_count;
    } else if (change.staged) {
      ++summary->staged_count;
    } else {
      ++summary->unstaged_count;
    }
  }
  summary->fingerprint = std::move(status->fingerprint);
  return summary;
}

// Only a git that could not be run, or a failing branch or count command, is an error here. A
// branch without an upstream is a normal answer with the upstream unset and both counts left
// alone.
WsResult<proto::GitSummary> git_summary_head(const GitRunner& git) {
  auto branch = run_git_checked(git, {"branch", "--show-current"});
  if (!branch) return fail(std::move(branch).error());
  proto::GitSummary summary;
  summary.branch = std::string(trim_unicode_white_space(*branch));

  // Uses git_command and looks at the exit code itself, because git exits with an error when the
  // branch has no upstream.
  auto upstream = git_command(git, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!upstream) return fail(std::move(upstream).error());
  if (upstream->exit_code == 0) {
    std::string name(trim_unicode_white_space(to_utf8_lossy(upstream->out)));
    if (!name.empty()) {
      // Prints two numbers, first the commits only on the left side (HEAD), then those only on the
      // right (the upstream). "2 1" therefore means 2 ahead and 1 behind.
      auto counts = run_git_checked(git, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
      if (!counts) return fail(std::move(counts).error());
      auto words = split_unicode_white_space(*counts);
      auto count_at = [&](size_t i) -> uint32_t {
        // A missing word, a non-number or a value above 32 bits counts as 0 instead of failing the
        // summary.
        if (i >= words.size()) return 0;
        auto v = parse_decimal_u64(words[i]);
        return v && *v <= UINT32_MAX ? static_cast<uint32_t>(*v) : 0;
      };
      summary.ahead = count_at(0);
      summary.behind = count_at(1);
      summary.upstream = std::move(name);
    }
  }
  return summary;
}

// Cuts one page out of the complete output. The cursor is a byte offset into that output, not into
// the text already sent, which can be longer where bytes were repaired.
proto::ContentPage git_output_page(std::string_view output, const std::optional<std::string>& cursor,
                                   uint32_t max_bytes) {
  const size_t total = output.size();
  // A cursor that is no decimal number starts again at the first byte, and one past the end is
  // clamped to it, giving an empty last page without a next cursor.
  uint64_t requested = cursor ? parse_decimal_u64(*cursor).value_or(0) : 0;
  const size_t start = static_cast<size_t>(std::min<uint64_t>(requested, total));
  // A request for 0 bytes is treated as 1, since an empty window could never move the cursor on.
  const size_t size = max_bytes == 0 ? 1 : std::min(max_bytes, kGitDiffPageLimit);
  size_t end = std::min(start + size, total);

  proto::ContentPage page;
  if (start < total) {
    // The longest valid prefix of the window is where stepping the end back byte by byte stops.
    if (auto fault = check_utf8(output.substr(start, end - start))) end = start + fault->valid_up_to;
    // With the output "ab€" (5 bytes) and a page size of 3, the window ends inside the euro sign,
    // so the end moves back to 2 and the page is "ab". The next page starts at 2 and holds the
    // whole sign.
    if (end > start) {
      page.bytes.assign(output.begin() + static_cast<std::ptrdiff_t>(start),
                        output.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      // Not UTF-8 at the cursor, or one character larger than the page: repaired characters, at
      // least one, so every page moves the cursor on.
      std::string text;
      size_t at = start;
      while (at < total) {
        auto unit = utf8_unit_at(output, at);
        // An invalid unit costs 3 bytes, the length of the replacement character appended for it,
        // however many input bytes it covers.
        size_t adds = unit.valid ? unit.len : 3;
        // The size limit applies only after the first unit. With a page size of 1 a three-byte
        // character is still sent whole, so a page can exceed a very small limit.
        if (at > start && text.size() + adds > size) break;
        if (unit.valid) {
          text.append(output.substr(at, unit.len));
        } else {
          text.append("\xEF\xBF\xBD");
        }
        at += unit.len;
      }
      // The end counts input bytes consumed, so the next page resumes right after the last unit
      // repaired here.
      end = at;
      page.bytes.assign(text.begin(), text.end());
    }
  }
  if (end < total) {
    page.next_cursor = std::to_string(end);
    page.truncated = true;
  }
  return page;
}

// Each page runs the whole diff again and cuts it at the cursor. The target decides only the
// arguments after the shared options; anything that names a revision or is an option has to come
// before the "--".
WsResult<proto::ContentPage> handle_git_diff(const GitRunner& git, const proto::GitDiffTarget& target,
                                             const std::optional<std::string>& cursor, uint32_t max_bytes) {
  // git diff refreshes a stale index under its lock even without optional locks; with the
  // refresh off it still leaves files whose content matches the index out of the patch. The
  // page is a patch the app may send back: no external diff or text conversion draws it, and its
  // prefixes are git's defaults whatever the owner configured (git_read_settings pins the rest).
  std::vector<std::string> args = {"-c",
                                   "diff.autoRefreshIndex=false",
                                   "diff",
                                   "--no-ext-diff",
                                   "--no-textconv",
                                   "--no-color",
                                   "--src-prefix=a/",
                                   "--dst-prefix=b/"};
  // Set only for a single named path, so that a file name containing '*' or '[' is taken as that
  // name and not as a pattern.
  bool literal = false;
  if (std::holds_alternative<proto::diff_target::WorkingTree>(target)) {
    args.insert(args.end(), {"--", "."});
  } else if (std::holds_alternative<proto::diff_target::Staged>(target)) {
    args.insert(args.end(), {"--cached", "--", "."});
  } else if (const auto* path = std::get_if<proto::diff_target::Path>(&target)) {
    // Called for its check alone: the joined path is dropped, and git gets the project-relative
    // one.
    if (auto joined = join_project_path(git.root(), path->path); !joined) return fail(std::move(joined).error());
    if (path->staged) args.push_back("--cached");
    args.push_back("--");
    args.push_back(path->path);
    literal = true;
  } else {
    const auto& commit = std::get<proto::diff_target::Commit>(target);
    if (!is_commit_id(commit.oid)) return fail(invalid_commit_id());
    // "X^!" of a root commit is X alone, which git diffs against the working tree; a root commit
    // is compared with the empty tree instead, so its page shows what it added.
    if (auto empty = root_commit_empty_tree(git, commit.oid)) {
      // Comparing the empty tree with the commit makes every file of the commit appear as added.
      args.insert(args.end(), {*empty, commit.oid, "--", "."});
    } else {
      // "X^!" stands for X without what its parents reach, so an ordinary commit is compared with
      // its parent.
      args.insert(args.end(), {commit.oid + "^!", "--", "."});
    }
  }
  GitProcess process = git_process(git, std::move(args));
  process.literal_pathspecs = literal;
  auto out = run_git(process);
  if (!out) return fail(std::move(out).error());
  if (auto failure = git_failure_error(*out)) return fail(std::move(*failure));
  return git_output_page(out->out, cursor, max_bytes);
}

// Returns nothing for a record with fewer than seven fields or a time that is no unsigned decimal.
// Line breaks are stripped at both ends first, since the newline git puts between commits would
// otherwise become part of the id.
std::optional<proto::GitHistoryItem> parse_history_record(std::string_view record) {
  while (!record.empty() && (record.front() == '\r' || record.front() == '\n')) record.remove_prefix(1);
  while (!record.empty() && (record.back() == '\r' || record.back() == '\n')) record.remove_suffix(1);
  auto fields = split(record, kFieldSeparator);
  if (fields.size() < 7) return std::nullopt;
  auto seconds = parse_decimal_u64(fields[4]);
  if (!seconds) return std::nullopt;
  proto::GitHistoryItem item;
  item.oid = to_utf8_lossy(fields[0]);
  item.short_oid = to_utf8_lossy(fields[1]);
  item.subject = to_utf8_lossy(fields[2]);
  item.author = to_utf8_lossy(fields[3]);
  // Seconds become milliseconds, 1700000000 to 1700000000000; a value too large for the product
  // saturates instead of wrapping.
  item.authored_at_unix_ms = sat_mul(*seconds, 1000);
  // Git joins decorations with a comma and a space: "HEAD -> main, tag: v1" becomes "HEAD -> main"
  // and "tag: v1". A commit without any gives one empty piece, which is skipped.
  for (auto piece : split(fields[5], ',')) {
    auto name = trim_unicode_white_space(piece);
    if (!name.empty()) item.decorations.push_back(to_utf8_lossy(name));
  }
  item.parent_oids = split_unicode_white_space(fields[6]);
  for (auto& parent : item.parent_oids) parent = to_utf8_lossy(parent);
  return item;
}

// The cursor is the number of matching commits to skip, so it only makes sense with the same
// query, author and reference it was issued for. Unlike a diff cursor, one that does not parse is
// an error.
WsResult<proto::GitHistoryPage> handle_git_history(const GitRunner& git, std::string_view query,
                                                   std::string_view author, std::string_view reference,
                                                   const std::optional<std::string>& cursor, uint16_t limit) {
  if (auto ok = ensure_git_repository(git); !ok) return fail(std::move(ok).error());
  uint64_t skip = 0;
  if (cursor) {
    auto parsed = parse_decimal_u64(*cursor);
    if (!parsed) return fail(invalid_request_error("invalid history cursor"));
    skip = *parsed;
  }
  const uint16_t page = limit == 0 ? 1 : std::min(limit, kGitHistoryPageLimit);
  std::vector<std::string> args = history_args("log", std::string(kHistoryFormat) + "%x1e");
  // Asks for one commit more than the page holds; its presence shows that another page follows.
  args.insert(args.end(), {"--skip=" + std::to_string(skip), "-n", std::to_string(page + 1)});
  query = trim_unicode_white_space(query);
  author = trim_unicode_white_space(author);
  reference = trim_unicode_white_space(reference);
  // The filters must be added before the reference, because "--end-of-options" below would make
  // git read them as revisions.
  if (!query.empty()) args.push_back("--grep=" + std::string(query));
  if (!author.empty()) args.push_back("--author=" + std::string(author));
  if (!reference.empty()) {
    if (reference.front() == '-') return fail(invalid_request_error("invalid history reference"));
    // Resolving the reference first turns an unknown name into a plain request error before the
    // log runs. The "^{commit}" suffix also accepts an annotated tag by following it to its
    // commit, and rejects a name that leads to no commit.
    auto check = git_command(
        git, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(reference) + "^{commit}"});
    if (!check) return fail(std::move(check).error());
    if (check->exit_code != 0) return fail(invalid_request_error("invalid history reference"));
    args.push_back("--end-of-options");
    args.emplace_back(reference);
  }
  args.insert(args.end(), {"--", "."});
  auto text = run_git_checked(git, std::move(args));
  if (!text) return fail(std::move(text).error());

  proto::GitHistoryPage result;
  // Each record ends with the separator, so the last piece is empty; the parser returns nothing
  // for it and it drops out.
  for (auto record : split(*text, kRecordSeparator)) {
    if (auto item = parse_history_record(record)) result.items.push_back(std::move(*item));
  }
  // With skip 40 and a page of 20, a 21st item is cut off and the next cursor is "60", where that
  // item comes first.
  if (result.items.size() > page) {
    result.items.resize(page);
    result.next_cursor = std::to_string(sat_add(skip, page));
  }
  return result;
}

namespace {
// Unlike the status answer, this keeps git's own code in lower case, including a similarity score:
// "R100" becomes "r100". No old path is filled in, since for a rename the path text holds both
// names.
proto::GitChange name_status_change(std::string_view status, std::string_view path) {
  return proto::GitChange::from_fs(path, std::nullopt, to_lower_ascii(to_utf8_lossy(status)), false);
}
}  // namespace

// Cuts at the first tab only, so the line of a rename keeps its old and new path together, still
// separated by their tab.
std::optional<proto::GitChange> parse_name_status_line(std::string_view line) {
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return name_status_change(line.substr(0, tab), line.substr(tab + 1));
}

std::vector<proto::GitChange> parse_name_status_z(std::string_view output) {
  std::vector<proto::GitChange> changes;
  auto fields = split(output, '\0');
  // A record is its status and one path (two for a rename or copy), each ended by a NUL: the
  // field after its last path must exist, or the record is unfinished.
  for (size_t i = 0; i < fields.size() && !fields[i].empty();) {
    const std::string_view status = fields[i];
    const bool two_paths = status[0] == 'R' || status[0] == 'C';
    const size_t next = i + (two_paths ? 3 : 2);
    // "M", "a" and the empty piece after the last NUL make three fields: next is 2, the record is
    // complete and the empty field ends the loop. Without the closing NUL there are only two
    // fields and the record is dropped.
    if (next >= fields.size()) break;
    changes.push_back(two_paths
                          ? name_status_change(status, std::string(fields[i + 1]) + '\t' + std::string(fields[i + 2]))
                          : name_status_change(status, fields[i + 1]));
    i = next;
  }
  return changes;
}

// Collects four parts with separate git runs: the header record, the message, the changed paths
// and a diff page. If one fails, the whole answer does. The cursor and size apply to the diff
// only, so each further page fetches the other parts again.
WsResult<proto::GitCommitDetail> handle_git_commit_detail(const GitRunner& git, std::string_view oid,
                                                          const std::optional<std::string>& cursor,
                                                          uint32_t max_bytes) {
  if (!is_commit_id(oid)) return fail(invalid_commit_id());
  const std::string id(oid);
  auto header_args = history_args("show", std::string(kHistoryFormat));
  // The -s option suppresses the patch, leaving just the one record on the output.
  header_args.insert(header_args.end(), {"-s", id});
  auto header = run_git_checked(git, std::move(header_args));
  if (!header) return fail(std::move(header).error());
  auto item = parse_history_record(*header);
  if (!item) return fail(invalid_request_error("invalid commit detail"));
  // %B is the whole raw message, so the body repeats the subject line already held in the item.
  auto body = run_git_checked(git, {"show", "-s", "--pretty=format:%B", id});
  if (!body) return fail(std::move(body).error());
  // --root: a root commit lists what it added, as its diff page shows it; other commits are
  // unaffected. -z: without it git C-quotes names with non-ASCII bytes, tabs or line breaks.
  auto names =
      run_git_checked(git, {"diff-tree", "--no-commit-id", "--name-status", "-z", "-r", "--root", id, "--", "."});
  if (!names) return fail(std::move(names).error());
  proto::GitCommitDetail detail;
  detail.item = std::move(*item);
  detail.body = to_utf8_lossy(*body);
  detail.changed_paths = parse_name_status_z(*names);
  auto diff = handle_git_diff(git, proto::diff_target::Commit{id}, cursor, max_bytes);
  if (!diff) return fail(std::move(diff).error());
  detail.diff = std::move(*diff);
  return detail;
}

// Expects the full name, short name and object id separated by tabs, and returns nothing with
// fewer than two tabs. A third tab ends the id and whatever follows it is ignored.
std::optional<proto::GitRef> parse_ref_line(std::string_view line, std::string_view current_branch) {
  size_t first = line.find('\t');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = line.find('\t', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  size_t third = line.find('\t', second + 1);
  const std::string_view name = line.substr(0, first);
  const std::string_view short_name = line.substr(first + 1, second - first - 1);
  proto::GitRef ref;
  ref.name = to_utf8_lossy(name);
  ref.short_name = to_utf8_lossy(short_name);
  ref.oid = to_utf8_lossy(line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1));
  // The kind comes from the full name, because a local branch's short name may contain a slash
  // just like a remote one's. What is neither a head nor a tag counts as remote.
  if (ref.name.starts_with("refs/heads/")) {
    ref.kind = "local";
  } else if (ref.name.starts_with("refs/tags/")) {
    ref.kind = "tag";
  } else {
    ref.kind = "remote";
  }
  // Compares the bytes as git printed them, before repair, so two odd names that repair to the
  // same text are not confused. On a detached HEAD the branch is empty and no ref is current.
  ref.current = ref.kind == "local" && !current_branch.empty() && short_name == current_branch;
  return ref;
}

WsResult<std::vector<proto::GitRef>> handle_git_list_refs(const GitRunner& git) {
  auto current = run_git_checked(git, {"branch", "--show-current"});
  if (!current) return fail(std::move(current).error());
  auto text = run_git_checked(git, {"for-each-ref", "--format=%(refname)%09%(refname:short)%09%(objectname)",
                                    "refs/heads", "refs/remotes", "refs/tags"});
  if (!text) return fail(std::move(text).error());
  std::string_view branch = trim_unicode_white_space(*current);
  std::vector<proto::GitRef> refs;
  // The empty piece after the last newline has no tab, so parse_ref_line drops it.
  for (auto line : split(*text, '\n')) {
    if (auto ref = parse_ref_line(line, branch)) refs.push_back(std::move(*ref));
  }
  return refs;
}

// The serve_op overloads differ by request type. Each runs its handler on the service's git
// runner, and answer_as is given the kind that matches the handler's result.
proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitSummary&&) {
  return answer_as<answer_kind::kGitSummary>(handle_git_summary(service.git()));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitStatus&&) {
  return answer_as<answer_kind::kGitStatus>(handle_git_status(service.git()));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitDiff&& a) {
  return answer_as<answer_kind::kGitDiff>(handle_git_diff(service.git(), a.target, a.cursor, a.max_bytes));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitHistory&& a) {
  return answer_as<answer_kind::kGitHistory>(
      handle_git_history(service.git(), a.query, a.author, a.reference, a.cursor, a.limit));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitCommitDetail&& a) {
  return answer_as<answer_kind::kGitCommitDetail>(
      handle_git_commit_detail(service.git(), a.oid, a.cursor, a.max_bytes));
}

proto::WorkspaceResult serve_op(WorkspaceService& service, proto::req::GitListRefs&&) {
  return answer_as<answer_kind::kGitRefs>(handle_git_list_refs(service.git()));
}

}  // namespace qv::workspace
