#include "session/session_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>
#include <thread>
#include <unistd.h>

#include "base/env.hpp"
#include "base/log.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "session/child_launch.hpp"
#include "session/console_input.hpp"
#include "session/gui_hooks.hpp"
#include "session/local_modes.hpp"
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

// After the child's exit the output task ends by itself; only one that sends no screen message
// for this long is aborted.
constexpr std::chrono::seconds kOutputTaskEndLimit{5};
static_assert(kExitConnectLimit < kOutputTaskEndLimit, "an exit in Local mode is sent before the wait ends");
// What the child left behind is bounded by the output queue (256 reads of 8 KiB and a batch):
// at the send budget it goes out in well under this, whatever the cells it draws.
constexpr std::chrono::seconds kOutputDrainLimit{60};
// The input and banner tasks end at their abort; one that does not is not waited for longer.
constexpr std::chrono::seconds kAbortedTaskEndLimit{2};

// Joins `thread` once it has ended, checked every 20 ms on the loop without blocking it, or leaves
// it behind when `limit` has passed first.
asio::awaitable<ThreadEnd> join_or_detach(SessionThread& thread, std::chrono::milliseconds limit) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto until = SessionClock::now() + limit;
  std::optional<ThreadEnd> end;
  while (!(end = join_by(thread, until))) {
    tick.expires_after(kThreadJoinPoll);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return *end;
}

// After the child's exit: joins the output pump once it has delivered everything and ended,
// checked every 20 ms on the loop without blocking it; gives it up (left behind) only once the
// output took nothing for `stall_limit`, and cuts it once `ending` says so.
asio::awaitable<ThreadEnd> join_when_delivered(SessionThread& thread, const OutputProgress& delivered,
                                               std::chrono::milliseconds stall_limit, EndRequest& ending) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  OutputStall stall(delivered.load(std::memory_order_relaxed), stall_limit, SessionClock::now());
  std::optional<ThreadEnd> end;
  while (!(end = join_delivering(thread, delivered, stall, &ending))) {
    tick.expires_after(kThreadJoinPoll);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return *end;
}

// What the banner task uses of the session.
struct BannerTaskParts {
  std::shared_ptr<SharedControlState> control;
  std::shared_ptr<GuiHost> gui;
  std::shared_ptr<TitleSlot> title;
  std::uint32_t first_size_word = 0;
  BannerLabels labels;
  ConsoleWrite console;
};

// `console` is a write that never waits: the task runs on the relay's event loop, which an output
// nobody reads must not hold up.
BannerTaskParts banner_task_parts(const SessionContext& ctx, ConsoleWrite console) {
  return BannerTaskParts{ctx.control, ctx.gui, ctx.title, ctx.first_size_word, ctx.labels, std::move(console)};
}

asio::awaitable<Result<void>> banner_task(BannerTaskParts parts) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    refresh_mode_banner(is_local_mode(*parts.control) ? ControlMode::Local : ControlMode::Remote, *parts.title,
                        parts.first_size_word, parts.gui->size(), parts.labels, parts.console);
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// However the session ends, the local terminal is left as it was found: what the child left on
// there switched off (when it is a terminal), raw mode off when the session turned it on, focus
// reports off.
class LocalTerminalGuard {
 public:
  LocalTerminalGuard(bool raw_mode, ConsoleWrite console, std::shared_ptr<SharedLocalModes> modes, LocalWrite write)
      : raw_(raw_mode && enable_local_raw_mode()),
        console_(std::move(console)),
        modes_(std::move(modes)),
        write_(std::move(write)) {}
  LocalTerminalGuard(const LocalTerminalGuard&) = delete;
  LocalTerminalGuard& operator=(const LocalTerminalGuard&) = delete;
  bool raw() const { return raw_; }
  ~LocalTerminalGuard() {
    // Given back for a stop (and not taken back), the terminal is the shell's: the modes are off
    // and the mode is restored already.
    if (write_ && modes_ && !platform::terminal_handed_over()) {
      if (const std::string restore = modes_->restore_sequence(); !restore.empty()) (void)write_(restore);
    }
    if (raw_) restore_local_raw_mode();
    if (!platform::terminal_handed_over()) disable_focus_reporting(console_);
  }

 private:
  bool raw_;
  ConsoleWrite console_;
  std::shared_ptr<SharedLocalModes> modes_;
  LocalWrite write_;
};

