#include "session/console_input.hpp"

#include <fmt/format.h>
#include <poll.h>

#include "base/log.hpp"
#include "session/pty_size.hpp"
#include "session/session_context.hpp"

namespace qv::session {

namespace {

// Local mode's size: the GUI host's when it gave one, else the local terminal's, else the first.
platform::TermSize local_mode_size(const SessionContext& ctx) {
  if (auto gui = ctx.gui->size()) return clamp_term_size(gui->cols, gui->rows);
  if (auto local = local_terminal_size(ctx.console_terminal)) return *local;
  auto first = size_from_word(ctx.first_size_word);
  return clamp_term_size(first.cols, first.rows);
}

void switch_to_local(SessionContext& ctx) {
  force_mode_banner(ControlMode::Local, ctx.title, ctx.first_size_word, ctx.gui->size(), ctx.labels, ctx.console);
  auto size = local_mode_size(ctx);
  qv::write_log_line("INFO", fmt::format("size: entering LocalMode from Ctrl-G; applied PTY resize to {}x{} "
                                         "(cols x rows)",
                                         size.cols, size.rows));
  ctx.events->try_send(EnterLocalMode{});
  ctx.events->try_send(FreezeScrollback{});
  // The host shows its own size again.
  ctx.observer->pty_size(std::nullopt, ctx.console);
  ctx.pty_size.cols.store(size.cols);
  ctx.pty_size.rows.store(size.rows);
  ctx.events->try_send(LocalResize{size});
  ctx.events->try_send(StartResizeSettle{});
}

void switch_to_remote(SessionContext& ctx) {
  refresh_mode_banner(ControlMode::Remote, ctx.title, ctx.first_size_word, ctx.gui->size(), ctx.labels, ctx.console);
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cached;
  {
    std::lock_guard lock(ctx.control.mu);
    cached = ctx.control.state.remote_size;
  }
  qv::write_log_line(
      "INFO", fmt::format("size: entering RemoteMode from Ctrl-G; cached app size={}",
                          cached ? fmt::format("Some(({}, {}))", cached->first, cached->second) : std::string("None")));
  ctx.events->try_send(FreezeScrollback{});
  if (cached) {
    std::uint32_t c = codex_min_columns(ctx.kind, cached->first);
    std::uint32_t r = cached->second;
    auto gui = ctx.gui->size();
    if (gui) {
      c = std::min<std::uint32_t>(c, gui->cols);
      r = std::min<std::uint32_t>(r, gui->rows);
    }
    auto size = clamp_term_size(c, r);
    if (size.cols >= 20 && size.rows >= 5) {
      if (ctx.switches.not_shell) clear_console_if_smaller(size.cols, size.rows, gui, ctx.console);
      ctx.observer->pty_size(size, ctx.console);
      ctx.pty_size.cols.store(size.cols);
      ctx.pty_size.rows.store(size.rows);
      proto::ResizeEventV2 ev;
      ev.input_stream_id = "remote-mode";
      ctx.events->try_send(ResizeEvent{ev, size});
    }
  }
  ctx.events->try_send(StartResizeSettle{});
  ctx.events->try_send(EnterRemoteMode{});
}

void kill_child(SessionContext& ctx) {
  (void)ctx.child.kill();
  std::lock_guard lock(ctx.pty_master.mu);
  ctx.pty_master.master.reset();
}

}  // namespace

// The child and the mirror follow the way an app's resize is applied; the app gets the new
// screen when it is back.
void follow_terminal_size(SessionContext& ctx) {
  if (!is_local_mode(ctx.control) || ctx.gui->size()) return;
  auto size = local_terminal_size(ctx.console_terminal);
  if (!size || (size->cols == ctx.pty_size.cols.load() && size->rows == ctx.pty_size.rows.load())) return;
  qv::write_log_line("INFO", fmt::format("size: local terminal resized in LocalMode; applied PTY resize to {}x{} "
                                         "(cols x rows)",
                                         size->cols, size->rows));
  ctx.events->try_send(FreezeScrollback{});
  ctx.pty_size.cols.store(size->cols);
  ctx.pty_size.rows.store(size->rows);
  ctx.events->try_send(LocalResize{*size});
  ctx.events->try_send(StartResizeSettle{});
}

void toggle_mode(SessionContext& ctx) {
  ControlMode now;
  {
    std::lock_guard lock(ctx.control.mu);
    now = toggle_control_mode(ctx.control.state);
    // Asked for with the flip, under its lock: the input task, when it finds the closed link in
    // Remote mode, then finds this request queued too and serves both with one connection. Sent
    // later, it came after that connection and made a second one, losing what the app sent on
    // the first.
    if (now == ControlMode::Remote) ctx.reconnect->try_send(ReconnectRequest{});
  }
  if (now == ControlMode::Local) {
    switch_to_local(ctx);
  } else {
    switch_to_remote(ctx);
  }
}

void local_input_pump(SessionContext& ctx, int in_fd, const platform::WakeEvent& stop,
                      const platform::TerminalResizeWatch* resizes) {
  ConsoleInputFilter filter;
  CtrlCRule ctrl_c(ctx.kind);
  std::uint8_t buf[8192];
  for (;;) {
    int timeout = -1;
    if (auto deadline = filter_deadline(filter)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - InputClock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd fds[3] = {{in_fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}, {resizes ? resizes->fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if ((fds[2].revents & POLLIN) && resizes->take()) follow_terminal_size(ctx);
    FilteredInput got;
    if (n == 0) {
      got = flush_console_input(filter, InputClock::now());
    } else if (fds[0].revents == 0) {
      continue;
    } else {
      auto r = platform::read_some(in_fd, buf);
      if (!r) return;
      if (!*r) continue;
      if (**r == 0) return;
      got = filter_console_input(filter, std::string_view(reinterpret_cast<const char*>(buf), **r), InputClock::now());
    }
    for (unsigned i = 0; i < got.ctrl_g; ++i) toggle_mode(ctx);
    if (got.kept.empty()) continue;
    if (ctrl_c.should_kill(got.kept, std::chrono::steady_clock::now())) {
      kill_child(ctx);
      return;
    }
    // This thread may wait for room: only its own reads stall meanwhile.
    if (!ctx.pty_input->push_wait(std::move(got.kept))) return;
  }
}

Result<void> ConsoleInputThread::start(std::shared_ptr<SessionContext> ctx, int in_fd) {
  auto ev = platform::WakeEvent::create();
  if (!ev) return fail(ev.error());
  stop_ = std::make_shared<platform::WakeEvent>(std::move(*ev));
  // Opened here, before the thread runs, so no resize after the start is missed.
  std::shared_ptr<platform::TerminalResizeWatch> resizes;
  if (ctx->console_terminal >= 0) {
    if (auto w = platform::TerminalResizeWatch::open(); w) {
      resizes = std::make_shared<platform::TerminalResizeWatch>(std::move(*w));
    } else {
      qv::write_log_line("WARN", fmt::format("terminal resizes not followed: {}", w.error().message()));
    }
  }
  thread_ = SessionThread([ctx = std::move(ctx), in_fd, stop = stop_, resizes] {
    local_input_pump(*ctx, in_fd, *stop, resizes.get());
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
