#include "session/local_run.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/console.hpp"
#include "platform/event.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/terminal_resize.hpp"
#include "platform/hangup.hpp"
#include "platform/keyboard.hpp"
#include "base/utf8.hpp"
#include "session/child_launch.hpp"
#include "session/local_modes.hpp"
#include "session/pty_input.hpp"
#include "session/run_end.hpp"
#include "session/state.hpp"

namespace qv::session {

namespace {

struct Shared {
  platform::ChildProcess child;
  std::mutex master_mu;
  std::optional<platform::PtyMaster> master;
  std::atomic<bool> stop{false};

  void close_master() {
    std::lock_guard lock(master_mu);
    if (master) {
      master->close();
      master.reset();
    }
  }

  // What runs in front in the child draws its screen again, as after a resize.
  void repaint() {
    std::lock_guard lock(master_mu);
    if (master) (void)master->signal_foreground(SIGWINCH);
  }

  // The local terminal signalled a resize (or was taken back after a stop): the child follows the
  // size, and the kernel signals it. At the same size it still gets the SIGWINCH, which is how a
  // repaint is asked for (a nested quorvane passes it on to its own child).
  void follow_terminal_size(int terminal_fd) {
    auto size = local_terminal_size(terminal_fd);
    std::lock_guard lock(master_mu);
    if (!master) return;
    if (size && size != platform::terminal_size(master->fd())) {
      (void)master->resize(*size);
    } else {
      (void)master->signal_foreground(SIGWINCH);
    }
  }
};

// `resizes`, when given, reports resizes of the terminal `in_fd`. The keys go through `input`,
// whose writer thread waits for the child to read them: this thread only waits for room below
// its limit, and closing `input` releases it.
Result<void> forward_stdin_to_pty(std::string kind, Shared& shared, PtyInput& input, int in_fd,
                                  const platform::WakeEvent& stop_event, const platform::TerminalResizeWatch* resizes) {
  CtrlCRule rule(std::move(kind));
  std::vector<std::uint8_t> buf(8192);
  auto keys = platform::Keyboard::open(in_fd);
  if (!keys.shared_because().empty())
    qv::write_log_line("INFO", fmt::format("keys read from standard input itself: {}", keys.shared_because()));
  for (;;) {
    if (shared.stop) return {};
    // Waiting on the stop event too: the run must end without waiting for the next keystroke.
    pollfd fds[3] = {{keys.fd(), POLLIN, 0}, {stop_event.fd(), POLLIN, 0}, {resizes ? resizes->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents & POLLIN) return {};
    if ((fds[2].revents & POLLIN) && resizes->take()) shared.follow_terminal_size(in_fd);
    if (fds[0].revents == 0) continue;
    if (platform::in_background(in_fd)) {
      pollfd stop{stop_event.fd(), POLLIN, 0};
      (void)::poll(&stop, 1, static_cast<int>(platform::kBackgroundReadPoll.count()));
      continue;
    }
    auto n = keys.read(buf);
    if (!n) {
      qv::write_log_line("WARN", fmt::format("the keys are not read any more: {}", n.error().message()));
      return fail(n.error());
    }
    if (!*n) continue;
    if (**n == 0) {
      // The terminal is gone: the run ends as on its SIGHUP, which only a controlling terminal
      // sends.
      platform::report_terminal_hangup();
      return {};
    }
    std::string_view bytes(reinterpret_cast<const char*>(buf.data()), **n);
    if (rule.should_kill(bytes, std::chrono::steady_clock::now())) {
      // As its terminal closing would: an editor saves what it can, a shell its history.
      (void)platform::hang_up(shared.child, kHangupGrace);
      shared.close_master();
      return {};
    }
    if (!input.push_keys(std::string(bytes))) return {};
  }
}

// `modes`, when given, follows what the terminal got; `delivered` counts what it took. After a
// failed write, reported to `failure`, the child's output is read on and dropped.
Result<void> copy_pty_to_stdout(platform::PtyReader reader, int out_fd, SharedLocalModes* modes,
                                OutputProgress& delivered, OutputFailure& failure) {
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    auto n = reader.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (failure.error() != 0) continue;
    // Followed before they are written: a stop in between switches off at most a mode that is
    // not on yet, never leaves one on.
    if (modes) modes->feed(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    // Written through at once: prompts and echoes must show before any newline.
    std::lock_guard lock(platform::stdout_mutex());
    if (int err = platform::write_all(out_fd, buf.data(), *n); err != 0) {
      failure.report(err);
      continue;
    }
    delivered.fetch_add(*n, std::memory_order_relaxed);
  }
}

std::optional<platform::TerminalResizeWatch> open_resize_watch() {
  auto w = platform::TerminalResizeWatch::open();
  if (w) return std::move(*w);
  qv::write_log_line("WARN", fmt::format("terminal resizes not followed: {}", w.error().message()));
  return std::nullopt;
}

ChildEnv local_child_env() {
  ChildEnv env = ChildEnv::from_current_process();
  if (const char* path = std::getenv("PATH"); path && qv::is_valid_utf8(path)) env.set("PATH", path);
  env.set("TERM", "xterm-256color");
  env.set("COLORTERM", "truecolor");
  env.remove("COLUMNS");
  env.remove("LINES");
  return env;
}

// One run's child and the two threads between its pseudo terminal and the console. However the
// run ends, a child not yet reaped is killed and reaped (no agent is left running unseen), the
// threads are stopped and joined, and what the child left on in the terminal is switched off.
class LocalRun {
 public:
  explicit LocalRun(PtyChild launched) : child_(std::move(launched.child)) {
    shared_.child = child_.process();
    shared_.master.emplace(std::move(launched.master));
  }
  LocalRun(const LocalRun&) = delete;
  LocalRun& operator=(const LocalRun&) = delete;
  ~LocalRun() {
    if (!finished_) (void)finish();
  }

  // Takes the run down; fails when a write of the output failed (output_failure_outcome), or
  // when the output took nothing of the child's last bytes for the stall limit, which are then
  // lost. After a termination signal in `ending` it waits for the output for
  // kEndRequestedOutputLimit at most.
  Result<void> finish(const platform::TerminationWatch* ending = nullptr) {
    finished_ = true;
    handover_.reset();
    child_.kill_and_reap();
    shared_.stop = true;
    if (stop_event_) stop_event_->signal();
    shared_.close_master();
    // No terminal gives a gone process its keys: what it never read is dropped, and nothing
    // the input thread waits on outlives the child.
    if (input_) input_->close();
    if (input_thread_.joinable()) input_thread_.join();
    input_.reset();
    // Nothing reads the keyboard any more: where the output is elsewhere (a pipe, a fifo) and may
    // take its time, the terminal is given back first, so its signal keys end the wait as a
    // termination signal does. On the terminal itself the last output is drawn in raw mode.
    if (input_started_ && !restore_modes_) (void)platform::give_back_local_terminal();
    EndRequest cut(ending);
    // A failed output takes nothing more: what is left of the child's output is only read to
    // its end.
    ThreadEnd end = ThreadEnd::Joined;
    if (output_failure_ && output_failure_->error() != 0) {
      const auto until = std::chrono::steady_clock::now() + kOutputThreadJoinLimit;
      std::optional<ThreadEnd> joined;
      while (!(joined = join_by(output_thread_, until))) std::this_thread::sleep_for(kThreadJoinPoll);
      end = *joined;
    } else {
      end = finish_pty_output_thread(std::move(output_thread_), *delivered_, stall_limit_, &cut);
    }
    const int failed = output_failure_ ? output_failure_->error() : 0;
    auto delivered = failed != 0 ? output_failure_outcome(failed) : output_thread_outcome(end, stall_limit_);
    // Given back for a stop, the terminal is the shell's now, and the modes are off already. An
    // output given up on takes nothing, and the thread left behind holds its lock.
    const bool taken_down = end == ThreadEnd::Joined || end == ThreadEnd::Panicked;
    if (taken_down && failed == 0 && restore_modes_ && !platform::terminal_handed_over()) {
      std::lock_guard lock(platform::stdout_mutex());
      const std::string restore = modes_->restore_sequence();
      (void)platform::write_all(out_fd_, restore.data(), restore.size());
    }
    return delivered;
  }

  // `watch`, when given, outlives the run.
  Result<void> start(const std::string& kind, LocalConsole console, bool interactive,
                     const platform::TerminalResizeWatch* watch) {
    if (!stop_event_) return fail(stop_event_.error());
    auto failure = OutputFailure::create();
    if (!failure) return fail(failure.error());
    output_failure_ = std::move(*failure);
    out_fd_ = console.out_fd;
    stall_limit_ = console.output_stall_limit;
    // Where the output is no terminal, it stays what the child wrote.
    restore_modes_ = platform::is_terminal(console.out_fd);
    // A stop gives the terminal back as it was found, from the child's first output on; back in
    // front, the child repaints: the watch is told, and the input thread resizes the child or
    // signals it.
    if (interactive) {
      handover_.emplace(
          console.out_fd,
          platform::TerminalHandover{[this] { return restore_modes_ ? modes_->restore_sequence() : std::string(); },
                                     [this] { return restore_modes_ ? modes_->reenter_sequence() : std::string(); },
                                     [this, watch] {
                                       if (!watch) shared_.repaint();
                                     }});
    }
    auto reader = shared_.master->take_reader();
    if (!reader) return fail(Error(reader.error()).context("failed to clone PTY reader"));
    // Followed only where it is put back: that is a second parse of every byte.
    output_thread_ =
        SessionThread([r = std::move(*reader), fd = console.out_fd, modes = restore_modes_ ? modes_ : nullptr,
                       delivered = delivered_, failure = output_failure_]() mutable {
          return copy_pty_to_stdout(std::move(r), fd, modes.get(), *delivered, *failure);
        });
    if (!interactive) return {};
    Result<platform::PtyWriter> writer = fail("pty master closed");
    {
      std::lock_guard lock(shared_.master_mu);
      if (shared_.master) writer = shared_.master->take_writer();
    }
    if (!writer) return fail(writer.error());
    auto input = PtyInput::start(std::move(*writer));
    if (!input) return fail(input.error());
    input_ = std::move(*input);
    input_started_ = true;
    input_thread_ = std::thread([this, kind, fd = console.in_fd, watch]() mutable {
      (void)forward_stdin_to_pty(std::move(kind), shared_, *input_, fd, *stop_event_, watch);
    });
    return {};
  }

  // `ending`, when given, ends the run in order on a termination signal, and a failed write of
  // the output ends it the same way (see wait_for_child).
  Result<platform::ExitStatus> wait(const platform::TerminationWatch* ending, std::string_view program) {
    auto status = wait_for_child(shared_.child, ending, program, output_failure_.get());
    if (!status) return fail(Error(status.error()).context("child process wait failed"));
    child_.release();
    return *status;
  }

 private:
  LaunchedChild child_;
  Shared shared_;
  Result<platform::WakeEvent> stop_event_ = platform::WakeEvent::create();
  std::shared_ptr<PtyInput> input_;
  std::thread input_thread_;
  SessionThread output_thread_;
  std::shared_ptr<SharedLocalModes> modes_ = std::make_shared<SharedLocalModes>();
  std::shared_ptr<OutputProgress> delivered_ = std::make_shared<OutputProgress>(0);
  std::shared_ptr<OutputFailure> output_failure_;
  int out_fd_ = -1;
  std::chrono::milliseconds stall_limit_ = kOutputStallLimit;
  bool restore_modes_ = false;
  bool input_started_ = false;
  bool finished_ = false;
  std::optional<platform::TerminalHandoverScope> handover_;
};

}  // namespace

bool CtrlCRule::should_kill(std::string_view bytes, std::chrono::steady_clock::time_point now) {
  // Each byte is a press: two that arrive in one read (tmux send-keys, a slow ssh link) are two.
  for (char c : bytes) {
    if (c != '\x03') continue;
    if (kind_ == "claude") return true;
    if (last_ && now - *last_ <= std::chrono::milliseconds(900)) return true;
    last_ = now;
  }
  return false;
}

Result<platform::ExitStatus> run_local_pty(const qv::LaunchTarget& target, LocalConsole console,
                                           std::optional<platform::TermSize> gui_size) {
  if (trim_ascii_space(target.program).empty()) return fail("target command cannot be empty");
  const bool interactive = platform::is_terminal(console.in_fd);
  const auto gui = gui_size;
  // Opened before the size is read, so a resize in between is not missed.
  auto resizes = interactive && !gui ? open_resize_watch() : std::nullopt;

  // Raw mode, then the termination signals taken over inside it (so its handlers are the ones
  // put back first), both before the child starts: from its first output on, SIGTERM or SIGHUP
  // ends the run in order. Both are given back after the run, once its threads have stopped.
  std::optional<platform::RawModeGuard> raw;
  if (interactive) {
    if (auto r = platform::enable_local_raw_mode(console.in_fd); r) {
      raw.emplace(true);
    } else {
      qv::write_log_line("WARN", fmt::format("failed to enable local terminal raw mode: {}", r.error().message()));
    }
  }
  // Read once raw mode is on: started in the background, the process stopped there, and a resize
  // meanwhile signalled the shell.
  platform::TermSize size{80, 24};
  if (gui) {
    size = clamp_term_size(gui->cols, gui->rows);
  } else if (auto local = interactive ? local_terminal_size(console.in_fd) : std::nullopt) {
    size = *local;
  }
  const auto ending = watch_termination();
  auto launched = launch_on_pty(target, local_child_env(), size);
  if (!launched) return fail(launched.error());
  LocalRun run(std::move(*launched));
  if (auto started = run.start(target.kind, console, interactive, resizes ? &*resizes : nullptr); !started)
    return fail(started.error());
  auto status = run.wait(ending.get(), target.program);
  if (!status) return status;
  if (auto delivered = run.finish(ending.get()); !delivered) return fail(delivered.error());
  return status;
}

}  // namespace qv::session
