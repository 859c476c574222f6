#include "session/console_input.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <csignal>

#include "base/log.hpp"
#include "platform/console.hpp"
#include "platform/hangup.hpp"
#include "platform/keyboard.hpp"
#include "session/pty_size.hpp"

namespace qv::session {

namespace {

// Local mode's size: the GUI host's when it gave one, else the local terminal's, else the first.
platform::TermSize local_mode_size(const ConsoleInputParts& parts) {
  if (auto gui = parts.gui->size()) return clamp_term_size(gui->cols, gui->rows);
  if (auto local = local_terminal_size(parts.console_terminal)) return *local;
  auto first = size_from_word(parts.first_size_word);
  return clamp_term_size(first.cols, first.rows);
}

void switch_to_local(const ConsoleInputParts& parts) {
  force_mode_banner(ControlMode::Local, *parts.title, parts.first_size_word, parts.gui->size(), parts.labels,
                    parts.console);
  auto size = local_mode_size(parts);
  qv::write_log_line("INFO", fmt::format("size: entering LocalMode from Ctrl-G; applied PTY resize to {}x{} "
                                         "(cols x rows)",
                                         size.cols, size.rows));
  parts.events->try_send(EnterLocalMode{});
  parts.events->try_send(FreezeScrollback{});
  // The host shows its own size again.
  parts.observer->pty_size(std::nullopt, parts.console);
  parts.pty_size->store(size);
  parts.events->try_send(LocalResize{size});
  parts.events->try_send(StartResizeSettle{});
}

void switch_to_remote(const ConsoleInputParts& parts) {
  refresh_mode_banner(ControlMode::Remote, *parts.title, parts.first_size_word, parts.gui->size(), parts.labels,
                      parts.console);
  std::optional<platform::TermSize> cached;
  {
    std::lock_guard lock(parts.control->mu);
    cached = parts.control->state.remote_size;
  }
  qv::write_log_line(
      "INFO", fmt::format("size: entering RemoteMode from Ctrl-G; cached app size={}", remote_size_text(cached)));
  parts.events->try_send(FreezeScrollback{});
  if (cached) {
    std::uint32_t c = codex_min_columns(parts.kind, cached->cols);
    std::uint32_t r = cached->rows;
    auto gui = parts.gui->size();
    if (gui) {
      c = std::min<std::uint32_t>(c, gui->cols);
      r = std::min<std::uint32_t>(r, gui->rows);
    }
    auto size = clamp_term_size(c, r);
    if (size.cols >= 20 && size.rows >= 5) {
      if (parts.switches.not_shell) clear_console_if_smaller(size.cols, size.rows, gui, parts.console);
      parts.observer->pty_size(size, parts.console);
      parts.pty_size->store(size);
      proto::ResizeEventV2 ev;
      ev.input_stream_id = "remote-mode";
      parts.events->try_send(ResizeEvent{ev, size});
    }
  }
  parts.events->try_send(StartResizeSettle{});
  parts.events->try_send(EnterRemoteMode{});
}

void kill_child(const ConsoleInputParts& parts) {
  // As its terminal closing would: an editor saves what it can, a shell its history.
  (void)platform::hang_up(parts.child, kHangupGrace);
  std::lock_guard lock(parts.pty_master->mu);
  parts.pty_master->master.reset();
}

void repaint_child(const ConsoleInputParts& parts) {
  std::lock_guard lock(parts.pty_master->mu);
  if (parts.pty_master->master) (void)parts.pty_master->master->signal_foreground(SIGWINCH);
}

}  // namespace

// The child and the mirror follow the way an app's resize is applied; the app gets the new
// screen when it is back.
bool follow_terminal_size(const ConsoleInputParts& parts) {
  if (!is_local_mode(*parts.control) || parts.gui->size()) return false;
  auto size = local_terminal_size(parts.console_terminal);
  if (!size || *size == parts.pty_size->load()) return false;
  qv::write_log_line("INFO", fmt::format("size: local terminal resized in LocalMode; applied PTY resize to {}x{} "
                                         "(cols x rows)",
                                         size->cols, size->rows));
  parts.events->try_send(FreezeScrollback{});
  parts.pty_size->store(*size);
  parts.events->try_send(LocalResize{*size});
  parts.events->try_send(StartResizeSettle{});
  return true;
}

void toggle_mode(const ConsoleInputParts& parts) {
  ControlMode now;
  {
    std::lock_guard lock(parts.control->mu);
    now = toggle_control_mode(parts.control->state);
    // The app is off in Local mode: what it sent waits, unwritten, until it is on again, so it is
    // not typed into what the user now drives.
    if (parts.pty_input) parts.pty_input->hold_app_input(now == ControlMode::Local);
    // Asked for with the flip, under its lock: the input task, when it finds the closed link in
    // Remote mode, then finds this request queued too and serves both with one connection. Sent
    // later, it came after that connection and made a second one, losing what the app sent on
    // the first.
    if (now == ControlMode::Remote) parts.reconnect->try_send(ReconnectRequest{});
  }
  if (now == ControlMode::Local) {
    switch_to_local(parts);
  } else {
    switch_to_remote(parts);
  }
}

void local_input_pump(const ConsoleInputParts& parts, int in_fd, const platform::WakeEvent& stop,
                      const platform::TerminalResizeWatch* resizes) {
  ConsoleInputFilter filter;
  CtrlCRule ctrl_c(parts.kind);
  std::uint8_t buf[8192];
  auto keys = platform::Keyboard::open(in_fd);
  if (!keys.shared_because().empty())
    qv::write_log_line("INFO", fmt::format("keys read from standard input itself: {}", keys.shared_because()));
  for (;;) {
    int timeout = -1;
    if (auto deadline = filter_deadline(filter)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - InputClock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd fds[3] = {{keys.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {resizes ? resizes->fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    // A SIGWINCH that resizes nothing still reaches the child: it is how a repaint is asked for
    // (after a stop, or by a quorvane around this one).
    if ((fds[2].revents & POLLIN) && resizes->take() && !follow_terminal_size(parts)) repaint_child(parts);
    FilteredInput got;
    if (n == 0) {
      got = flush_console_input(filter, InputClock::now());
    } else if (fds[0].revents == 0) {
      continue;
    } else if (platform::in_background(in_fd)) {
      pollfd wait{stop.fd(), POLLIN, 0};
      (void)::poll(&wait, 1, static_cast<int>(platform::kBackgroundReadPoll.count()));
      continue;
    } else {
      auto r = keys.read(buf);
      if (!r) {
        qv::write_log_line("WARN", fmt::format("the keys are not read any more: {}", r.error().message()));
        return;
      }
      if (!*r) continue;
      if (**r == 0) {
        // A terminal gone ends the session as its SIGHUP does, which only a controlling terminal
        // sends; the end of other input (the GUI host's) leaves the keys to the app.
        if (parts.console_terminal >= 0) platform::report_terminal_hangup();
        return;
      }
      got = filter_console_input(filter, std::string_view(reinterpret_cast<const char*>(buf), **r), InputClock::now());
    }
    for (unsigned i = 0; i < got.ctrl_g; ++i) toggle_mode(parts);
    if (got.kept.empty()) continue;
    if (ctrl_c.should_kill(got.kept, std::chrono::steady_clock::now())) {
      kill_child(parts);
      return;
    }
    // Never behind the app's input: only the user's own earlier keys the child has not read
    // yet hold this thread up, and a signal key goes ahead of those too.
    if (!parts.pty_input->push_keys(std::move(got.kept))) return;
  }
}

Result<void> ConsoleInputThread::start(ConsoleInputParts parts, int in_fd) {
  auto ev = platform::WakeEvent::create();
  if (!ev) return fail(ev.error());
  stop_ = std::make_shared<platform::WakeEvent>(std::move(*ev));
  // Opened here, before the thread runs, so no resize after the start is missed.
  std::shared_ptr<platform::TerminalResizeWatch> resizes;
  if (parts.console_terminal >= 0) {
    if (auto w = platform::TerminalResizeWatch::open(); w) {
      resizes = std::make_shared<platform::TerminalResizeWatch>(std::move(*w));
    } else {
      qv::write_log_line("WARN", fmt::format("terminal resizes not followed: {}", w.error().message()));
    }
  }
  thread_ = SessionThread([parts = std::move(parts), in_fd, stop = stop_, resizes] {
    local_input_pump(parts, in_fd, *stop, resizes.get());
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