// The session writes its banners into the window title; however it ends, the window gets back
// the title it had (on terminals that keep a title stack).
class WindowTitleGuard {
 public:
  explicit WindowTitleGuard(ConsoleWrite console) : console_(std::move(console)) { save_window_title(console_); }
  WindowTitleGuard(const WindowTitleGuard&) = delete;
  WindowTitleGuard& operator=(const WindowTitleGuard&) = delete;
  ~WindowTitleGuard() { restore_window_title(console_); }

 private:
  ConsoleWrite console_;
};

// A stop (job control) gives the local terminal back as it was found, without what the child
// switched on there; back in front, those come back on and the child repaints. With the console
// input thread following the terminal (`follows_resizes`), its resize watch is told: it resizes
// the child first where the terminal changed size, else it signals it.
std::optional<platform::TerminalHandoverScope> hand_over_on_stop(bool raw_mode, std::shared_ptr<SharedLocalModes> modes,
                                                                 std::shared_ptr<SharedPtyMaster> master,
                                                                 bool follows_resizes) {
  if (!raw_mode) return std::nullopt;
  return std::optional<platform::TerminalHandoverScope>(
      std::in_place, STDOUT_FILENO,
      platform::TerminalHandover{[modes] { return modes ? modes->restore_sequence() : std::string(); },
                                 [modes] { return modes ? modes->reenter_sequence() : std::string(); },
                                 [master, follows_resizes] {
                                   if (follows_resizes) return;
                                   std::lock_guard lock(master->mu);
                                   if (master->master) (void)master->master->signal_foreground(SIGWINCH);
                                 }});
}

// The child on its pseudo terminal with its output and input reached.
struct PairedChild {
  PtyChild pty;
  platform::PtyReader reader;
  std::shared_ptr<PtyInput> input;
};

// A child whose output or input cannot be reached is not left running.
Result<PairedChild> launch_child(const qv::LaunchTarget& target, const FirstSize& first) {
  const platform::TermSize size = first.pty;
  ChildEnv env = ChildEnv::from_current_process();
  build_child_env(env, target.kind);
  complete_relay_child_env(env);
  auto launched = launch_on_pty(target, env, size);
  if (!launched) return fail(launched.error());
  qv::write_log_line("INFO", fmt::format("cli started {} {} in PTY; waiting for app input", target.program,
                                         fmt::format("[{}]", fmt::join(target.args, ", "))));
  qv::write_log_line("INFO", fmt::format("size: initial PTY {}x{} (cols x rows) taken from {}", size.cols, size.rows,
                                         first_size_source_text(first.source)));
  auto reader = launched->master.take_reader();
  if (!reader) return fail(Error(reader.error()).context("failed to clone PTY reader"));
  auto writer = launched->master.take_writer();
  if (!writer) return fail(Error(writer.error()).context("failed to open PTY writer"));
  // Nothing is typed into the child before its user types: an empty line would only make a shell
  // print a second prompt.
  auto input = PtyInput::start(std::move(*writer));
  if (!input) return fail(Error(input.error()).context("failed to open PTY writer"));
  return PairedChild{std::move(*launched), std::move(*reader), std::move(*input)};
}

// The relay link's part of the context; the input task reconnects through the link itself and
// hands each new connection to the output task.
void attach_link(SessionContext& ctx, const PairedLink& link) {
  ctx.pairing = link.pairing;
  ctx.secure = std::make_shared<SecureChannel>(link.room_id, link.keys);
  ctx.negotiate = link.negotiate;
  ctx.report_relay_error = link.report_relay_error;
}

SessionContext make_context(const qv::LaunchTarget& target, const PairedLink& link, const RunnerOptions& opt,
                            const FirstSize& first, const BannerLabels& labels, PairedChild& child) {
  SessionContext ctx;
  ctx.kind = target.kind;
  ctx.switches = derive_kind_switches(target.kind, qv::Env::process());
  ctx.child = child.pty.child.process();
  ctx.first_size_word = first.word;
  ctx.labels = labels;
  ctx.console = opt.console;
  if (platform::is_terminal(opt.console_in)) ctx.console_terminal = opt.console_in;
  if (opt.observer) ctx.observer = opt.observer;
  ctx.app = std::make_shared<AppLinkState>(ctx.observer);
  ctx.gui = opt.gui;
  attach_link(ctx, link);
  ctx.relay_silence = opt.relay_silence;
  ctx.pty_size->store(first.pty);
  ctx.pty_master->master.emplace(std::move(child.pty.master));
  ctx.pty_input = std::move(child.input);
  return ctx;
}

