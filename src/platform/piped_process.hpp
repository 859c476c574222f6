#pragma once
// External tools run to completion with pipes (git, curl):
//
//   PipedRunOptions opts;  opts.stdout_cap = 2 << 20;  opts.cancelled = [&] { return flag.load(); };
//   auto run = run_piped(SpawnRequest{"git", {"status"}, root, env}, opts);
//   // run->end: Exited | Cancelled | TimedOut | OverCap;  run->status;  run->out / run->err
//
// - The child starts in a new session (no terminal to prompt on, a process group to stop), stdin
//   /dev/null unless `input` is given, no descriptor but 0..2 inherited. Start failures return at
//   once as ProcessError: ENOENT (not found), EACCES (may not run), EINVAL (a NUL byte, refused
//   before anything starts).
// - stdout and stderr are drained together by the watch loop (no thread per stream), keeping at
//   most their cap and reading past it so the child never stalls on a full pipe; `stop_past_cap`
//   stops the child instead.
// - `input` is fed while the watch runs (a child that writes before it reads cannot deadlock us),
//   then stdin is closed. A failed write stops and reaps the child before the Input error returns.
// - The watch polls the child's pidfd for up to `tick`: an exit is seen at once, a cancellation or
//   the time limit within one tick. Per tick: ended wins over cancelled, cancelled over timed out,
//   timed out over an exceeded cap.
// - Stop = SIGTERM to the group, up to `stop_grace`, then SIGKILL, then waitpid.
// - Once the child has gone, what its pipes already hold is read at once; then the two streams
//   share one `join_wait`. A stream still open then (a grandchild holds it) comes back
//   empty-handed, or with what was read and `unclosed` under `keep_unclosed`, and our end of it
//   is closed: its writer gets EPIPE (SIGPIPE, unless it ignores that), and the run leaves no
//   thread, descriptor or reading behind.
// - SIGPIPE is ignored process-wide from the first run: a gone reader gives EPIPE.
// Threading: blocks the calling thread until the child is gone; call it from a worker thread,
// never from an event loop. Runs are independent of each other.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace qv::platform {

enum class ChildOutput { Pipe, Inherit, Null };

struct PipedRunOptions {
  std::optional<std::string> input;  // written to stdin, then closed; none: stdin is /dev/null
  ChildOutput stdout_mode = ChildOutput::Pipe;
  ChildOutput stderr_mode = ChildOutput::Pipe;
  std::size_t stdout_cap = std::numeric_limits<std::size_t>::max();  // bytes kept per stream
  std::size_t stderr_cap = std::numeric_limits<std::size_t>::max();
  bool stop_past_cap = false;  // stop the child as soon as a stream has passed its cap
  // Past its cap, stderr keeps its last `stderr_cap` bytes instead of its first: where a long
  // text ends with the reason of a failure.
  bool stderr_keep_tail = false;
  // A stream still open at the join deadline comes back with what was read, marked `unclosed`,
  // instead of nothing.
  bool keep_unclosed = false;
  // When set, stdout's bytes are handed to it as they arrive instead of being kept (the run's
  // `out` then holds none). Returning false refuses them: stdout counts as past its cap from
  // then on, and nothing more reaches the sink.
  std::function<bool(std::string_view)> stdout_sink;
  bool new_session = true;                              // false: the child stays in our group, so Ctrl-C reaches it too
  std::optional<std::chrono::milliseconds> time_limit;  // counted from the readers' start
  std::function<bool()> cancelled;                      // asked once a tick
  std::chrono::milliseconds tick{20};
  std::chrono::milliseconds stop_grace{2000};
  std::chrono::milliseconds join_wait{5000};
};

struct CapturedStream {
  std::string bytes;      // at most the cap
  bool exceeded = false;  // more than the cap arrived; the rest was read and dropped
  int read_error = 0;     // errno of the read that failed (reading ended there); 0 when none
  bool unclosed = false;  // still held open at the join deadline (keep_unclosed)
};

struct PipedRun {
  enum class End { Exited, Cancelled, TimedOut, OverCap };
  End end = End::Exited;
  ExitStatus status;  // as reaped; after a stop, what the stop left
  // Nothing for a stream that is not piped, or that was still open at the join deadline.
  std::optional<CapturedStream> out;
  std::optional<CapturedStream> err;
};

Result<PipedRun, ProcessError> run_piped(const SpawnRequest& req, const PipedRunOptions& options);

// SIGPIPE off for the whole process (idempotent); run_piped calls it.
void ignore_sigpipe();

}  // namespace qv::platform
