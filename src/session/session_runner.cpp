#include "session/session_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <thread>

#include "base/env.hpp"
#include "base/log.hpp"
#include "gui_bridge/bridge_env.hpp"
#include "gui_bridge/resize_watcher.hpp"
#include "gui_bridge/terminal_connection.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "session/child_launch.hpp"
#include "session/console_input.hpp"
#include "session/gui_hooks.hpp"
#include "session/output_filter.hpp"
#include "session/output_pump.hpp"
#include "session/process_stats.hpp"
#include "session/session_context.hpp"
#include "session/task_group.hpp"
#include "session/theme.hpp"
#include "session/workspace_tasks.hpp"
#include "workspace/project_paths.hpp"

namespace qv::session {

namespace {

// Checks `thread` every 20 ms on the loop, without blocking it, until it has finished or `limit`
// has passed. True when it has finished (joining it then returns at once).
asio::awaitable<bool> thread_finished_within(SessionThread& thread, std::chrono::milliseconds limit) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto until = SessionClock::now() + limit;
  while (!thread.finished()) {
    if (!thread.joinable() || SessionClock::now() >= until) co_return false;
    tick.expires_after(kThreadJoinPoll);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

asio::awaitable<Result<void>> banner_task(ContextPtr ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    refresh_mode_banner(is_local_mode(ctx->control) ? ControlMode::Local : ControlMode::Remote, ctx->title,
                        ctx->first_size_word, ctx->labels, ctx->console);
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<platform::ExitStatus>> session_body(qv::LaunchTarget target, PairedLink link, RunnerOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  bool raw = opt.raw_mode && enable_local_raw_mode();
  struct Restore {
    bool raw;
    ConsoleWrite console;
    ~Restore() {
      if (raw) restore_local_raw_mode();
      disable_focus_reporting(console);
    }
  } restore{raw, opt.console};

  const bool gui = gui_bridge::gui_bridge_enabled();
  auto theme = load_terminal_theme(qv::Env::process(), gui);
  const FirstSize first = first_terminal_size();
  const std::uint32_t word = first.word;
  const platform::TermSize size = first.pty;
  BannerLabels labels = build_banner_labels(target);
  print_mode_banner(ControlMode::Remote, word, labels, opt.console);

  auto pty = platform::open_pty(size);
  if (!pty) co_return fail(Error(pty.error()).context("failed to open PTY"));
  ResolvedProgram resolved = resolve_program_path(target.program, target.args);
  ChildEnv env = ChildEnv::from_current_process();
  build_child_env(env, target.kind);
  complete_relay_child_env(env);
  platform::SpawnRequest req{resolved.program, resolved.args, std::nullopt, env.entries()};
  if (!target.project.empty()) req.cwd = target.project.string();
  auto spawned = platform::spawn_on_tty(req, pty->slave.get());
  if (!spawned) co_return fail(Error(spawned.error()).context(fmt::format("failed to spawn {}", target.program)));
  platform::ChildProcess child = *spawned;
  std::uint32_t child_pid = child.pid();
  qv::write_log_line("INFO", fmt::format("cli started {} {} in PTY; waiting for app input", target.program,
                                          fmt::format("[{}]", fmt::join(target.args, ", "))));
  qv::write_log_line("INFO", fmt::format("size: initial PTY {}x{} (cols x rows) taken from the local terminal",
                                          size.cols, size.rows));
  pty->slave.reset();
  // A child whose output or input cannot be reached is not left running.
  auto reader = pty->master.take_reader();
  if (!reader) {
    (void)child.kill();
    (void)child.wait();
    co_return fail(Error(reader.error()).context("failed to clone PTY reader"));
  }
  auto writer = pty->master.take_writer();
  if (!writer) {
    (void)child.kill();
    (void)child.wait();
    co_return fail(Error(writer.error()).context("failed to open PTY writer"));
  }
  // No empty input line for shells here: that priming is for the Windows command interpreter,
  // and a POSIX shell would only print a second prompt.

  auto started_input = PtyInput::start(std::move(*writer));
  if (!started_input) {
    (void)child.kill();
    (void)child.wait();
    co_return fail(Error(started_input.error()).context("failed to open PTY writer"));
  }
  auto ctx = std::make_shared<SessionContext>();
  ctx->kind = target.kind;
  ctx->switches = derive_kind_switches(target.kind, qv::Env::process());
  ctx->child = child;
  ctx->first_size_word = word;
  ctx->labels = labels;
  ctx->console = opt.console;
  if (platform::is_terminal(opt.console_in)) ctx->console_terminal = opt.console_in;
  if (opt.observer) ctx->observer = opt.observer;
  ctx->room_id = link.room_id;
  ctx->pairing = link.pairing;
  ctx->secure = make_secure_channel(*ctx, link.room_id, link.keys);
  ctx->negotiate = link.negotiate;
  ctx->report_relay_error = link.report_relay_error;
  ctx->relay_silence = opt.relay_silence;
  ctx->pty_size.cols = size.cols;
  ctx->pty_size.rows = size.rows;
  ctx->pty_master.master.emplace(std::move(pty->master));
  ctx->pty_input = std::move(*started_input);

  TaskGroup aborted_at_end;
  auto banner_slot = std::make_shared<TaskSlot>();
  aborted_at_end.spawn(asio::make_strand(ex), banner_task(ctx), banner_slot);

  OutputPumpInputs pump;
  pump.query_palette = query_palette_for_kind(theme, target.kind);
  pump.reader = std::move(*reader);
  pump.input = ctx->pty_input;
  pump.title = std::shared_ptr<TitleSlot>(ctx, &ctx->title);
  pump.send_remote = [tx = ctx->outbound](std::string bytes) {
    return tx->blocking_send(OutputBytes{std::move(bytes)});
  };
  pump.size = std::shared_ptr<PtySizeCells>(ctx, &ctx->pty_size);
  pump.mouse = std::shared_ptr<SharedMouseModes>(ctx, &ctx->mouse);
  pump.codex_card = ctx->switches.codex;
  pump.tui_agent = ctx->switches.codex_or_opencode;
  pump.track_mouse = ctx->switches.opencode;
  if (opt.write_local) pump.write_local = opt.write_local;
  SessionThread output_thread([pump = std::move(pump)]() mutable { return pty_output_pump(std::move(pump)); });

  ConsoleInputThread console_thread;
  // However the session ends, nothing more reaches the child and no producer stays blocked: a
  // console thread waiting for room in the child's input, an output pump waiting for room in the
  // outbound queue.
  struct ReleaseProducers {
    SessionContext& ctx;
    ~ReleaseProducers() {
      ctx.pty_input->close();
      ctx.outbound->close();
    }
  } release_producers{*ctx};
  // A GUI host types through a pipe, not a terminal.
  if (platform::is_terminal(opt.console_in) || gui) {
    if (auto s = console_thread.start(ctx, opt.console_in); !s)
      qv::write_log_line("WARN", fmt::format("console input unavailable: {}", s.error().message()));
  }

  if (gui) {
    auto file = qv::Env::process().get(gui_bridge::kResizeFileVar);
    if (file && !file->empty()) opt.start_resize_watcher(*file, size);
  }

  auto wake = std::make_shared<Notifier>(ex);
  auto exits = std::make_shared<Channel<Result<platform::ExitStatus>>>();
  exits->set_receiver(wake);
  // The blocking wait for the child gets a thread of its own.
  SessionThread waiter([child, exits] { return exits->try_send(child.wait()); });
  // A session that ends before its child (a failure below) does not leave the child running;
  // the waiter then ends by itself.
  struct KillUnlessWaited {
    SessionThread& waiter;
    platform::ChildProcess child;
    ~KillUnlessWaited() {
      if (waiter.joinable()) (void)child.kill();
    }
  } kill_unless_waited{waiter, child};

  auto metadata =
      workspace::resolve_cli_metadata(target.project.empty() ? std::nullopt : std::optional(target.project));
  if (!metadata) co_return fail(metadata.error());
  auto workspace = open_workspace_runtime(*metadata, opt.workspace_shells);
  if (!workspace) co_return fail(workspace.error());
  if (opt.workspace_pool) workspace->pool = opt.workspace_pool;
  ctx->workspace = std::move(*workspace);
  aborted_at_end.spawn(asio::make_strand(ex), pump_workspace_events(ctx->workspace.service, ctx->outbound),
                       std::make_shared<TaskSlot>());

  OutputConfig oc;
  oc.process_name = target.program;
  oc.metadata = *metadata;
  oc.diag_kind = ctx->switches.diag_kind;
  oc.capture_screen_frames = ctx->switches.codex_or_opencode;
  oc.child_pid = child_pid;
  oc.size = size;
  oc.palette = theme.mirror_palette;
  oc.workspace = ctx->workspace.service;
  oc.gui_shells = workspace_gui_shells(ctx->workspace.service);
  oc.observer = ctx->observer;
  if (opt.sample) oc.sample = [s = opt.sample, name = target.program, child_pid] { return s(name, child_pid); };
  auto forwarder_slot = std::make_shared<TaskSlot>();
  aborted_at_end.spawn(asio::make_strand(ex),
                       forward_gui_bridge_events(
                           [tx = ctx->events](gui_bridge::GuiWorkspaceTerminalCommand c) {
                             return tx->try_send(GuiTerminalCommand{std::move(c)});
                           },
                           opt.take_gui_command, [tx = ctx->events] { return tx->closed(); }),
                       forwarder_slot);

  auto output_slot = std::make_shared<TaskSlot>();
  output_slot->done = wake;
  // After the child's exit the output task ends by itself; only one stuck past its 5 s is aborted.
  aborted_at_end.spawn(asio::make_strand(ex), relay_output_task(oc, ctx, link.link), output_slot);

  auto input_slot = std::make_shared<TaskSlot>();
  input_slot->done = wake;
  banner_slot->done = wake;
  aborted_at_end.spawn(asio::make_strand(ex), relay_input_task(ctx, std::move(link.link)), input_slot);

  // Running: wait for the child.
  std::optional<Result<platform::ExitStatus>> status;
  while (!status) {
    if (auto s = exits->try_receive()) {
      status = std::move(*s);
      break;
    }
    co_await wake->wait(std::nullopt);
  }
  // It has handed over the status and is ending.
  if (co_await thread_finished_within(waiter, kOutputThreadJoinLimit)) {
    (void)waiter.join();
  } else {
    waiter.detach();
  }
  Result<platform::ExitStatus> outcome = *status ? Result<platform::ExitStatus>(**status)
                                                 : fail(Error(status->error()).context("child process wait failed"));
  if (*status) {
    qv::write_log_line("INFO", fmt::format("child process {} exited: {}", target.program, platform::to_string(**status)));
    {
      std::lock_guard lock(ctx->pty_master.mu);
      ctx->pty_master.master.reset();
    }
    // The pump's read ends now that the master is closed; waited for without blocking the loop.
    if (co_await thread_finished_within(output_thread, kOutputThreadJoinLimit)) {
      (void)try_join_pty_output_thread(output_thread);
    } else {
      detach_pty_output_thread(output_thread);
    }
    OutboundItem exited = ChildExited{**status};
    (void)co_await ctx->outbound->async_send(std::move(exited));
    auto until = SessionClock::now() + std::chrono::seconds(5);
    while (!output_slot->finished() && SessionClock::now() < until) co_await wake->wait(until);
    if (output_slot->panicked) {
      outcome = fail(Error("task failure").context("relay output task panicked"));
    } else if (output_slot->result && !*output_slot->result) {
      outcome = fail(output_slot->result->error());
    }
  }
  aborted_at_end.abort_all();
  (void)ctx->workspace.service->shells().close_all_shells();
  {
    auto until = SessionClock::now() + std::chrono::seconds(2);
    while ((!input_slot->finished() || !banner_slot->finished()) && SessionClock::now() < until)
      co_await wake->wait(until);
  }
  // Nothing more reaches the child; a console thread waiting for room in its input is released.
  ctx->pty_input->close();
  // The console thread stops here, so it cannot take a keystroke meant for what runs next.
  console_thread.request_stop();
  if (co_await thread_finished_within(console_thread.thread(), kOutputThreadJoinLimit)) {
    (void)console_thread.thread().join();
  } else {
    console_thread.thread().detach();
  }
  sync_local_window_title(ctx->title, opt.console);
  write_product_title(opt.console);
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<platform::ExitStatus>> run_paired_session(qv::LaunchTarget target, PairedLink link,
                                                                 RunnerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // Wrapped in an optional: co_spawn needs a result type it can default-make.
  auto ended = co_await asio::co_spawn(
      asio::make_strand(ex),
      [&]() -> asio::awaitable<std::optional<Result<platform::ExitStatus>>> {
        co_return co_await session_body(std::move(target), std::move(link), std::move(options));
      },
      asio::use_awaitable);
  co_return std::move(*ended);
}

}  // namespace qv::session
