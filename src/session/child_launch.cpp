/*
 * Prepares the local terminal, starts a child on a pseudo terminal and sees it through to its
 * exit. A launch checks directory and program first, then opens the terminal, spawns and hands
 * back an owner that kills and reaps the child if dropped. Waiting for the child turns a
 * termination signal or a failed output into a hangup, then a kill once the grace has passed.
 * After the exit the output thread is taken down by one-shot checks, which the blocking functions
 * here repeat until one yields a ThreadEnd.
 */
#include "session/child_launch.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "base/utf8.hpp"
#include "session/output_filter.hpp"

namespace qv::session {

// A failure to enter raw mode is logged and reported as false, so the caller carries on in the
// terminal's normal mode with nothing to restore.
bool enable_local_raw_mode() {
  bool on = false;
  if (platform::is_terminal(STDIN_FILENO)) {
    auto r = platform::enable_local_raw_mode(STDIN_FILENO);
    if (r) {
      on = true;
    } else {
      qv::write_log_line("WARN", fmt::format("failed to enable local terminal raw mode: {}", r.error().message()));
    }
  }
  // Keeps the sequence whole among writers that take the same mutex. The write's result is dropped
  // because the return value speaks only of raw mode.
  std::lock_guard lock(platform::stdout_mutex());
  (void)platform::write_stdout("\x1b[?1004l");
  return on;
}

void restore_local_raw_mode() {
  if (auto r = platform::restore_local_terminal(); !r) {
    qv::write_log_line("WARN", fmt::format("failed to restore local terminal mode: {}", r.error().message()));
  }
}

// Filters character by character, then trims. Only the control characters of an escape sequence
// go, not its text: "\x1b[1mhi" becomes "[1mhi".
std::optional<std::string> sanitize_printable(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto ch = decode_utf8_char(rest);
    // A byte that does not decode counts as one, so the loop still advances and decoding resumes
    // at the next byte.
    std::size_t len = ch ? ch->second : 1;
    // Tabs and newlines fall under 32 and vanish without a replacement: "a\tb" becomes "ab".
    if (ch && ch->first >= 32 && !(ch->first >= 127 && ch->first <= 159)) out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  // Unicode white space at both ends (the characters a trim of text removes).
  auto is_space_at = [](std::string_view s, bool back) -> std::size_t {
    // U+0085 needs no entry: the filter above has already dropped it as a C1 character.
    static const char* const kSpaces[] = {" ",
                                          "\t",
                                          "\n",
                                          "\v",
                                          "\f",
                                          "\r",
                                          "\xC2\xA0",
                                          "\xE1\x9A\x80",
                                          "\xE2\x80\x80",
                                          "\xE2\x80\x81",
                                          "\xE2\x80\x82",
                                          "\xE2\x80\x83",
                                          "\xE2\x80\x84",
                                          "\xE2\x80\x85",
                                          "\xE2\x80\x86",
                                          "\xE2\x80\x87",
                                          "\xE2\x80\x88",
                                          "\xE2\x80\x89",
                                          "\xE2\x80\x8A",
                                          "\xE2\x80\xA8",
                                          "\xE2\x80\xA9",
                                          "\xE2\x80\xAF",
                                          "\xE2\x81\x9F",
                                          "\xE3\x80\x80"};
    for (const char* sp : kSpaces) {
      // Comparing bytes is enough at the back too: each multi-byte entry begins with a UTF-8 lead
      // byte, so it cannot match the tail of another character. The size returned is in bytes, 2
      // for U+00A0 and 3 for U+3000, so a whole character is stripped.
      std::string_view v(sp);
      if (back ? s.ends_with(v) : s.starts_with(v)) return v.size();
    }
    // Zero ends the trimming loops, also once the view is empty.
    return 0;
  };
  std::string_view v = out;
  while (std::size_t n = is_space_at(v, false)) v.remove_prefix(n);
  while (std::size_t n = is_space_at(v, true)) v.remove_suffix(n);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

BannerLabels build_banner_labels(const qv::LaunchTarget& target) {
  BannerLabels labels;
  std::error_code ec;
  std::filesystem::path dir = target.project;
  bool have_dir = true;
  // No project means the child starts in the current directory, so that one gives the label.
  if (dir.empty()) {
    dir = std::filesystem::current_path(ec);
    have_dir = !ec;
  }
  if (have_dir) {
    // Resolves links, dots and a trailing slash: "/a/b/" has an empty filename, while its
    // canonical form ends in "b". If this fails, the path is used as given.
    auto canonical = std::filesystem::canonical(dir, ec);
    if (!ec) dir = canonical;
    std::string last = dir.filename().string();
    // The root directory has no last component, and "." or ".." can remain when the path was not
    // resolved; the project label is then left out.
    if (!last.empty() && last != ".." && last != "." && qv::is_valid_utf8(last)) {
      labels.project = sanitize_printable(last);
    }
  }
  labels.kind = sanitize_printable(target.kind);
  return labels;
}

ResolvedProgram resolve_program_path(const std::string& program, const std::vector<std::string>& args) {
  return {program, args};
}

LaunchedChild& LaunchedChild::operator=(LaunchedChild&& o) noexcept {
  // Without this test a self-move would kill the very child it is meant to keep.
  if (this != &o) {
    kill_and_reap();
    child_ = std::exchange(o.child_, {});
  }
  return *this;
}

void LaunchedChild::kill_and_reap() {
  // Makes a second call, and the destructor after release(), do nothing.
  if (!child_.valid()) return;
  (void)child_.kill();
  (void)child_.wait();
  // Forgets the reaped process, whose id the system may give to another one, so that no later call
  // signals it.
  child_ = {};
}

std::shared_ptr<platform::TerminationWatch> watch_termination() {
  auto watch = platform::TerminationWatch::open();
  if (!watch) {
    qv::write_log_line("WARN", fmt::format("termination signals end the program at once: {}", watch.error().message()));
    // Null is a valid `ending` for wait_for_child, which then watches only the output, if given.
    return nullptr;
  }
  return std::make_shared<platform::TerminationWatch>(std::move(*watch));
}

// This wait reaps the child but cannot clear the caller's LaunchedChild; the caller must release()
// it afterwards, or its destructor would kill and wait again.
Result<platform::ExitStatus> wait_for_child(const platform::ChildProcess& child,
                                            const platform::TerminationWatch* ending, std::string_view program,
                                            const OutputFailure* output) {
  using Clock = std::chrono::steady_clock;
  using ExitWait = platform::ChildProcess::ExitWait;
  // Also the state of the wait: empty while the child runs undisturbed, set once it has been hung
  // up.
  std::optional<Clock::time_point> kill_at;
  // With neither source to watch there is nothing to react to, and the plain wait at the end does
  // all the work.
  while (ending || output) {
    std::optional<std::chrono::milliseconds> limit;
    // Rounded up so that a remaining 0.4 ms waits 1 ms instead of spinning on zero; a deadline
    // already past gives 0, not a negative limit.
    if (kill_at)
      limit =
          std::max(std::chrono::ceil<std::chrono::milliseconds>(*kill_at - Clock::now()), std::chrono::milliseconds(0));
    // After the hangup both entries are -1: a descriptor that stays ready could otherwise cut
    // short each wait before the deadline.
    const int wakes[] = {kill_at || !ending ? -1 : ending->fd(), kill_at || !output ? -1 : output->fd()};
    const ExitWait waited = child.wait_exit_or(wakes, limit);
    if (waited == ExitWait::Exited) break;
    if (waited == ExitWait::Woken && !kill_at) {
      // When both sources have fired, the signal is the reason logged.
      if (ending && ending->signal() != 0) {
        qv::write_log_line("WARN", fmt::format("{} received; hanging up {} and ending the session",
                                               platform::signal_name(ending->signal()), program));
      } else {
        // The output takes nothing more: the run ends as the child's terminal closing would.
        qv::write_log_line("WARN", fmt::format("the output failed ({}); hanging up {} and ending the session",
                                               qv::describe_os_error(output->error()), program));
      }
      (void)child.signal(SIGHUP);
      // Set once only: this branch needs an empty kill_at, so a second signal does not extend the
      // grace.
      kill_at = Clock::now() + kHangupGrace;
    } else if (waited == ExitWait::TimedOut && kill_at) {
      qv::write_log_line(
          "WARN", fmt::format("{} still running {} ms after the hangup; killing it", program, kHangupGrace.count()));
      // The whole group, as the hangup went to: what the child started and left behind (a job
      // that ignores SIGHUP) must not outlive the session either.
      (void)child.signal(SIGKILL);
      // The killed child still has to be collected, which the wait below does.
      break;
    }
  }
  return child.wait();
}

namespace {

Result<void> check_startable_in(const qv::LaunchTarget& target, std::vector<std::string> env_entries) {
  if (!target.project.empty()) {
    const std::string shown = target.project.string();
    std::error_code ec;
    const auto status = std::filesystem::status(target.project, ec);
    // Tested before `ec`, since a missing path can set the error as well and would then get the
    // less exact message.
    if (status.type() == std::filesystem::file_type::not_found) {
      return fail(fmt::format("project directory {} does not exist", shown));
    }
    if (ec) return fail(Error(qv::describe_os_error(ec.value())).context("failed to open project directory " + shown));
    if (!std::filesystem::is_directory(status))
      return fail(fmt::format("project directory {} is not a directory", shown));
  }
  // Arguments are left empty because only the program, directory and environment matter to this
  // check.
  platform::SpawnRequest req{target.program, {}, std::nullopt, std::move(env_entries)};
  if (!target.project.empty()) req.cwd = target.project.string();
  if (auto found = platform::check_spawn_program(req); !found) {
    return fail(std::move(found).error().error.context(fmt::format("failed to spawn {}", target.program)));
  }
  return {};
}

}  // namespace

Result<void> check_startable(const qv::LaunchTarget& target, const qv::Env& env) {
  std::vector<std::string> entries;
  // Without a PATH the check runs with an empty environment; no other variable is passed on.
  if (auto path = env.get("PATH")) entries.push_back("PATH=" + *path);
  return check_startable_in(target, std::move(entries));
}

Result<PtyChild> launch_on_pty(const qv::LaunchTarget& target, const ChildEnv& env, platform::TermSize size) {
  // Uses the child's edited environment, so the program is looked up along the PATH it will be
  // spawned with.
  if (auto startable = check_startable_in(target, env.entries()); !startable) return fail(startable.error());
  auto pty = platform::open_pty(size);
  if (!pty) return fail(Error(pty.error()).context("failed to open PTY"));
  ResolvedProgram resolved = resolve_program_path(target.program, target.args);
  platform::SpawnRequest req{resolved.program, resolved.args, std::nullopt, env.entries()};
  if (!target.project.empty()) req.cwd = target.project.string();
  auto spawned = platform::spawn_on_tty(req, pty->slave.get());
  if (!spawned) return fail(Error(spawned.error()).context(fmt::format("failed to spawn {}", target.program)));
  // Closed only after the spawn, which needs it as the child's terminal.
  pty->slave.reset();
  return PtyChild{std::move(pty->master), LaunchedChild(*spawned)};
}

ChildEnv ChildEnv::from_current_process() { return from_entries(platform::current_environment()); }

ChildEnv ChildEnv::from_entries(const std::vector<std::string>& entries) {
  ChildEnv env;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    // Skips entries without a name: both "=x" and "x" are ignored.
    if (eq == std::string::npos || eq == 0) continue;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". Of duplicate names the first
    // one stays, whereas set() overwrites.
    env.vars_.emplace(e.substr(0, eq), e.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> ChildEnv::get(const std::string& name) const {
  auto it = vars_.find(name);
  // A removed name and one that was not there look the same to the caller.
  return it == vars_.end() ? std::nullopt : it->second;
}

std::vector<std::string> ChildEnv::entries() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : vars_) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

void build_child_env(ChildEnv& env, std::string_view kind) {
  env.set("TERM", "xterm-256color");
  // Many programs prefer these two to the terminal's real size, and they would go stale at a
  // resize.
  env.remove("COLUMNS");
  env.remove("LINES");
  for (const char* name : {"PROMPT_EOL_MARK", "TERM_PROGRAM", "TERM_SESSION_ID", "ITERM_SESSION_ID",
                           "ITERM_SHELL_INTEGRATION_INSTALLED"}) {
    // Set to empty, not removed: the child still gets each name, with no value.
    env.set(name, "");
  }
  env.set("DISABLE_AUTO_TITLE", "true");
  if (kind == "codex") {
    env.remove("QUORVANE_TERMINAL_THEME");
    env.remove("COLORFGBG");
  }
  // PROMPT is left alone: a shell keeps the prompt its user set.
}

void complete_relay_child_env(ChildEnv& env) {
  env.remove("QUORVANE_GUI_STATE_ADDR");
  env.remove("QUORVANE_GUI_STATE_TOKEN");
  // Overrides an earlier PATH edit with this process's own; when that is unset or not UTF-8, the
  // entry in `env` stays as it was.
  if (const char* path = std::getenv("PATH"); path && qv::is_valid_utf8(path)) env.set("PATH", path);
  for (const char* name : {"QUORVANE_GUI_BRIDGE", "QUORVANE_GUI_BRIDGE_COLS", "QUORVANE_GUI_BRIDGE_ROWS",
                           "QUORVANE_GUI_BRIDGE_RESIZE_FILE", "QUORVANE_GUI_PARENT_PID"}) {
    env.remove(name);
  }
}

SessionThread::~SessionThread() {
  // Destroying a std::thread that is still joinable would terminate the program.
  if (thread_.joinable()) thread_.detach();
}

bool SessionThread::join() {
  // Needs a joinable thread, or std::thread throws. The panic is read only after the join, when
  // the thread can no longer write it.
  thread_.join();
  return shared_->panic != nullptr;
}

void SessionThread::detach() {
  if (thread_.joinable()) thread_.detach();
  // The running body holds its own reference to the shared state, so only this side lets go of it.
  shared_.reset();
}

std::optional<ThreadEnd> try_join(SessionThread& t) {
  // Comes first because finished() is false for a thread that was not started or was detached, and
  // a poll would then go on for ever.
  if (!t.joinable()) return ThreadEnd::Joined;
  if (!t.finished()) return std::nullopt;
  return t.join() ? ThreadEnd::Panicked : ThreadEnd::Joined;
}

void log_output_thread_end(ThreadEnd end) {
  if (end == ThreadEnd::Panicked) qv::write_log_line("ERROR", "PTY output thread panicked: Any { .. }");
  if (end == ThreadEnd::LeftBehind) {
    qv::write_log_line("WARN", "PTY output thread still blocked after child exit; detaching to restore local terminal");
  }
}

std::optional<ThreadEnd> join_by(SessionThread& t, std::chrono::steady_clock::time_point until) {
  // Looked at before the clock, so a thread that has ended counts as joined even when the deadline
  // has passed.
  if (auto end = try_join(t)) return end;
  if (std::chrono::steady_clock::now() < until) return std::nullopt;
  t.detach();
  return ThreadEnd::LeftBehind;
}

void join_pty_output_thread(SessionThread&& t, std::chrono::milliseconds deadline) {
  // Fixed once, before polling, so the sleeps count towards the deadline.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::optional<ThreadEnd> end;
  while (!(end = join_by(t, until))) std::this_thread::sleep_for(kThreadJoinPoll);
  log_output_thread_end(*end);
}

bool OutputStall::given_up(std::uint64_t delivered, std::chrono::steady_clock::time_point now) {
  // Movement restarts the full limit: with 300 s and a byte noticed at 299 s, the earliest give-up
  // is at 599 s.
  if (delivered != seen_) {
    seen_ = delivered;
    since_ = now;
    return false;
  }
  return now - since_ >= limit_;
}

std::optional<ThreadEnd> join_delivering(SessionThread& t, const OutputProgress& delivered, OutputStall& stall,
                                         EndRequest* ending) {
  if (auto end = try_join(t)) return end;
  const auto now = std::chrono::steady_clock::now();
  // A request to end goes before the stall rule, so it does not have to wait for the limit.
  if (ending && ending->cut(now)) {
    t.detach();
    return ThreadEnd::Cut;
  }
  // Relaxed order is enough: only whether the count moved matters, and no other data is read on
  // the strength of it.
  if (!stall.given_up(delivered.load(std::memory_order_relaxed), now)) return std::nullopt;
  t.detach();
  return ThreadEnd::LeftBehind;
}

namespace {

std::string duration_text(std::chrono::milliseconds d) {
  // Whole seconds read as seconds: 300000 gives "300 s", 1500 gives "1500 ms".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

Result<void> output_thread_outcome(ThreadEnd end, std::chrono::milliseconds stall_limit) {
  if (end == ThreadEnd::Cut) {
    qv::write_log_line("WARN", "asked to end; the child's output not yet taken is dropped");
    return {};
  }
  // A panic is logged but is no error of the run; only a give-up is.
  if (end != ThreadEnd::LeftBehind) {
    log_output_thread_end(end);
    return {};
  }
  const std::string message =
      fmt::format("the output took nothing for {}; the end of the child's output is lost", duration_text(stall_limit));
  qv::write_log_line("WARN", message);
  return fail(message);
}

ThreadEnd finish_pty_output_thread(SessionThread&& t, const OutputProgress& delivered,
                                   std::chrono::milliseconds stall_limit, EndRequest* ending) {
  // Starts from the present count and time, so the child's earlier output neither counts as
  // progress nor shortens the limit.
  OutputStall stall(delivered.load(std::memory_order_relaxed), stall_limit, std::chrono::steady_clock::now());
  std::optional<ThreadEnd> end;
  while (!(end = join_delivering(t, delivered, stall, ending))) std::this_thread::sleep_for(kThreadJoinPoll);
  return *end;
}

}  // namespace qv::session
