#pragma once
// Running `git` for the workspace: one process per call, in the project root, fed and drained
// through pipes, bounded in time (120 s) and output (2 MiB per stream), stopped when the request
// is cancelled; plus the helpers the git operations share.
//
// Threading: every call blocks the calling thread (a pool thread serving one request) until git
// has ended or been stopped. The runner keeps no state between calls but the write lock; the
// request's cancel flag is read through cancel_requested() on the calling thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace/errors.hpp"
#include "workspace/project_paths.hpp"

namespace qv::workspace {

// Bytes kept of each output stream. More fails a read, whatever git's exit code; a write is
// answered by its exit status, with the last bytes of stderr kept for its failure text.
inline constexpr size_t kGitOutputLimit = 2097152;
// A failure text longer than this is cut to 4093 bytes plus "…".
inline constexpr size_t kGitFailureMessageLimit = 4096;

struct GitTimings {
  // From the readers' start; the request's deadline, when sooner, stops git as a cancel does.
  std::chrono::milliseconds time_limit{120000};
  std::chrono::milliseconds tick{20};  // between checks for an exit or a cancel
};

// The git write lock of one service: one repository change at a time. A second writer is turned
// away at once ("workspace is busy"), never queued. A writer that unwinds (an exception passes
// its guard) leaves the repository in an unknown state, so the lock is marked broken and turns
// every later writer away too.
class GitWriteLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class GitWriteLock;
    explicit Guard(GitWriteLock& lock) : lock_(&lock), exceptions_(std::uncaught_exceptions()) {}
    GitWriteLock* lock_;
    int exceptions_;
  };

  // One try, never a wait.
  WsResult<Guard> try_lock();
  bool broken() const { return broken_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> broken_{false};
};

// The git part of one workspace service: the project it runs git in, and the write lock that
// copies of it share.
class GitRunner {
 public:
  GitRunner(ProjectRoot root, std::string project_id) : root_(std::move(root)), project_id_(std::move(project_id)) {}
  const std::string& root() const { return root_.path(); }
  // The project as opened: git starts in it, and paths are found below it.
  const ProjectRoot& project_root() const { return root_; }
  const std::string& project_id() const { return project_id_; }
  const GitTimings& timings() const { return timings_; }
  void set_timings(GitTimings timings) { timings_ = timings; }
  GitWriteLock& write_lock() const { return *write_lock_; }

 private:
  ProjectRoot root_;
  std::string project_id_;
  GitTimings timings_;
  std::shared_ptr<GitWriteLock> write_lock_ = std::make_shared<GitWriteLock>();
};

// One git process: arguments given element by element (no shell), run in `root`.
struct GitProcess {
  ProjectRoot root;
  std::vector<std::string> args;
  // GIT_LITERAL_PATHSPECS=1: the request's paths name files, never pathspec magic or globs.
  bool literal_pathspecs = false;
  GitTimings timings;
  // Only the run that makes a write's change keeps git's optional locks and the owner's settings
  // of how git prints. Every other run (reads, probes, the summary after a write) has the locks
  // off, so looking at the repository never takes `.git/index.lock` from the user's own git
  // working in it at the same time, and prints as git does by default (git_read_settings).
  // A write's run may run hooks and other programs; no failure after its start is retryable,
  // since the change may have been made, and a stop says so.
  // Every run is answered by what git wrote once it has exited: a hook's child still holding the
  // pipes is not waited for, and its end of them is closed.
  bool changes_repository = false;
};

struct GitOutput {
  std::string out;
  std::string err;
  uint32_t exit_code = 0;  // 0: success
  bool err_tail = false;   // a write's stderr passed the limit: `err` holds its last bytes
};

// The `-c` settings every run but a write's own carries before its arguments: what the owner's
// configuration may set to change the shape of what git prints (prefixes and paths of a diff,
// its context, quoting, colour, abbreviation, encoding, decorations, signatures, renames) is
// pinned to git's default, so a read parses what it expects, and a diff it gives applies, sent
// back unchanged, to the files it names. What git does (hooks, whitespace rules, signing, the
// file system monitor) stays the owner's.
const std::vector<std::string>& git_read_settings();

