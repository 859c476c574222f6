#pragma once
// Child processes: spawn on a pseudo terminal (here) or with pipes (piped_process.hpp), wait,
// signal, stop; program search along PATH.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qv::platform {

struct ExitStatus {
  std::uint32_t code = 0;
  std::optional<std::string> signal;  // e.g. "SIGKILL" when a signal ended the child
  int signal_number = 0;              // its number, 0 when none
  bool success() const { return code == 0 && !signal; }
  // The status a shell reports for the child ($?), for passing it on as our own: the exit code,
  // or 128 + the number of the signal that ended it. Never 0 for a failure.
  int shell_status() const;
  bool operator==(const ExitStatus&) const = default;
};

// "Success", "Exited with code {}" or "Terminated by {}".
std::string to_string(const ExitStatus& status);
// "SIGTERM" for 15, and so on; "signal {}" for a number without a name.
std::string signal_name(int sig);

struct SpawnRequest {
  std::string program;            // a path, or a name searched along the PATH of `env`
  std::vector<std::string> args;  // without the program itself
  std::optional<std::string> cwd;
  std::vector<std::string> env;  // NAME=VALUE entries, the child's whole environment
  // A directory to start in, open as this descriptor (before `cwd`, which may then be relative
  // to it); -1: none.
  int cwd_dir = -1;
};

// Why starting or running a child failed. `os_error` keeps the errno so callers can word their own
// messages: ENOENT when the program is missing, EACCES when it may not be run, EINVAL for a request
// holding a NUL byte (refused before anything starts; C strings would silently cut it short).
struct ProcessError {
  enum class Stage { Start, Input, Output, Wait };
  Stage stage = Stage::Start;
  int os_error = 0;
  Error error;
  bool not_found() const { return os_error == ENOENT; }
  bool permission_denied() const { return os_error == EACCES || os_error == EPERM; }
};

struct ChildState;

// A spawned child. Copies share the child; it is reaped once, by whichever wait sees it exit,
// and never signalled after that, so a recycled process id is never hit.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

  std::uint32_t pid() const;
  // Blocks until the child exits. Safe from several threads at once.
  Result<ExitStatus> wait() const;
  std::optional<ExitStatus> try_wait() const;
  // Waits on a thread of its own; the future is ready when the child has exited.
  std::future<Result<ExitStatus>> wait_on_thread() const;
  // SIGKILL, unless the child has already been reaped.
  Result<void> kill() const;
  // Sends `sig` to the child, or to its whole process group when it leads one of its own (piped
  // children started in a new session); nothing once it has been reaped.
  Result<void> signal(int sig) const;
  // Waits up to `limit` for the child to exit, without reaping it. True once it has exited.
  bool wait_exit_for(std::chrono::milliseconds limit) const;
  enum class ExitWait { Exited, Woken, TimedOut };
  // Waits up to `limit` (none: for as long as it takes) for the child to exit or one of
  // `wake_fds` to poll readable (-1: no such descriptor), without reaping the child.
  ExitWait wait_exit_or(std::span<const int> wake_fds, std::optional<std::chrono::milliseconds> limit) const;
  ExitWait wait_exit_or(int wake_fd, std::optional<std::chrono::milliseconds> limit) const {
    return wait_exit_or(std::span<const int>(&wake_fd, 1), limit);
  }
  // SIGTERM (to the group, see signal()), up to `grace` for it to end, then SIGKILL to what is
  // left of the group; reaps it.
  Result<ExitStatus> stop(std::chrono::milliseconds grace) const;
  // A descriptor that polls readable once the child has exited (its pidfd); -1 when the kernel
  // has none, where wait_exit_for() falls back to polling.
  int exit_fd() const;
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<ChildState> state_;
};

// Starts the child in a new session with `tty_fd` as its controlling terminal and as its
// standard input, output and error; default signal dispositions, an empty signal mask and no
// other inherited descriptors. Failures up to and including exec are reported here.
Result<ChildProcess> spawn_on_tty(const SpawnRequest& req, int tty_fd);

// Starts a program nobody waits for (the desktop's file opener): in a session of its own, so it
// has no controlling terminal to take over, with /dev/null as its standard input, output and
// error, so nothing it prints lands among ours. A thread of its own reaps it; the caller may wait
// on the returned child too. Start failures as for run_piped (ENOENT, EACCES, EINVAL).
Result<ChildProcess, ProcessError> spawn_detached(const SpawnRequest& req);

// Like find_program_in_path, but says why nothing was found the way execvp(3) would: EACCES when
// a match exists but may not be run, ENOENT otherwise. A name holding "/" is returned unchanged.
Result<std::string, int> resolve_program(const std::string& name, const std::string& path_value);

// Whether spawning `req` would find an executable regular file to run, asked before anything is
// started: a bare name along the PATH of `req.env` (else ours), a path as given, a relative one
// from `req.cwd`; and whether the kernel would then start it (check_exec_format: its #!
// interpreter, its ELF header). The error is the spawn's own for a program it cannot find
// (ENOENT) or may not run (EACCES), and names what exec would refuse.
Result<void, ProcessError> check_spawn_program(const SpawnRequest& req);

// Searches `path_value` (":"-separated; an empty entry is the current directory) for an
// executable regular file called `name`. A name holding "/" is not searched.
std::optional<std::string> find_program_in_path(const std::string& name, const std::string& path_value);

// The current process's environment as NAME=VALUE entries.
std::vector<std::string> current_environment();

}  // namespace qv::platform
