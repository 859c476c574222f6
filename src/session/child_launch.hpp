#pragma once
// Preparing the local terminal and the child: raw mode, banner labels, program and environment,
// the child launched on a pseudo terminal and owned until it is reaped, and taking the output
// thread down after the child exited.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/launch_target.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/termination.hpp"
#include "session/run_end.hpp"

namespace qv::session {

// Raw mode for the local terminal when standard input is one; writes ESC[?1004l (focus reports
// off) in every case. True when raw mode is on and must be restored.
bool enable_local_raw_mode();
void restore_local_raw_mode();

struct BannerLabels {
  std::optional<std::string> project;
  std::optional<std::string> kind;
};
BannerLabels build_banner_labels(const qv::LaunchTarget& target);
// Printable characters only (no C0, DEL or C1), trimmed; none when nothing is left.
std::optional<std::string> sanitize_printable(std::string_view text);

struct ResolvedProgram {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ResolvedProgram&) const = default;
};
// Every program is started as it is, with its arguments unchanged, and found along PATH when
// spawned.
ResolvedProgram resolve_program_path(const std::string& program, const std::vector<std::string>& args);

// The child's environment: the program's own, then edits. A name maps to a value or to removal.
// Names compare case-sensitively, as POSIX environments do.
class ChildEnv {
 public:
  static ChildEnv from_current_process();
  static ChildEnv from_entries(const std::vector<std::string>& entries);
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  void remove(const std::string& name) { vars_[name] = std::nullopt; }
  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> entries() const;  // NAME=VALUE for every variable still set

 private:
  std::map<std::string, std::optional<std::string>> vars_;
};

// Session edits: TERM, COLUMNS/LINES, terminal identity variables, auto-title, codex colours.
void build_child_env(ChildEnv& env, std::string_view kind);
// The runner's edits: GUI state and bridge variables removed, PATH kept when it is valid UTF-8.
void complete_relay_child_env(ChildEnv& env);

// A launched child, owned until something else takes over reaping it. Dropped (or killed) while
// still owned it is killed and reaped, so a start that fails half way leaves no agent running
// unseen.
class LaunchedChild {
 public:
  LaunchedChild() = default;
  explicit LaunchedChild(platform::ChildProcess child) : child_(std::move(child)) {}
  LaunchedChild(LaunchedChild&& o) noexcept : child_(std::exchange(o.child_, {})) {}
  LaunchedChild& operator=(LaunchedChild&& o) noexcept;
  ~LaunchedChild() { kill_and_reap(); }
  const platform::ChildProcess& process() const { return child_; }
  // The caller reaps it from here on (a thread waiting for it, or a wait that returned).
  platform::ChildProcess release() { return std::exchange(child_, {}); }
  // Blocks until the killed child is reaped; nothing once released.
  void kill_and_reap();

 private:
  platform::ChildProcess child_;
};

// A child told that its terminal closed (SIGHUP) gets this long to save its work and exit before
// it is killed: enough for an agent to write down its state, short for whoever asked us to end.
inline constexpr std::chrono::milliseconds kHangupGrace{2000};

// From here on the terminating signals end the run in order (wait_for_child) instead of the process;
// none (logged) when that cannot be arranged.
std::shared_ptr<platform::TerminationWatch> watch_termination();

// Blocks until the child exits. When `ending` reports a terminating signal first, or `output`
// a failed write of the child's output, the log names it, the child is hung up as by a closing
// terminal (SIGHUP to its process group), and the group is killed when the child is still there
// kHangupGrace later.
Result<platform::ExitStatus> wait_for_child(const platform::ChildProcess& child,
                                            const platform::TerminationWatch* ending, std::string_view program,
                                            const OutputFailure* output = nullptr);

// What would keep the target's child from starting, found before anything is shown, written or
// connected: a project directory that is missing or no directory, or a program the spawn would
// not find along the PATH of `env` or could not run. The errors are those the launch itself gives.
Result<void> check_startable(const qv::LaunchTarget& target, const qv::Env& env = qv::Env::process());

// The child of `target` started on a new pseudo terminal of `size` with environment `env`; the
// slave side is closed here, so the master sees the end of output when the child is gone. Checks
// check_startable first.
struct PtyChild {
  platform::PtyMaster master;
  LaunchedChild child;
};
Result<PtyChild> launch_on_pty(const qv::LaunchTarget& target, const ChildEnv& env, platform::TermSize size);