GitProcess git_process(const GitRunner& runner, std::vector<std::string> args);
// The run that makes a write's change (GitProcess::changes_repository).
GitProcess git_change_process(const GitRunner& runner, std::vector<std::string> args);

// The environment git runs with: ours, without the variables that would point git at another
// repository or index, with prompts off and the C locale. Every run but a write's own also goes
// without GIT_DIFF_OPTS, which would set a diff's context over git_read_settings.
std::vector<std::string> git_environment(bool literal_pathspecs, bool changes_repository);

// Runs git to its end. `input` (even empty) is written to its standard input, which is otherwise
// the null device. A non-zero exit is not an error here. A cancel or the request's deadline stops
// git (its whole process group) within a tick. Once git has exited, the answer is what it wrote:
// no run waits for a process git's hooks left holding the pipes.
WsResult<GitOutput> run_git(const GitProcess& process, const std::optional<std::string>& input = std::nullopt);

// run_git without input, in the runner's project.
WsResult<GitOutput> git_command(const GitRunner& runner, std::vector<std::string> args);

// Nothing for exit 0; otherwise a `conflict` error with git's cleaned, redacted and shortened
// standard error ("Git command failed" when nothing is left of it).
std::optional<WorkspaceError> git_failure_error(const GitOutput& output);
// The failure text alone, for tests and callers that word their own error. `tail`: the bytes
// are the end of a longer text, so a text over the limit keeps its end, not its start; the word
// the cut fell in is dropped, as it may be the rest of a URL whose user information would then
// escape redaction.
std::string git_failure_message(std::string_view stderr_bytes, bool tail = false);

// git_command, then git_failure_error; the standard output as text (invalid UTF-8 replaced).
WsResult<std::string> run_git_checked(const GitRunner& runner, std::vector<std::string> args);

// "current project is not a Git repository" unless `git rev-parse --git-dir` succeeds; git's own
// reason where it refuses a repository that belongs to another user ("dubious ownership").
WsResult<void> ensure_git_repository(const GitRunner& runner);

// The object id `revision` names, or nothing (errors included).
std::optional<std::string> resolve_revision(const GitRunner& runner, std::string_view revision);

// The canonical top-level directory of the repository.
WsResult<std::string> repository_toplevel(const GitRunner& runner);

// Where the project lies in its repository, as git finds it from the directory the service holds.
// Git names that directory where it is now, which is not the path the service started with once
// the project has been moved; paths git prints are judged against `project`, never that path.
struct RepositoryPlace {
  std::string toplevel;  // canonical top-level directory
  std::string project;   // `toplevel` joined with the project's prefix in the repository
};
WsResult<RepositoryPlace> repository_place(const GitRunner& runner);

// Refuses every repository change where git has no work tree: in a bare repository, or inside a
// `.git` directory, the project's files are the repository's own (refs, objects, config), and a
// change meant for a work tree would destroy them (a discard deleting an "untracked" packed-refs).
// Git decides; a project that is no repository at all gets git's own failure.
WsResult<void> require_work_tree(const GitRunner& runner);

// Refuses `operation` (it would affect the whole repository) without a work tree, as
// require_work_tree, and in a project below the top level.
WsResult<void> require_repository_root(const GitRunner& runner, std::string_view operation);

// A path as git prints it (relative to `toplevel`) as a project-relative "/" path; `root` is the
// project as git sees it (RepositoryPlace::project).
WsResult<std::string> project_relative_git_path(std::string_view root, std::string_view toplevel,
                                                std::string_view git_path);

// (before the first TAB, after it) for every line holding a TAB.
std::vector<std::pair<std::string, std::string>> split_tab_pairs(std::string_view text);

// An unsigned decimal with an optional leading "+", as git's counters and the cursors are read.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace qv::workspace