// The tasks on the loop, each on a strand of its own, and the body's wake-up at the ends it waits
// for. Leaving the body aborts whatever still runs.
struct SessionTasks {
  explicit SessionTasks(asio::any_io_executor executor)
      : ex(std::move(executor)), wake(std::make_shared<Notifier>(ex)) {
    for (auto* slot : {&banner, &output, &input}) (*slot)->done = wake;
  }
  template <class Awaitable>
  void spawn(Awaitable task, std::shared_ptr<TaskSlot> slot = std::make_shared<TaskSlot>()) {
    group.spawn(asio::make_strand(ex), std::move(task), std::move(slot));
  }

  asio::any_io_executor ex;
  // Woken by the child waiter and by the ends of the banner, output and input tasks.
  std::shared_ptr<Notifier> wake;
  std::shared_ptr<TaskSlot> banner = std::make_shared<TaskSlot>();
  std::shared_ptr<TaskSlot> output = std::make_shared<TaskSlot>();
  std::shared_ptr<TaskSlot> input = std::make_shared<TaskSlot>();
  TaskGroup group;
};

OutputPumpInputs output_pump_inputs(const SessionContext& ctx, const LoadedTheme& theme, const RunnerOptions& opt,
                                    platform::PtyReader reader, std::shared_ptr<SharedLocalModes> local_modes) {
  OutputPumpInputs pump;
  pump.query_palette = query_palette_for_kind(theme, ctx.kind);
  pump.reader = std::move(reader);
  pump.input = ctx.pty_input;
  pump.title = ctx.title;
  pump.send_remote = [tx = ctx.outbound](std::string bytes) {
    return tx->blocking_send(OutputBytes{std::move(bytes)});
  };
  pump.size = ctx.pty_size;
  pump.mouse = ctx.mouse;
  pump.codex_card = ctx.switches.codex;
  pump.tui_agent = ctx.switches.codex_or_opencode;
  pump.track_mouse = ctx.switches.opencode;
  if (opt.write_local) pump.write_local = opt.write_local;
  pump.local_modes = std::move(local_modes);
  pump.delivered = std::make_shared<OutputProgress>(0);
  return pump;
}

// However the session ends, nothing more reaches the child and no producer stays blocked: a
// console thread waiting for room in the child's input, an output pump waiting for room in the
// outbound queue.
class ReleaseProducers {
 public:
  explicit ReleaseProducers(const SessionContext& ctx) : input_(ctx.pty_input), outbound_(ctx.outbound.channel()) {}
  ReleaseProducers(const ReleaseProducers&) = delete;
  ReleaseProducers& operator=(const ReleaseProducers&) = delete;
  ~ReleaseProducers() {
    input_->close();
    outbound_->close();
  }

 private:
  std::shared_ptr<PtyInput> input_;
  std::shared_ptr<Channel<OutboundItem>> outbound_;
};

// The output pump and the console input thread, declared in the order they start: leaving the
// body, on a failure too, releases what they wait on and leaves behind what still runs.
struct SessionThreads {
  SessionThreads(const SessionContext& ctx, OutputPumpInputs pump, const RunnerOptions& opt, bool gui)
      : output_stall_limit(opt.output_stall_limit),
        delivered(pump.delivered),
        output_failure(pump.output_failure),
        output_pump([pump = std::move(pump)]() mutable { return pty_output_pump(std::move(pump)); }),
        release(ctx) {
    // A GUI host types through a pipe, not a terminal.
    if (!platform::is_terminal(opt.console_in) && !gui) return;
    if (auto s = console.start(console_input_parts(ctx), opt.console_in); !s)
      qv::write_log_line("WARN", fmt::format("console input unavailable: {}", s.error().message()));
  }

  // How long the output pump may hand on nothing after the exit, and what it has handed on.
  std::chrono::milliseconds output_stall_limit;
  std::shared_ptr<OutputProgress> delivered;
  // The pump's first failed local write.
  std::shared_ptr<OutputFailure> output_failure;
  // Set when the output is given up on.
  std::shared_ptr<std::atomic<bool>> output_given_up = std::make_shared<std::atomic<bool>>(false);
  SessionThread output_pump;
  ConsoleInputThread console;
  ReleaseProducers release;
};

