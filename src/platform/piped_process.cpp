#include "platform/piped_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <tuple>
#include <unistd.h>

#include "platform/fd.hpp"
#include "platform/spawn_core.hpp"

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Size of one pipe read.
constexpr std::size_t kReadChunk = 8192;

ProcessError os_failure(ProcessError::Stage stage, int err, const std::string& what) {
  return ProcessError{stage, err, Error(what + ": " + std::strerror(err))};
}

// Reads per wake-up and stream, so a fast writer cannot keep the watch from its other checks.
constexpr int kReadsPerWake = 16;
// Linux's default pipe size, where the kernel does not say.
constexpr int kFallbackPipeCapacity = 65536;

// One piped output stream, drained by the watch loop itself: no thread per stream.
struct OutputStream {
  Fd fd;
  std::size_t cap = 0;
  CapturedStream got;
  const std::function<bool(std::string_view)>* sink = nullptr;  // takes the bytes instead of `got`
  bool keep_tail = false;                                       // past the cap, the last bytes stay

  bool open() const { return fd.valid(); }

  // Reads what is there without blocking, at most `reads` times; the stream closes at its end or
  // on a read error. True when it stopped with more perhaps waiting.
  bool drain(int reads = kReadsPerWake) {
    char buf[kReadChunk];
    for (int i = 0; i < reads && fd.valid(); ++i) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (errno != EPIPE) got.read_error = errno;
        fd.reset();
        return false;
      }
      if (n == 0) {
        fd.reset();
        return false;
      }
      if (sink) {
        if (!got.exceeded && !(*sink)(std::string_view(buf, static_cast<std::size_t>(n)))) got.exceeded = true;
        continue;
      }
      if (keep_tail) {
        keep_last(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      std::size_t room = cap - got.bytes.size();
      got.bytes.append(buf, std::min(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) > room) got.exceeded = true;
    }
    return fd.valid();
  }

  // Everything the pipe holds now: what the child wrote before it ended is all there, and a
  // pipe holds no more than its capacity, so a grandchild still writing cannot keep this going.
  void drain_held() {
    if (!fd.valid()) return;
    int capacity = ::fcntl(fd.get(), F_GETPIPE_SZ);
    int reads = (capacity > 0 ? capacity : kFallbackPipeCapacity) / static_cast<int>(kReadChunk) + 1;
    (void)drain(reads);
  }

  // The front goes once a whole cap (or a read) has piled up past the cap, not on every read.
  void keep_last(std::string_view data) {
    got.bytes.append(data);
    if (got.bytes.size() <= cap) return;
    got.exceeded = true;
    if (got.bytes.size() - cap >= std::max(cap, kReadChunk)) trim_to_cap();
  }
  void trim_to_cap() {
    if (keep_tail && got.bytes.size() > cap) got.bytes.erase(0, got.bytes.size() - cap);
  }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe, ProcessError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_failure(ProcessError::Stage::Start, errno, "pipe"));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd, ProcessError> open_null(int flags) {
  Fd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd.valid()) return fail(os_failure(ProcessError::Stage::Start, errno, "open /dev/null"));
  return fd;
}

// The parent's ends of the child's standard streams, and what the child gets.
struct Streams {
  Fd child_side[3];
  Fd input;     // our end of stdin, when input is fed
  Fd out, err;  // our ends of piped output
};

Result<void, ProcessError> plan_output(ChildOutput mode, Fd& child_side, Fd& ours) {
  switch (mode) {
    case ChildOutput::Inherit: return {};
    case ChildOutput::Null: {
      auto null = open_null(O_WRONLY);
      if (!null) return fail(std::move(null).error());
      child_side = std::move(*null);
      return {};
    }
    case ChildOutput::Pipe: {
      auto p = make_pipe();
      if (!p) return fail(std::move(p).error());
      child_side = std::move(p->write);
      ours = std::move(p->read);
      return {};
    }
  }
  return {};
}