// A thread whose end can be checked without blocking, so it can be joined with a deadline, or
// awaited from the event loop, and left behind when it stays blocked. An exception that ends
// the body is kept as its panic.
class SessionThread {
 public:
  SessionThread() = default;
  // `body` may be move-only; what it returns is dropped.
  template <class Body>
  explicit SessionThread(Body body) : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_, body = std::move(body)]() mutable {
      try {
        (void)body();
      } catch (...) {
        shared->panic = std::current_exception();
      }
      shared->finished = true;
    });
  }
  SessionThread(SessionThread&&) = default;
  SessionThread& operator=(SessionThread&&) = default;
  // A thread still running is left behind.
  ~SessionThread();
  bool joinable() const { return thread_.joinable(); }
  bool finished() const { return shared_ && shared_->finished; }
  // Joins (waits for the body to end); true when it ended by an exception.
  bool join();
  // Leaves the thread behind; it keeps its own state alive until it ends.
  void detach();

 private:
  struct Shared {
    std::atomic<bool> finished{false};
    std::exception_ptr panic;
  };
  std::thread thread_;
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::chrono::milliseconds kOutputThreadJoinLimit{2000};
inline constexpr std::chrono::milliseconds kThreadJoinPoll{20};
// How a thread waited for with a deadline ended: left behind when it stalled, cut when the run
// was asked to end (EndRequest).
enum class ThreadEnd { Joined, Panicked, LeftBehind, Cut };
// One check of the thread: joined once it has ended (also when it never started or was already
// joined), none while it runs.
std::optional<ThreadEnd> try_join(SessionThread& thread);
// The deadline rule of every wait for a thread: try_join, else left behind (detached) once
// `until` has passed, else none (look again after kThreadJoinPoll).
std::optional<ThreadEnd> join_by(SessionThread& thread, std::chrono::steady_clock::time_point until);
// Logs a panic of the output pump, or that it was left behind (its payload may hold child output,
// so only its presence is logged).
void log_output_thread_end(ThreadEnd end);
// Blocks until the thread ends within `deadline`, else detaches it. For plain threads; the
// event loop awaits the same steps instead. Never fails.
void join_pty_output_thread(SessionThread&& thread, std::chrono::milliseconds deadline = kOutputThreadJoinLimit);

// Bytes the output thread has handed on: written to the local terminal or queued for the app.
using OutputProgress = std::atomic<std::uint64_t>;
// Every byte the child wrote is delivered before the run ends, however slowly the output is read
// (a pager, a slow link, a terminal not read for a while). Only an output that takes nothing at
// all for this long is given up on: a reader gone for good must not keep the process for ever,
// and a person paging through the output or a stalled link takes well under this.
inline constexpr std::chrono::milliseconds kOutputStallLimit{std::chrono::minutes(5)};
// When an output that still takes the child's last bytes is given up on: once what was delivered
// has not moved for the limit. Decided here, polled by the join.
class OutputStall {
 public:
  OutputStall(std::uint64_t delivered, std::chrono::milliseconds limit, std::chrono::steady_clock::time_point now)
      : seen_(delivered), limit_(limit), since_(now) {}
  bool given_up(std::uint64_t delivered, std::chrono::steady_clock::time_point now);
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::uint64_t seen_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point since_;
};
// One check of the output thread after the child's exit: joined once it has ended, left behind
// (detached) once `stall` gives up, cut (detached) once `ending` cuts the wait, none while it
// still delivers (look again after kThreadJoinPoll).
std::optional<ThreadEnd> join_delivering(SessionThread& thread, const OutputProgress& delivered, OutputStall& stall,
                                         EndRequest* ending = nullptr);
// Logs how the output thread ended; a give-up is also the run's error ("the output took nothing
// for 300 s; the end of the child's output is lost"), logged as WARN. A cut is no error: the run
// was asked to end.
Result<void> output_thread_outcome(ThreadEnd end, std::chrono::milliseconds stall_limit);
// Blocks until the output thread has delivered everything and ended, or gives it up or cuts it
// as above.
ThreadEnd finish_pty_output_thread(SessionThread&& thread, const OutputProgress& delivered,
                                   std::chrono::milliseconds stall_limit = kOutputStallLimit,
                                   EndRequest* ending = nullptr);

}  // namespace qv::session