// The blocking wait for the child, on a thread of its own; the status wakes the body. Taken down
// before the child exited (the session failed to start), it kills the child, and the thread then
// reaps it and ends by itself.
class ChildWaiter {
 public:
  ChildWaiter(LaunchedChild child, const std::shared_ptr<Notifier>& wake,
              std::shared_ptr<platform::TerminationWatch> ending, std::shared_ptr<OutputFailure> output,
              std::string program)
      : child_(child.release()) {
    exits_->set_receiver(wake);
    thread_ = SessionThread([child = child_, exits = exits_, ending = std::move(ending), output = std::move(output),
                             program = std::move(program)] {
      return exits->try_send(wait_for_child(child, ending.get(), program, output.get()));
    });
  }
  ChildWaiter(const ChildWaiter&) = delete;
  ChildWaiter& operator=(const ChildWaiter&) = delete;
  ~ChildWaiter() {
    if (!thread_.joinable()) return;
    // A start that failed: the thread is left behind once the kill ends its wait, and the loop
    // it would wake may be gone by then, so the channel lets go of the loop's notifier first.
    exits_->close();
    (void)child_.kill();
  }
  asio::awaitable<Result<platform::ExitStatus>> exit_status(Notifier& wake) {
    for (;;) {
      if (auto s = exits_->try_receive()) co_return std::move(*s);
      co_await wake.wait(std::nullopt);
    }
  }
  SessionThread& thread() { return thread_; }

 private:
  platform::ChildProcess child_;
  std::shared_ptr<Channel<Result<platform::ExitStatus>>> exits_ =
      std::make_shared<Channel<Result<platform::ExitStatus>>>();
  SessionThread thread_;
};

OutputConfig output_config(const qv::LaunchTarget& target, const proto::CliMetadata& metadata,
                           const SessionContext& ctx, platform::TermSize size, const LoadedTheme& theme,
                           const RunnerOptions& opt) {
  const std::uint32_t child_pid = ctx.child.pid();
  OutputConfig oc;
  oc.process_name = target.program;
  oc.metadata = metadata;
  oc.diag_kind = ctx.switches.diag_kind;
  oc.capture_screen_frames = ctx.switches.codex_or_opencode;
  oc.child_pid = child_pid;
  oc.size = size;
  oc.palette = theme.mirror_palette;
  oc.workspace = ctx.workspace.service;
  oc.gui_shells = workspace_gui_shells(ctx.workspace.service);
  if (opt.sample) oc.sample = [s = opt.sample, name = target.program, child_pid] { return s(name, child_pid); };
  return oc;
}

// The workspace, then the tasks that serve it, the GUI host, the app's output and its input.
Result<void> start_tasks(SessionTasks& tasks, SessionContext& ctx, const qv::LaunchTarget& target, PairedLink& link,
                         const RunnerOptions& opt, platform::TermSize size, const LoadedTheme& theme) {
  auto metadata =
      workspace::resolve_cli_metadata(target.project.empty() ? std::nullopt : std::optional(target.project));
  if (!metadata) return fail(metadata.error());
  auto workspace = open_workspace_runtime(*metadata, opt.workspace_shells);
  if (!workspace) return fail(workspace.error());
  if (opt.workspace_pool) workspace->pool = opt.workspace_pool;
  ctx.workspace = std::move(*workspace);
  tasks.spawn(pump_workspace_events(ctx.workspace.service, ctx.outbound, ctx.send_room));
  // The host's commands the output task holds count against what the forwarder takes, so a shell
  // that reads nothing holds the host back rather than growing the session's events.
  auto in_flight = std::make_shared<GuiCommandsInFlight>();
  tasks.spawn(forward_gui_bridge_events(
      [tx = ctx.events](gui_bridge::GuiWorkspaceTerminalCommand c) {
        return tx->try_send(GuiTerminalCommand{std::move(c)});
      },
      [gui = ctx.gui, in_flight] { return in_flight->take(*gui); }, [tx = ctx.events] { return tx->closed(); }));
  OutputConfig oc = output_config(target, *metadata, ctx, size, theme, opt);
  oc.gui_in_flight = in_flight;
  tasks.spawn(relay_output_task(std::move(oc), output_task_parts(ctx), link.link), tasks.output);
  tasks.spawn(relay_input_task(input_task_parts(ctx), std::move(link.link)), tasks.input);
  return {};
}