// Feeds stdin without blocking; the watch loop calls it whenever the pipe has room.
class InputFeeder {
 public:
  InputFeeder(Fd fd, std::string_view data) : fd_(std::move(fd)), data_(data) {
    if (fd_.valid()) {
      ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
      if (data_.empty()) fd_.reset();
    }
  }
  bool pending() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Writes what the pipe takes; closes it once everything is written. Returns an errno or 0.
  int feed() {
    while (fd_.valid()) {
      ssize_t n = ::write(fd_.get(), data_.data() + done_, data_.size() - done_);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return errno;
      }
      if (n == 0) return EIO;
      done_ += static_cast<std::size_t>(n);
      if (done_ == data_.size()) fd_.reset();
    }
    return 0;
  }

 private:
  Fd fd_;
  std::string_view data_;
  std::size_t done_ = 0;
};

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Result<PipedRun, ProcessError> run_piped(const SpawnRequest& req, const PipedRunOptions& options) {
  ignore_sigpipe();
  Streams st;
  if (options.input) {
    auto p = make_pipe();
    if (!p) return fail(std::move(p).error());
    st.child_side[0] = std::move(p->read);
    st.input = std::move(p->write);
  } else {
    auto null = open_null(O_RDONLY);
    if (!null) return fail(std::move(null).error());
    st.child_side[0] = std::move(*null);
  }
  if (auto r = plan_output(options.stdout_mode, st.child_side[1], st.out); !r) return fail(std::move(r).error());
  if (auto r = plan_output(options.stderr_mode, st.child_side[2], st.err); !r) return fail(std::move(r).error());

  detail::StdioPlan plan;
  for (int i = 0; i < 3; ++i) plan.fd[i] = st.child_side[i].get();
  plan.new_session = options.new_session;
  auto spawned = detail::spawn_child(req, plan);
  if (!spawned) return fail(std::move(spawned).error());
  ChildProcess child = *spawned;
  for (auto& fd : st.child_side) fd.reset();  // our copies would keep the pipes open

  std::optional<OutputStream> out, err;
  for (auto [fd, cap, stream] :
       {std::tuple{&st.out, options.stdout_cap, &out}, std::tuple{&st.err, options.stderr_cap, &err}}) {
    if (!fd->valid()) continue;
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    stream->emplace(OutputStream{std::move(*fd), cap, {}});
  }
  if (out && options.stdout_sink) out->sink = &options.stdout_sink;
  if (err) err->keep_tail = options.stderr_keep_tail;
  auto exceeded = [&] { return (out && out->got.exceeded) || (err && err->got.exceeded); };

  // Waits up to `timeout` for output (and, when asked, for the child's exit or room on stdin),
  // reading what arrives. Returns the poll's errno, 0 when fine.
  InputFeeder input(std::move(st.input), options.input ? std::string_view(*options.input) : std::string_view());
  bool input_failed = false;
  int input_errno = 0;
  auto wait_and_drain = [&](std::chrono::milliseconds timeout, bool watch_child) -> int {
    pollfd fds[4] = {{watch_child ? child.exit_fd() : -1, POLLIN, 0},
                     {watch_child && input.pending() ? input.fd() : -1, POLLOUT, 0},
                     {out && out->open() ? out->fd.get() : -1, POLLIN, 0},
                     {err && err->open() ? err->fd.get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 4, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
    if (n < 0) return errno == EINTR ? 0 : errno;
    if (n == 0) return 0;
    if ((fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      if (int e = input.feed(); e != 0) {
        input_failed = true;
        input_errno = e;
      }
    }
    if (fds[2].revents != 0) out->drain();
    if (fds[3].revents != 0) err->drain();
    return 0;
  };

  PipedRun run;
  // After the child has gone, the streams get one shared `join_wait` to reach their end.
  auto collect = [&](const ExitStatus& status) {
    run.status = status;
    for (auto* stream : {&out, &err}) {
      if (*stream) (*stream)->drain_held();
    }
    auto join_deadline = Clock::now() + options.join_wait;
    while ((out && out->open()) || (err && err->open())) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(join_deadline - Clock::now());
      if (left.count() <= 0) break;
      (void)wait_and_drain(left, false);
    }
    for (auto [stream, slot] : {std::pair{&out, &run.out}, std::pair{&err, &run.err}}) {
      if (!*stream) continue;
      (*stream)->trim_to_cap();
      if ((*stream)->open()) {
        // Held by a grandchild: our end closes, as a shell closes a pipeline's end once its
        // reader is done. Its writer then meets a broken pipe instead of a reader that costs
        // a thread and the CPU of every byte it writes for as long as it lives.
        (*stream)->fd.reset();
        if (!options.keep_unclosed) continue;
        (*stream)->got.unclosed = true;
      }
      *slot = std::move((*stream)->got);
    }
  };
  auto stop = [&](PipedRun::End why) -> Result<PipedRun, ProcessError> {
    auto status = child.stop(options.stop_grace);
    if (!status) return fail(ProcessError{ProcessError::Stage::Wait, 0, std::move(status).error()});
    run.end = why;
    collect(*status);
    return std::move(run);
  };
  auto input_error = [&](int e) -> Result<PipedRun, ProcessError> {
    (void)stop(PipedRun::End::Exited);
    return fail(os_failure(ProcessError::Stage::Input, e, "write to the child's standard input"));
  };

  const auto deadline = options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt;
  for (;;) {
    bool ended = child.wait_exit_for(std::chrono::milliseconds(0));
    // A child that ended before taking all its input gets one more write: EPIPE, unless a
    // grandchild still reads.
    if (int e = input.pending() && ended ? input.feed() : 0; e != 0) return input_error(e);
    if (ended) break;
    if (options.cancelled && options.cancelled()) return stop(PipedRun::End::Cancelled);
    if (deadline && Clock::now() >= *deadline) return stop(PipedRun::End::TimedOut);
    if (options.stop_past_cap && exceeded()) return stop(PipedRun::End::OverCap);
    if (int e = wait_and_drain(options.tick, true); e != 0) {
      (void)stop(PipedRun::End::Exited);
      return fail(os_failure(ProcessError::Stage::Wait, e, "poll"));
    }
    if (input_failed) return input_error(input_errno);
  }
  auto status = child.wait();
  if (!status) return fail(ProcessError{ProcessError::Stage::Wait, 0, std::move(status).error()});
  collect(*status);
  return run;
}

}  // namespace qv::platform
