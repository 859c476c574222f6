#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/exec_format.hpp"
#include "platform/fd.hpp"
#include "platform/spawn_core.hpp"

extern char** environ;

namespace qv::platform {

struct ChildState {
  pid_t pid = -1;
  Fd pidfd;                // readable once the child has exited; invalid where the kernel lacks it
  bool own_group = false;  // the child leads a process group of its own
  std::mutex mu;
  std::optional<ExitStatus> status;  // set once reaped
};

namespace {

Error errno_error(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

ExitStatus decode_wait_status(int ws) {
  ExitStatus s;
  if (WIFEXITED(ws)) {
    s.code = static_cast<std::uint32_t>(WEXITSTATUS(ws));
  } else if (WIFSIGNALED(ws)) {
    s.code = 1;
    s.signal = signal_name(WTERMSIG(ws));
    s.signal_number = WTERMSIG(ws);
  }
  return s;
}

// Reaps the child under the lock if it has exited; `block` waits for it.
Result<std::optional<ExitStatus>> reap(ChildState& st, bool block) {
  if (block) {
    // Wait without reaping, so kill() can still tell a live pid from a recycled one.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) break;  // reaped by another waiter
      return fail(errno_error("waitid", errno));
    }
  }
  std::lock_guard lock(st.mu);
  if (st.status) return st.status;
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(st.pid, &ws, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(errno_error("waitpid", errno));
  if (r == 0) return std::optional<ExitStatus>{};
  st.status = decode_wait_status(ws);
  return st.status;
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool request_has_nul(const SpawnRequest& req) {
  if (has_nul(req.program) || (req.cwd && has_nul(*req.cwd))) return true;
  for (const auto& a : req.args) {
    if (has_nul(a)) return true;
  }
  for (const auto& e : req.env) {
    if (has_nul(e)) return true;
  }
  return false;
}

Failure<ProcessError> start_error(int err, const std::string& what) {
  return fail(ProcessError{ProcessError::Stage::Start, err, errno_error(what, err)});
}

// The PATH a bare program name is searched along: the child's own, else ours, else the usual one.
std::string spawn_search_path(const SpawnRequest& req) {
  if (auto value = env_lookup(req.env, "PATH")) return *value;
  const char* own = std::getenv("PATH");
  return own ? own : "/usr/local/bin:/usr/bin:/bin";
}

enum class Stage : int { Setsid = 1, Ctty, Dup, Chdir, Exec };

// What the child does between fork and exec, all of it made ready before the fork.
struct ChildPlan {
  detail::StdioPlan stdio;
  int err_fd = -1;  // the pipe a failure is reported on (close-on-exec)
  int cwd_dir = -1;
  const char* cwd = nullptr;
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fd_limit = 0;
};

// The child's code makes system calls itself and never enters a sanitizer's runtime: its wrappers
// and bookkeeping take locks that another thread of the parent may have held at the fork, and the
// child would wait for them for ever.
#define QV_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

[[noreturn]] QV_CHILD_CODE void child_fail(int pipe_fd, Stage stage, int err) {
  int msg[2] = {static_cast<int>(stage), err};
  ::syscall(SYS_write, pipe_fd, msg, sizeof msg);
  for (;;) ::syscall(SYS_exit_group, 127);
}

// Default signal actions, no signal blocked, a session and terminal of its own, the planned
// descriptors, the directory, exec. Errno is read right after each failed call.
[[noreturn]] QV_CHILD_CODE void run_child(const ChildPlan& p) {
  // All zero is the default action with no flags and an empty mask in every layout the kernel's
  // sigaction has; exec would keep an ignored signal ignored.
  const unsigned long dfl[4] = {0, 0, 0, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof(unsigned long));
  }
  if (p.stdio.new_session && ::syscall(SYS_setsid) < 0) child_fail(p.err_fd, Stage::Setsid, errno);
  if (p.stdio.controlling_tty >= 0 && ::syscall(SYS_ioctl, p.stdio.controlling_tty, TIOCSCTTY, 0) != 0) {
    child_fail(p.err_fd, Stage::Ctty, errno);
  }
  // Before the standard descriptors are replaced, which could overwrite it.
  if (p.cwd_dir >= 0 && ::syscall(SYS_fchdir, p.cwd_dir) != 0) child_fail(p.err_fd, Stage::Chdir, errno);
  // A source on 0..2 moves out of the way first: a later dup could overwrite it, and one onto
  // itself would keep close-on-exec.
  int src[3];
  for (int target = 0; target < 3; ++target) {
    src[target] = p.stdio.fd[target];
    if (src[target] >= 0 && src[target] < 3 &&
        (src[target] = static_cast<int>(::syscall(SYS_fcntl, p.stdio.fd[target], F_DUPFD_CLOEXEC, 3))) < 0) {
      child_fail(p.err_fd, Stage::Dup, errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (src[target] >= 0 && ::syscall(SYS_dup3, src[target], target, 0) < 0) child_fail(p.err_fd, Stage::Dup, errno);
  }
  // Nothing but the three standard descriptors reaches the program.
  if (::syscall(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.fd_limit; ++fd) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }
  if (p.cwd && ::syscall(SYS_chdir, p.cwd) != 0) child_fail(p.err_fd, Stage::Chdir, errno);
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, p.path, p.argv, p.envp);
  child_fail(p.err_fd, Stage::Exec, errno);
}

#undef QV_CHILD_CODE

}  // namespace

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::string to_string(const ExitStatus& s) {
  if (s.signal) return "Terminated by " + *s.signal;
  if (s.code == 0) return "Success";
  return "Exited with code " + std::to_string(s.code);
}

int ExitStatus::shell_status() const {
  if (signal) return 128 + (signal_number > 0 ? signal_number : 0);
  // A wait status holds 0..255; a wider code is still a failure.
  return code <= 255 ? static_cast<int>(code) : 1;
}

std::uint32_t ChildProcess::pid() const { return state_ ? static_cast<std::uint32_t>(state_->pid) : 0; }

Result<ExitStatus> ChildProcess::wait() const {
  if (!state_) return fail("no child process");
  auto r = reap(*state_, true);
  if (!r) return fail(r.error());
  if (!*r) return fail("child process state lost");
  return **r;
}

std::optional<ExitStatus> ChildProcess::try_wait() const {
  if (!state_) return std::nullopt;
  auto r = reap(*state_, false);
  if (!r) return std::nullopt;
  return *r;
}

std::future<Result<ExitStatus>> ChildProcess::wait_on_thread() const {
  std::promise<Result<ExitStatus>> promise;
  auto future = promise.get_future();
  std::thread([child = *this, p = std::move(promise)]() mutable { p.set_value(child.wait()); }).detach();
  return future;
}

Result<void> ChildProcess::kill() const {
  if (!state_) return fail("no child process");
  std::lock_guard lock(state_->mu);
  if (state_->status) return {};
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) return fail(errno_error("kill", errno));
  return {};
}

Result<void> ChildProcess::signal(int sig) const {
  if (!state_) return fail("no child process");
  std::lock_guard lock(state_->mu);
  // Until it is reaped the child's pid (and so its group id) cannot be reused.
  if (state_->status) return {};
  pid_t target = state_->own_group ? -state_->pid : state_->pid;
  if (::kill(target, sig) != 0 && errno != ESRCH) return fail(errno_error("kill", errno));
  return {};
}

bool ChildProcess::wait_exit_for(std::chrono::milliseconds limit) const {
  return wait_exit_or(-1, limit) == ExitWait::Exited;
}

ChildProcess::ExitWait ChildProcess::wait_exit_or(std::span<const int> wake_fds,
                                                  std::optional<std::chrono::milliseconds> limit) const {
  if (!state_) return ExitWait::Exited;
  {
    std::lock_guard lock(state_->mu);
    if (state_->status) return ExitWait::Exited;
  }
  // The child's pidfd first, then the wake descriptors.
  constexpr std::size_t kMaxWakes = 4;
  pollfd fds[kMaxWakes + 1] = {};
  const std::size_t wakes = std::min(wake_fds.size(), kMaxWakes);
  for (std::size_t i = 0; i < wakes; ++i) fds[i + 1] = {wake_fds[i], POLLIN, 0};
  using WaitClock = std::chrono::steady_clock;
  const auto deadline = limit ? WaitClock::now() + *limit : WaitClock::time_point::max();
  auto woken = [&](int timeout_ms) {
    return ::poll(fds + 1, wakes, timeout_ms) > 0 &&
           std::any_of(fds + 1, fds + 1 + wakes, [](const pollfd& p) { return p.revents != 0; });
  };
  for (;;) {
    const auto left = deadline == WaitClock::time_point::max()
                          ? std::chrono::milliseconds(-1)
                          : std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()),
                                     std::chrono::milliseconds(0));
    if (state_->pidfd.valid()) {
      fds[0] = {state_->pidfd.get(), POLLIN, 0};
      const int timeout =
          static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max()));
      int n = ::poll(fds, wakes + 1, timeout);
      if (n > 0 && (fds[0].revents & POLLIN)) return ExitWait::Exited;
      if (n > 0 && std::any_of(fds + 1, fds + 1 + wakes, [](const pollfd& p) { return p.revents != 0; }))
        return ExitWait::Woken;
      if (n < 0 && errno != EINTR) return ExitWait::TimedOut;
    } else {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid != 0) {
        return ExitWait::Exited;
      }
      // Without a pidfd the exit is looked for every millisecond.
      if (left.count() != 0 && woken(1)) return ExitWait::Woken;
    }
    if (WaitClock::now() >= deadline) {
      if (woken(0)) return ExitWait::Woken;
      std::lock_guard lock(state_->mu);
      return state_->status ? ExitWait::Exited : ExitWait::TimedOut;
    }
  }
}

