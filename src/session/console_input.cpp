#include "session/console_input.hpp"

#include <fmt/format.h>
#include <poll.h>

#include "base/log.hpp"
#include "gui_bridge/bridge_env.hpp"

namespace qv::session {

namespace {

void switch_to_local(ConsoleInputHandles& h) {
  force_mode_banner(ControlMode::Local, *h.title, h.first_size_word, h.labels, h.console);
  auto s = read_gui_size_word().value_or(size_from_word(h.first_size_word));
  auto size = clamp_term_size(s.cols, s.rows);
  qv::write_log_line("INFO", fmt::format("size: entering LocalMode from Ctrl-G; applied PTY resize to {}x{} "
                                          "(cols x rows)",
                                          size.cols, size.rows));
  h.events->try_send(EnterLocalMode{});
  h.events->try_send(FreezeScrollback{});
  // The host shows its own size again.
  if (gui_bridge::gui_bridge_enabled()) gui_bridge::write_gui_size_report(0, 0, h.console);
  h.pty_size->cols.store(size.cols);
  h.pty_size->rows.store(size.rows);
  h.events->try_send(LocalResize{size});
  h.events->try_send(StartResizeSettle{});
}

void switch_to_remote(ConsoleInputHandles& h) {
  refresh_mode_banner(ControlMode::Remote, *h.title, h.first_size_word, h.labels, h.console);
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cached;
  {
    std::lock_guard lock(h.control->mu);
    cached = h.control->state.remote_size;
  }
  qv::write_log_line("INFO", fmt::format("size: entering RemoteMode from Ctrl-G; cached app size={}",
                                          cached ? fmt::format("Some(({}, {}))", cached->first, cached->second)
                                                 : std::string("None")));
  h.events->try_send(FreezeScrollback{});
  if (cached) {
    std::uint32_t c = codex_min_columns(h.kind, cached->first);
    std::uint32_t r = cached->second;
    auto gui = read_gui_size_word();
    if (gui) {
      c = std::min<std::uint32_t>(c, gui->cols);
      r = std::min<std::uint32_t>(r, gui->rows);
    }
    auto size = clamp_term_size(c, r);
    if (size.cols >= 20 && size.rows >= 5) {
      if (h.not_shell) clear_console_if_smaller(size.cols, size.rows, gui, h.console);
      gui_bridge::report_gui_pty_size(size.cols, size.rows, h.console);
      h.pty_size->cols.store(size.cols);
      h.pty_size->rows.store(size.rows);
      proto::ResizeEventV2 ev;
      ev.input_stream_id = "remote-mode";
      h.events->try_send(ResizeEvent{ev, size});
    }
  }
  h.events->try_send(StartResizeSettle{});
  h.events->try_send(EnterRemoteMode{});
  h.reconnect->try_send(ReconnectRequest{});
}

void kill_child(ConsoleInputHandles& h) {
  (void)h.child.kill();
  std::lock_guard lock(h.pty_master->mu);
  h.pty_master->master.reset();
}

}  // namespace

void toggle_mode(ConsoleInputHandles& h) {
  ControlMode now;
  {
    std::lock_guard lock(h.control->mu);
    now = toggle_control_mode(h.control->state);
  }
  if (now == ControlMode::Local) {
    switch_to_local(h);
  } else {
    switch_to_remote(h);
  }
}

void local_input_pump(ConsoleInputHandles h, const platform::WakeEvent& stop) {
  ConsoleInputFilter filter;
  CtrlCRule ctrl_c(h.kind);
  std::uint8_t buf[8192];
  for (;;) {
    int timeout = -1;
    if (auto deadline = filter_deadline(filter)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - InputClock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd fds[2] = {{h.in_fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    FilteredInput got;
    if (n == 0) {
      got = flush_console_input(filter, InputClock::now());
    } else {
      auto r = platform::read_some(h.in_fd, buf);
      if (!r) return;
      if (!*r) continue;
      if (**r == 0) return;
      got = filter_console_input(filter, std::string_view(reinterpret_cast<const char*>(buf), **r), InputClock::now());
    }
    for (unsigned i = 0; i < got.ctrl_g; ++i) toggle_mode(h);
    if (got.kept.empty()) continue;
    if (ctrl_c.should_kill(got.kept, std::chrono::steady_clock::now())) {
      kill_child(h);
      return;
    }
    // This thread may wait for room: only its own reads stall meanwhile.
    if (!h.pty_input->push_wait(std::move(got.kept))) return;
  }
}

Result<void> ConsoleInputThread::start(ConsoleInputHandles h) {
  auto ev = platform::WakeEvent::create();
  if (!ev) return fail(ev.error());
  stop_ = std::make_shared<platform::WakeEvent>(std::move(*ev));
  thread_ = SessionThread([h = std::move(h), stop = stop_]() mutable {
    local_input_pump(std::move(h), *stop);
    return 0;
  });
  return {};
}

void ConsoleInputThread::request_stop() {
  if (stop_) stop_->signal();
}

void ConsoleInputThread::stop() {
  if (!thread_.joinable()) return;
  request_stop();
  (void)thread_.join();
}

}  // namespace qv::session