// After the child's exit: the pump's read ends once the master is closed, its last bytes (however
// slowly the terminal and the app take them) and the exit reach the output task, which then ends
// by itself. After a termination signal (`ending`) each wait is cut short (EndRequest). The
// session ends with its failure, if any: a failed write of the output, an output given up on,
// then the task's.
asio::awaitable<Result<platform::ExitStatus>> finish_output(SessionContext& ctx, SessionTasks& tasks,
                                                            SessionThreads& threads, platform::ExitStatus status,
                                                            const platform::TerminationWatch* ending) {
  {
    std::lock_guard lock(ctx.pty_master->mu);
    ctx.pty_master->master.reset();
  }
  EndRequest cut(ending);
  const ThreadEnd pump_end =
      co_await join_when_delivered(threads.output_pump, *threads.delivered, threads.output_stall_limit, cut);
  if (pump_end == ThreadEnd::LeftBehind || pump_end == ThreadEnd::Cut) *threads.output_given_up = true;
  const int failed = threads.output_failure ? threads.output_failure->error() : 0;
  const auto pumped =
      failed != 0 ? output_failure_outcome(failed) : output_thread_outcome(pump_end, threads.output_stall_limit);
  OutboundItem exited = ChildExited{status};
  (void)co_await ctx.outbound->async_send(std::move(exited));
  // A slow link may still be carrying the child's last output: the output task is waited for
  // while its screen messages go out, and left behind once none went out for the limit, or once
  // the drain limit has passed (an app asking for snapshot after snapshot cannot hold it open),
  // or once a termination signal cuts the wait (looked for every kEndPoll).
  constexpr std::chrono::milliseconds kEndPoll{100};
  const auto drain_end = SessionClock::now() + kOutputDrainLimit;
  auto until = SessionClock::now() + kOutputTaskEndLimit;
  std::uint64_t seen = ctx.screen_messages_sent->load(std::memory_order_relaxed);
  while (!tasks.output->finished()) {
    const auto now = SessionClock::now();
    if (now >= drain_end || cut.cut(now)) break;
    if (now >= until) {
      const std::uint64_t sent = ctx.screen_messages_sent->load(std::memory_order_relaxed);
      if (sent == seen) break;
      seen = sent;
      until = std::min(now + kOutputTaskEndLimit, drain_end);
    }
    co_await tasks.wake->wait(ending ? std::min(until, now + kEndPoll) : until);
  }
  if (!pumped) co_return fail(pumped.error());
  if (tasks.output->panicked) co_return fail(Error("task failure").context("relay output task panicked"));
  if (tasks.output->result && !*tasks.output->result) co_return fail(tasks.output->result->error());
  co_return status;
}

// The shutdown order of docs/threads.md, once the child's status is in: the waiter, the child's
// input and the console thread, the output pump and task, the other tasks and the workspace
// shells, the titles.
asio::awaitable<Result<platform::ExitStatus>> shut_down_in_order(Result<platform::ExitStatus> status,
                                                                 SessionContext& ctx, SessionTasks& tasks,
                                                                 SessionThreads& threads, ChildWaiter& waiter,
                                                                 const std::string& program,
                                                                 const ConsoleWrite& console,
                                                                 const platform::TerminationWatch* ending) {
  // It has handed over the status and is ending.
  (void)co_await join_or_detach(waiter.thread(), kOutputThreadJoinLimit);
  // Nothing more reaches the child, and the keyboard is left alone from its exit on: what the user
  // types while the app is told goes to what runs next (the shell), not into the gone child.
  ctx.pty_input->close();
  threads.console.request_stop();
  (void)co_await join_or_detach(threads.console.thread(), kOutputThreadJoinLimit);
  // With the output elsewhere (a pipe, a fifo) that may take its time, the terminal is given back
  // first, so its signal keys end the wait for the output as a termination signal does.
  if (!platform::is_terminal(STDOUT_FILENO)) (void)platform::give_back_local_terminal();
  Result<platform::ExitStatus> outcome = status;
  if (!status) {
    outcome = fail(Error(status.error()).context("child process wait failed"));
  } else {
    qv::write_log_line("INFO", fmt::format("child process {} exited: {}", program, platform::to_string(*status)));
    outcome = co_await finish_output(ctx, tasks, threads, *status, ending);
  }
  tasks.group.abort_all();
  stop_workspace_requests(ctx.workspace);
  (void)ctx.workspace.service->shells().close_all_shells();
  auto until = SessionClock::now() + kAbortedTaskEndLimit;
  while ((!tasks.input->finished() || !tasks.banner->finished()) && SessionClock::now() < until)
    co_await tasks.wake->wait(until);
  sync_local_window_title(*ctx.title, console);
  write_product_title(console);
  co_return outcome;
}