int ChildProcess::exit_fd() const { return state_ ? state_->pidfd.get() : -1; }

Result<ExitStatus> ChildProcess::stop(std::chrono::milliseconds grace) const {
  if (!state_) return fail("no child process");
  (void)signal(SIGTERM);
  (void)wait_exit_for(grace);
  // SIGKILL the group even when the child ended in time: a process forked while SIGTERM was on
  // its way can miss it (only SIGKILL stops a fork half-way), and would outlive the stop holding
  // the output pipes. The unreaped child keeps the group id from being reused meanwhile.
  (void)signal(SIGKILL);
  return wait();
}

Result<std::string, int> resolve_program(const std::string& name, const std::string& path_value) {
  if (name.empty()) return fail(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  int err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path_value.find(':', start);
    std::string_view dir =
        std::string_view(path_value).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    struct stat sb {};
    if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(err);
}

Result<void, ProcessError> check_spawn_program(const SpawnRequest& req) {
  if (req.program.empty()) return start_error(ENOENT, "program is empty");
  if (req.program.find('/') == std::string::npos) {
    auto found = resolve_program(req.program, spawn_search_path(req));
    if (!found) return start_error(found.error(), req.program);
    // Found as the search found it: from our own directory.
    return check_exec_format(*found, std::nullopt, req.program);
  }
  // A relative path is run from the child's working directory.
  std::string file = req.program;
  if (req.program.front() != '/' && req.cwd && !req.cwd->empty()) file = *req.cwd + "/" + req.program;
  struct stat sb {};
  if (::stat(file.c_str(), &sb) != 0) return start_error(errno, req.program);
  if (!S_ISREG(sb.st_mode) || ::access(file.c_str(), X_OK) != 0) return start_error(EACCES, req.program);
  // What the kernel needs past the file: the interpreter it names, a format it runs.
  return check_exec_format(req.program, req.cwd, req.program);
}

std::optional<std::string> find_program_in_path(const std::string& name, const std::string& path_value) {
  if (name.find('/') != std::string::npos) return std::nullopt;
  auto found = resolve_program(name, path_value);
  if (!found) return std::nullopt;
  return std::move(found).value();
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

namespace detail {

Result<ChildProcess, ProcessError> spawn_child(const SpawnRequest& req, const StdioPlan& plan) {
  if (req.program.empty()) return start_error(ENOENT, "program is empty");
  if (request_has_nul(req)) {
    return fail(
        ProcessError{ProcessError::Stage::Start, EINVAL, Error(req.program + ": argument contains a NUL byte")});
  }
  std::string path = req.program;
  if (req.program.find('/') == std::string::npos) {
    auto found = resolve_program(req.program, spawn_search_path(req));
    if (!found) return start_error(found.error(), req.program);
    path = *found;
  }

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* cwd = req.cwd ? req.cwd->c_str() : nullptr;
  const int cwd_dir = req.cwd_dir;

  long open_max = ::sysconf(_SC_OPEN_MAX);
  const int fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return start_error(errno, "pipe");
  Fd err_read(pipefd[0]);
  Fd err_write(pipefd[1]);

  ChildPlan child;
  child.stdio = plan;
  child.err_fd = err_write.get();
  child.cwd_dir = cwd_dir;
  child.cwd = cwd;
  child.path = path.c_str();
  child.argv = argv.data();
  child.envp = envp.data();
  child.fd_limit = fd_limit;

  // Block signals across fork so no handler of ours runs in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // Without the atfork handlers, which the child has no use for; nor does a sanitizer's own
  // handling of fork run in it.
  pid_t pid = ::_Fork();
  if (pid == 0) run_child(child);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return start_error(fork_errno, "fork");
  err_write.reset();

  int msg[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(err_read.get(), msg, sizeof msg);
  } while (got < 0 && errno == EINTR);
  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  state->own_group = plan.new_session;
  if (got == static_cast<ssize_t>(sizeof msg)) {
    ChildProcess failed(state);
    (void)failed.wait();
    static const char* const stages[] = {"", "setsid", "set controlling terminal", "dup2", "chdir", "exec"};
    int stage = msg[0] >= 1 && msg[0] <= 5 ? msg[0] : 5;
    std::string what = stages[stage];
    if (stage == static_cast<int>(Stage::Chdir) && cwd) what += " " + *req.cwd;
    if (stage == static_cast<int>(Stage::Exec)) what += " " + path;
    return start_error(msg[1], what);
  }
  // The pid cannot be reused before we reap it, so opening the pidfd after fork is race-free.
  state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return ChildProcess(std::move(state));
}

}  // namespace detail

Result<ChildProcess> spawn_on_tty(const SpawnRequest& req, int tty_fd) {
  detail::StdioPlan plan;
  plan.fd[0] = plan.fd[1] = plan.fd[2] = tty_fd;
  plan.controlling_tty = tty_fd;
  auto child = detail::spawn_child(req, plan);
  if (!child) return fail(std::move(child).error().error);
  return *child;
}

Result<ChildProcess, ProcessError> spawn_detached(const SpawnRequest& req) {
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) return start_error(errno, "open /dev/null");
  detail::StdioPlan plan;
  plan.fd[0] = plan.fd[1] = plan.fd[2] = null.get();
  auto child = detail::spawn_child(req, plan);
  if (!child) return fail(std::move(child).error());
  std::thread([reaper = *child] { (void)reaper.wait(); }).detach();
  return *child;
}

}  // namespace qv::platform
