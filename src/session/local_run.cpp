#include "session/local_run.hpp"

#include <atomic>
#include <cerrno>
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
#include "base/utf8.hpp"
#include "session/child_launch.hpp"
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

  // The local terminal changed size: the child follows.
  void follow_terminal_size(int terminal_fd) {
    auto size = local_terminal_size(terminal_fd);
    if (!size) return;
    std::lock_guard lock(master_mu);
    if (master) (void)master->resize(*size);
  }
};

// `resizes`, when given, reports resizes of the terminal `in_fd`.
Result<void> forward_stdin_to_pty(std::string kind, Shared& shared, platform::PtyWriter writer, int in_fd,
                                  const platform::WakeEvent& stop_event, const platform::TerminalResizeWatch* resizes) {
  CtrlCRule rule(std::move(kind));
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    if (shared.stop) return {};
    // Waiting on the stop event too: the run must end without waiting for the next keystroke.
    pollfd fds[3] = {{in_fd, POLLIN, 0}, {stop_event.fd(), POLLIN, 0}, {resizes ? resizes->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents & POLLIN) return {};
    if ((fds[2].revents & POLLIN) && resizes->take()) shared.follow_terminal_size(in_fd);
    if (fds[0].revents == 0) continue;
    auto n = platform::read_some(in_fd, buf);
    if (!n) return fail(n.error());
    if (!*n) continue;
    if (**n == 0) return {};
    std::string_view bytes(reinterpret_cast<const char*>(buf.data()), **n);
    if (rule.should_kill(bytes, std::chrono::steady_clock::now())) {
      (void)shared.child.kill();
      shared.close_master();
      return {};
    }
    if (auto r = writer.write_all(bytes); !r) return r;
  }
}

Result<void> copy_pty_to_stdout(platform::PtyReader reader, int out_fd) {
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    auto n = reader.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    // Written through at once: prompts and echoes must show before any newline.
    std::lock_guard lock(platform::stdout_mutex());
    if (int err = platform::write_all(out_fd, buf.data(), *n); err != 0) {
      return fail(std::string("write stdout: ") + std::strerror(err));
    }
  }
}

}  // namespace

bool CtrlCRule::should_kill(std::string_view bytes, std::chrono::steady_clock::time_point now) {
  if (bytes.find('\x03') == std::string_view::npos) return false;
  if (kind_ == "claude") return true;
  if (last_ && now - *last_ <= std::chrono::milliseconds(900)) return true;
  last_ = now;
  return false;
}

Result<platform::ExitStatus> run_local_pty(const qv::LaunchTarget& target, LocalConsole console) {
  if (trim_ascii_space(target.program).empty()) return fail("target command cannot be empty");
  const bool interactive = platform::is_terminal(console.in_fd);
  const auto gui = read_gui_size_word();
  // Opened before the size is read, so a resize in between is not missed.
  std::optional<platform::TerminalResizeWatch> resizes;
  if (interactive && !gui) {
    if (auto w = platform::TerminalResizeWatch::open(); w) {
      resizes.emplace(std::move(*w));
    } else {
      qv::write_log_line("WARN", fmt::format("terminal resizes not followed: {}", w.error().message()));
    }
  }
  platform::TermSize size{80, 24};
  if (gui) {
    size = clamp_term_size(gui->cols, gui->rows);
  } else if (auto local = interactive ? local_terminal_size(console.in_fd) : std::nullopt) {
    size = *local;
  }

  auto pty = platform::open_pty(size);
  if (!pty) return fail(Error(pty.error()).context("failed to open PTY"));

  ResolvedProgram resolved = resolve_program_path(target.program, target.args);
  ChildEnv env = ChildEnv::from_current_process();
  if (const char* path = std::getenv("PATH"); path && qv::is_valid_utf8(path)) env.set("PATH", path);
  env.set("TERM", "xterm-256color");
  env.set("COLORTERM", "truecolor");
  env.remove("COLUMNS");
  env.remove("LINES");
  platform::SpawnRequest req{resolved.program, resolved.args, std::nullopt, env.entries()};
  if (!target.project.empty()) req.cwd = target.project.string();

  auto child = platform::spawn_on_tty(req, pty->slave.get());
  if (!child) return fail(Error(child.error()).context(fmt::format("failed to spawn {}", target.program)));
  pty->slave.reset();

  Shared shared;
  shared.child = *child;
  shared.master.emplace(std::move(pty->master));
  auto stop_event = platform::WakeEvent::create();

  std::thread input_thread;
  SessionThread output_thread;
  // From here on every failure takes the child down with it: no agent is left running unseen.
  auto abandon = [&](Error err) -> Result<platform::ExitStatus> {
    (void)shared.child.kill();
    (void)shared.child.wait();
    shared.stop = true;
    if (stop_event) stop_event->signal();
    shared.close_master();
    if (input_thread.joinable()) input_thread.join();
    join_pty_output_thread(std::move(output_thread));
    return fail(std::move(err));
  };
  if (!stop_event) return abandon(stop_event.error());

  std::optional<platform::RawModeGuard> raw;
  if (interactive) {
    if (auto r = platform::enable_local_raw_mode(console.in_fd); r) {
      raw.emplace(true);
    } else {
      qv::write_log_line("WARN", fmt::format("failed to enable local terminal raw mode: {}", r.error().message()));
    }
  }

  auto reader = shared.master->take_reader();
  if (!reader) return abandon(Error(reader.error()).context("failed to clone PTY reader"));
  output_thread = SessionThread([r = std::move(*reader), fd = console.out_fd]() mutable {
    return copy_pty_to_stdout(std::move(r), fd);
  });

  if (interactive) {
    Result<platform::PtyWriter> writer = fail("pty master closed");
    {
      std::lock_guard lock(shared.master_mu);
      if (shared.master) writer = shared.master->take_writer();
    }
    if (!writer) return abandon(writer.error());
    const platform::TerminalResizeWatch* watch = resizes ? &*resizes : nullptr;
    input_thread = std::thread([&shared, &stop_event, w = std::move(*writer), kind = target.kind, fd = console.in_fd,
                                watch]() mutable {
      (void)forward_stdin_to_pty(std::move(kind), shared, std::move(w), fd, *stop_event, watch);
    });
  }

  auto status = shared.child.wait();
  if (!status) return abandon(Error(status.error()).context("child process wait failed"));
  shared.stop = true;
  stop_event->signal();
  shared.close_master();
  if (input_thread.joinable()) input_thread.join();
  join_pty_output_thread(std::move(output_thread));
  return *status;
}

}  // namespace qv::session