// Launch the child on the pty, make the context, start the threads, start the tasks, wait for the
// child, shut down in order.
asio::awaitable<Result<platform::ExitStatus>> session_body(qv::LaunchTarget target, PairedLink link,
                                                           RunnerOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  // The child's output and what puts the terminal back go the same way; an injected writer
  // stands for a terminal. Where nothing will be put back, the output is not followed either:
  // that is a second parse of every byte the child writes.
  LocalWrite restore_local;
  if (opt.write_local) {
    restore_local = opt.write_local;
  } else if (platform::is_terminal(STDOUT_FILENO)) {
    restore_local = write_local_console;
  }
  // An output given up on takes nothing more, and the pump left behind still holds its lock:
  // from then on the session writes nothing there.
  auto output_given_up = std::make_shared<std::atomic<bool>>(false);
  if (restore_local) {
    restore_local = [given_up = output_given_up, write = std::move(restore_local)](std::string_view bytes) {
      return *given_up ? 0 : write(bytes);
    };
  }
  ConsoleWrite banner_console = [given_up = output_given_up,
                                 write = console_write_now(opt.console)](std::string_view bytes) {
    if (!*given_up) write(bytes);
  };
  opt.console = [given_up = output_given_up, write = std::move(opt.console)](std::string_view bytes) {
    if (!*given_up) write(bytes);
  };
  auto local_modes = restore_local ? std::make_shared<SharedLocalModes>() : nullptr;
  // The title comes back after the terminal guard ended a string the child left open.
  WindowTitleGuard title(opt.console);
  LocalTerminalGuard terminal(opt.raw_mode, opt.console, local_modes, std::move(restore_local));
  // Taken over after raw mode, so its handlers are the ones put back first.
  const auto ending = watch_termination();
  if (!opt.gui) opt.gui = std::make_shared<GuiHost>();
  GuiHost& host = *opt.gui;
  const bool gui = host.drives();
  auto theme = load_terminal_theme(qv::Env::process(), gui);
  const FirstSize first = host.first_size();
  BannerLabels labels = build_banner_labels(target);
  print_mode_banner(ControlMode::Remote, first.word, labels, opt.console);

  auto output_failure = OutputFailure::create();
  if (!output_failure) co_return fail(output_failure.error());
  auto launched = launch_child(target, first);
  if (!launched) co_return fail(launched.error());
  SessionContext ctx = make_context(target, link, opt, first, labels, *launched);
  const auto handover = hand_over_on_stop(terminal.raw(), opt.write_local ? nullptr : local_modes, ctx.pty_master,
                                          ctx.console_terminal >= 0);

  SessionTasks tasks(ex);
  tasks.spawn(banner_task(banner_task_parts(ctx, std::move(banner_console))), tasks.banner);
  OutputPumpInputs pump = output_pump_inputs(ctx, theme, opt, std::move(launched->reader), local_modes);
  pump.output_failure = *output_failure;
  SessionThreads threads(ctx, std::move(pump), opt, gui);
  threads.output_given_up = output_given_up;
  if (gui) host.follow_resizes(first.pty);
  // However the body ends; the next session from the launcher starts its own.
  struct StopFollowingResizes {
    GuiHost& host;
    bool on;
    ~StopFollowingResizes() {
      if (on) host.stop_following_resizes();
    }
  } stop_following{host, gui};
  ChildWaiter waiter(std::move(launched->pty.child), tasks.wake, ending, *output_failure, target.program);
  if (auto started = start_tasks(tasks, ctx, target, link, opt, first.pty, theme); !started)
    co_return fail(started.error());

  auto status = co_await waiter.exit_status(*tasks.wake);
  co_return co_await shut_down_in_order(std::move(status), ctx, tasks, threads, waiter, target.program, opt.console,
                                        ending.get());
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
