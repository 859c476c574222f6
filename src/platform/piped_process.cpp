#include "platform/piped_process.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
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

// Drains one pipe on a thread of its own. The thread owns the descriptor and the shared state, so
// it may outlive the drain when a grandchild keeps the pipe open.
class PipeDrain {
 public:
  PipeDrain(Fd fd, std::size_t cap) : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([s = shared_, fd = std::move(fd), cap]() mutable { run(*s, std::move(fd), cap); });
  }
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;
  ~PipeDrain() {
    if (thread_.joinable()) thread_.detach();
  }

  bool exceeded() const { return shared_->exceeded.load(std::memory_order_relaxed); }

  // The stream once it ended, or nothing when it is still open at `deadline` (the thread is
  // then left to finish on its own and its result dropped).
  std::optional<CapturedStream> join_until(Clock::time_point deadline) {
    std::unique_lock lock(shared_->mu);
    if (!shared_->cv.wait_until(lock, deadline, [&] { return shared_->done; })) return std::nullopt;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return std::move(shared_->result);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    CapturedStream result;
    std::atomic<bool> exceeded{false};
  };

  static void run(Shared& s, Fd fd, std::size_t cap) {
    CapturedStream got;
    char buf[kReadChunk];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EPIPE) got.read_error = errno;
        break;
      }
      if (n == 0) break;
      std::size_t room = cap - got.bytes.size();
      auto take = std::min(room, static_cast<std::size_t>(n));
      got.bytes.append(buf, take);
      if (static_cast<std::size_t>(n) > room && !got.exceeded) {
        got.exceeded = true;
        s.exceeded.store(true, std::memory_order_relaxed);
      }
    }
    fd.reset();
    std::lock_guard lock(s.mu);
    s.result = std::move(got);
    s.done = true;
    s.cv.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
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
  Fd input;        // our end of stdin, when input is fed
  Fd out, err;     // our ends of piped output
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

  std::optional<PipeDrain> out, err;
  try {
    if (st.out.valid()) out.emplace(std::move(st.out), options.stdout_cap);
    if (st.err.valid()) err.emplace(std::move(st.err), options.stderr_cap);
  } catch (const std::system_error& e) {
    (void)child.stop(options.stop_grace);
    return fail(os_failure(ProcessError::Stage::Output, e.code().value(), "start output reader"));
  }

  PipedRun run;
  auto collect = [&](const ExitStatus& status) {
    run.status = status;
    auto join_deadline = Clock::now() + options.join_wait;
    if (out) run.out = out->join_until(join_deadline);
    if (err) run.err = err->join_until(join_deadline);
  };
  auto stop = [&](PipedRun::End why) -> Result<PipedRun, ProcessError> {
    auto status = child.stop(options.stop_grace);
    if (!status) return fail(ProcessError{ProcessError::Stage::Wait, 0, std::move(status).error()});
    run.end = why;
    collect(*status);
    return std::move(run);
  };

  InputFeeder input(std::move(st.input), options.input ? std::string_view(*options.input) : std::string_view());
  const auto deadline = options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt;
  for (;;) {
    bool ended = child.wait_exit_for(std::chrono::milliseconds(0));
    // A child that ended before taking all its input gets one more write: EPIPE, unless a
    // grandchild still reads.
    if (int e = input.pending() && ended ? input.feed() : 0; e != 0) {
      (void)stop(PipedRun::End::Exited);
      return fail(os_failure(ProcessError::Stage::Input, e, "write to the child's standard input"));
    }
    if (ended) break;
    if (options.cancelled && options.cancelled()) return stop(PipedRun::End::Cancelled);
    if (deadline && Clock::now() >= *deadline) return stop(PipedRun::End::TimedOut);
    if (options.stop_past_cap && ((out && out->exceeded()) || (err && err->exceeded()))) {
      return stop(PipedRun::End::OverCap);
    }
    pollfd fds[2] = {{child.exit_fd(), POLLIN, 0}, {input.pending() ? input.fd() : -1, POLLOUT, 0}};
    int n = ::poll(fds, 2, static_cast<int>(options.tick.count()));
    if (n < 0 && errno != EINTR) {
      int e = errno;
      (void)stop(PipedRun::End::Exited);
      return fail(os_failure(ProcessError::Stage::Wait, e, "poll"));
    }
    if (n > 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      if (int e = input.feed(); e != 0) {
        (void)stop(PipedRun::End::Exited);
        return fail(os_failure(ProcessError::Stage::Input, e, "write to the child's standard input"));
      }
    }
  }
  auto status = child.wait();
  if (!status) return fail(ProcessError{ProcessError::Stage::Wait, 0, std::move(status).error()});
  collect(*status);
  return run;
}

}  // namespace qv::platform
