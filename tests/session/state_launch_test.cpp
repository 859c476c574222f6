/*
 * Checks the parts a session is put together from: the switches derived from the command kind, the
 * control mode and its size, local raw mode, banner labels, the child's environment, and the
 * handling of the output thread and the launched child. Pure functions are run over tables of
 * cases. The others act on the real process, with swapped standard descriptors, a pseudo terminal,
 * a temporary directory and `sleep` children, so they put back or clean up what they changed.
 * Timing rules are tested with passed-in times or a zero limit where possible, so that the tests
 * need not sleep.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <termios.h>
#include <unistd.h>
#include <thread>

#include "platform/pty.hpp"
#include "session/child_launch.hpp"
#include "session/state.hpp"
#include "support/deadline.hpp"

namespace qv::session {
namespace state_launch_test {

using Vars = std::map<std::string, std::string, std::less<>>;

// The kind is matched with its case: "Codex" counts as not a shell but turns on no other switch. A
// diagnostic kind comes by itself for codex and opencode, while claude gets one just when
// QUORVANE_TERMINAL_DEBUG is present.
TEST(SessionState, KindSwitchesAndDiagnostics) {
  struct Case {
    std::string kind;
    Vars vars;
    // `agent` is compared with codex_or_opencode, so it is true for either of the two.
    bool not_shell, codex, agent, opencode;
    std::optional<std::string> diag;
  };
  const std::vector<Case> cases = {
      {"shell", {}, false, false, false, false, std::nullopt},
      {"codex", {}, true, true, true, false, "codex"},
      {"opencode", {}, true, false, true, true, "opencode"},
      {"claude", {}, true, false, false, false, std::nullopt},
      {"claude", {{"QUORVANE_TERMINAL_DEBUG", ""}}, true, false, false, false, "claude"},
      {"Codex", {}, true, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = derive_kind_switches(c.kind, qv::Env(c.vars));
    EXPECT_EQ(s.not_shell, c.not_shell) << c.kind;
    EXPECT_EQ(s.codex, c.codex) << c.kind;
    EXPECT_EQ(s.codex_or_opencode, c.agent) << c.kind;
    EXPECT_EQ(s.opencode, c.opencode) << c.kind;
    EXPECT_EQ(s.diag_kind, c.diag) << c.kind;
  }
}

TEST(SessionState, AppSizeIsTakenOnceAfterEachSwitchToRemoteWithoutACachedSize) {
  ControlState s;
  // A new state is remote and waits for a size, so 100x30 is taken and cached; 90x20 then comes
  // too late.
  EXPECT_TRUE(try_set_remote_size(s, 100, 30));
  EXPECT_FALSE(try_set_remote_size(s, 90, 20));
  EXPECT_EQ(toggle_control_mode(s), ControlMode::Local);
  // Refused in local mode as well, so a late size can't replace the cached one.
  EXPECT_FALSE(try_set_remote_size(s, 90, 20));
  EXPECT_EQ(toggle_control_mode(s), ControlMode::Remote);
  EXPECT_FALSE(s.await_app_size);  // the cached size is re-applied instead
  // Still 100x30, so neither refused size left a trace.
  auto [mode, size] = read_control_state(s);
  EXPECT_EQ(mode, ControlMode::Remote);
  EXPECT_EQ(size, (platform::TermSize{100, 30}));

  ControlState fresh;
  // To Local and back to Remote with no size ever cached, so the state waits for one again and
  // takes 80x24.
  toggle_control_mode(fresh);
  toggle_control_mode(fresh);
  EXPECT_TRUE(fresh.await_app_size);
  EXPECT_TRUE(try_set_remote_size(fresh, 80, 24));
  SharedControlState shared;
  EXPECT_FALSE(is_local_mode(shared));
  toggle_control_mode(shared.state);
  EXPECT_TRUE(is_local_mode(shared));
  EXPECT_EQ(to_string(ControlMode::Local), "Local");
}

// Columns and rows are each held to 1 to 4096, then the rows are cut so that columns times rows
// stays within 262144. At 100 columns 262144 / 100 leaves 2621 rows, and at 4096 columns 64. At 5
// columns the 4096 limit is reached first.
TEST(SessionState, SizeClampAndGuiWord) {
  struct Case {
    std::uint32_t cols, rows;
    platform::TermSize want;
  };
  for (const auto& c : std::vector<Case>{{0, 0, {1, 1}},
                                         {5000, 10, {4096, 10}},
                                         {4, 4096, {4, 4096}},
                                         {5, 100000, {5, 4096}},
                                         {100, 4096, {100, 2621}},
                                         {4096, 4096, {4096, 64}}}) {
    EXPECT_EQ(clamp_term_size(c.cols, c.rows), c.want) << c.cols << "x" << c.rows;
  }
}

// Points standard input and output elsewhere for one test and puts them back afterwards.
struct StdioSwap {
  // Saved by member initializers, which run before the constructor body redirects descriptors 0
  // and 1.
  int saved_in = ::dup(0), saved_out = ::dup(1);
  // `in` and `out` are borrowed: dup2 makes copies, and the caller still closes its own.
  StdioSwap(int in, int out) {
    ::dup2(in, 0);
    ::dup2(out, 1);
  }
  // dup2 closes the redirected copies as it restores the old ones, so just the two saved
  // descriptors are left to close.
  ~StdioSwap() {
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
  }
};

// Takes what is in the pipe now. The test still holds the write end, so a blocking read would hang
// once the pipe is empty; with O_NONBLOCK it returns -1 and ends the loop.
std::string read_pipe(int fd) {
  std::string out;
  char buf[64];
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ChildLaunch, LocalRawModeOnlyForATerminalAndFocusReportsAlwaysOff) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  int null_in = ::open("/dev/null", O_RDONLY);
  {
    // /dev/null is not a terminal, so raw mode is refused, yet the sequence that turns focus
    // reports off is still written.
    StdioSwap swap(null_in, pipefd[1]);
    EXPECT_FALSE(enable_local_raw_mode());
  }
  EXPECT_EQ(read_pipe(pipefd[0]), "\x1b[?1004l");

  auto pty = platform::open_pty({});
  ASSERT_TRUE(pty.ok());
  termios before{}, during{}, after{};
  ::tcgetattr(pty->slave.get(), &before);
  {
    // Standard output is the pipe in both halves of the test, so it is the terminal on standard
    // input that makes the difference.
    StdioSwap swap(pty->slave.get(), pipefd[1]);
    EXPECT_TRUE(enable_local_raw_mode());
    ::tcgetattr(pty->slave.get(), &during);
    // Called while the terminal is still descriptor 0; the swap ends right after it.
    restore_local_raw_mode();
  }
  ::tcgetattr(pty->slave.get(), &after);
  // The pipe was emptied before, so a single sequence here means that enabling and restoring wrote
  // it once between them.
  EXPECT_EQ(read_pipe(pipefd[0]), "\x1b[?1004l");
  // Raw input means no line editing, no echo, no signals from keys such as Ctrl-C, and a carriage
  // return that isn't turned into a newline.
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(during.c_iflag & ICRNL, 0u);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  ::close(null_in);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

// Control characters are removed wherever they stand, including DEL and U+0085, and blanks are
// trimmed from the ends, including U+00A0 and U+3000. Inner blanks and other non-ASCII text stay.
// "my", ESC, "proj" closes up to "myproj", and a text with nothing left gives no value.
TEST(ChildLaunch, SanitizePrintable) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  for (const auto& [in, want] : std::vector<Case>{{"  my\x1bproj\x7f  ", "myproj"},
                                                  {"\xC2\x85 name \xC2\x85", "name"},
                                                  {"\x1b\x07 \t\n", std::nullopt},
                                                  {"caf\xC3\xA9", "caf\xC3\xA9"},
                                                  {"\xC2\xA0x y\xE3\x80\x80", "x y"},
                                                  {"", std::nullopt}}) {
    EXPECT_EQ(sanitize_printable(in), want) << in;
  }
}

TEST(ChildLaunch, BannerLabelsNameTheProjectDirectory) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto base = std::filesystem::temp_directory_path() / ("qv-banner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "my app");
  std::filesystem::create_symlink(base / "my app", base / "link");
  struct Case {
    std::filesystem::path project;
    std::string kind;
    std::optional<std::string> want_project, want_kind;
  };
  // The label is the last part of the resolved path, so the link shows its target's name, "my
  // app". A path that doesn't exist still gives its own last part, and the root has none to give.
  // A kind made up of control characters gives no label.
  for (const auto& c : std::vector<Case>{{base / "my app", "codex", "my app", "codex"},
                                         {base / "link", "shell", "my app", "shell"},
                                         {base / "missing", "\x1b", "missing", std::nullopt},
                                         {"/", "claude", std::nullopt, "claude"}}) {
    qv::LaunchTarget t{"x", {}, c.kind, c.project, std::nullopt};
    auto labels = build_banner_labels(t);
    EXPECT_EQ(labels.project, c.want_project) << c.project;
    EXPECT_EQ(labels.kind, c.want_kind) << c.project;
  }
  std::filesystem::remove_all(base);
}

TEST(ChildLaunch, ChildEnvironmentEdits) {
  // The parent's environment for both cases. "Term" stands beside "TERM" to show that names are
  // matched with their case.
  const std::vector<std::string> own = {"PATH=/usr/bin:/bin",
                                        "TERM=dumb",
                                        "COLUMNS=100",
                                        "LINES=30",
                                        "TERM_PROGRAM=iTerm.app",
                                        "COLORFGBG=15;0",
                                        "QUORVANE_TERMINAL_THEME=dark",
                                        "QUORVANE_GUI_BRIDGE=1",
                                        "QUORVANE_GUI_BRIDGE_COLS=90",
                                        "QUORVANE_GUI_STATE_TOKEN=secret",
                                        "QUORVANE_GUI_SESSION_ID=abc",
                                        "Term=kept",
                                        "PROMPT=orig"};
  struct Case {
    std::string kind;
    // No value means that the variable must be absent from the child's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> expect;
  };
  // A shell keeps the two colour hints, COLORFGBG and QUORVANE_TERMINAL_THEME, while codex loses
  // them. Of the GUI variables the session id is kept; the bridge flag, its columns and the state
  // token are dropped.
  const std::vector<Case> cases = {
      {"shell",
       {{"TERM", "xterm-256color"},
        {"COLUMNS", std::nullopt},
        {"LINES", std::nullopt},
        {"TERM_PROGRAM", ""},
        {"TERM_SESSION_ID", ""},
        {"ITERM_SESSION_ID", ""},
        {"ITERM_SHELL_INTEGRATION_INSTALLED", ""},
        {"PROMPT_EOL_MARK", ""},
        {"DISABLE_AUTO_TITLE", "true"},
        {"COLORFGBG", "15;0"},
        {"QUORVANE_TERMINAL_THEME", "dark"},
        {"QUORVANE_GUI_BRIDGE", std::nullopt},
        {"QUORVANE_GUI_BRIDGE_COLS", std::nullopt},
        {"QUORVANE_GUI_STATE_TOKEN", std::nullopt},
        {"QUORVANE_GUI_SESSION_ID", "abc"},
        {"Term", "kept"},
        {"PROMPT", "orig"}}},
      {"codex", {{"COLORFGBG", std::nullopt}, {"QUORVANE_TERMINAL_THEME", std::nullopt}, {"TERM", "xterm-256color"}}},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy of `own`, since both edits below change `env` in place.
    auto env = ChildEnv::from_entries(own);
    build_child_env(env, c.kind);
    complete_relay_child_env(env);
    for (const auto& [name, value] : c.expect) EXPECT_EQ(env.get(name), value) << c.kind << " " << name;
    auto entries = env.entries();
    // Looks at the raw entries, where a second TERM left beside the new one would show up; `own`
    // came with TERM=dumb.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "TERM=xterm-256color"), 1);
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("COLUMNS="); }),
        0);
  }
  // A bare program name comes back as it was, with its arguments.
  EXPECT_EQ(resolve_program_path("npm", {"install"}), (ResolvedProgram{"npm", {"install"}}));
}

TEST(ChildLaunch, OutputThreadIsJoinedWhenItEndsAndDetachedWhenItStaysBlocked) {
  std::atomic<bool> ran{false};
  SessionThread quick([&]() -> Result<void> {
    ran = true;
    return fail("ignored");
  });
  // The body's failure result does not reach the caller. The 30 seconds are an upper limit; the
  // join returns as soon as the thread ends.
  join_pty_output_thread(std::move(quick), std::chrono::seconds(30));
  EXPECT_TRUE(ran);

  // An exception must stop at the thread: leaving a std::thread's body it would end the whole
  // process.
  SessionThread throwing([]() -> Result<void> { throw std::runtime_error("boom"); });
  join_pty_output_thread(std::move(throwing), std::chrono::seconds(30));

  // A body still blocked at the deadline is left behind; it keeps its own state alive.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  SessionThread blocked([release, finished]() -> Result<void> {
    while (!*release) std::this_thread::yield();
    *finished = true;
    return {};
  });
  // With a zero limit the join gives up at once. `finished` can't be true yet, because `release`
  // is set after the check.
  join_pty_output_thread(std::move(blocked), std::chrono::milliseconds(0));
  EXPECT_FALSE(*finished);
  *release = true;
  while (!*finished) std::this_thread::yield();
}

// The output is given up on only after the limit passed without a byte taken, counted from the
// last byte, however long the delivery has taken in all.
TEST(ChildLaunch, OutputStallCountsFromTheLastByteTaken) {
  using namespace std::chrono_literals;
  const std::chrono::steady_clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t delivered;
    bool given_up;
  };
  // A step at which the count has grown restarts the clock, even exactly at the limit, as at 1000
  // ms. The last byte is seen at 3400 ms, so 4399 ms is 999 ms idle and goes on, while 4400 ms
  // reaches the full second and gives up.
  const Step steps[] = {
      {0ms, 0, false},     {999ms, 0, false},   {1000ms, 10, false},  // a byte just in time
      {1900ms, 10, false}, {2500ms, 20, false}, {3400ms, 30, false},  // 3.4 s in all, never 1 s idle
      {4399ms, 30, false}, {4400ms, 30, true},
  };
  OutputStall stall(0, 1s, t0);
  // given_up remembers the last count and its time, so the steps must run in order on one object.
  for (const auto& s : steps) EXPECT_EQ(stall.given_up(s.delivered, t0 + s.at), s.given_up) << s.at.count() << " ms";
}

// A launched child dropped (or replaced) before anything took over its reaping is killed and
// reaped at once; a released one keeps running for its new owner.
TEST(ChildLaunch, LaunchedChildIsKilledAndReapedUnlessReleased) {
  using namespace std::chrono_literals;
  // Kills the children if the test hangs, so that the blocking wait near the end can't last the
  // full 600 seconds.
  testing::Watchdog deadline(60s, "the launched children to end", [] { testing::kill_child_processes(); });
  // Sleeps far longer than the test runs, so an early end must come from a kill.
  const qv::LaunchTarget sleeper{"sleep", {"600"}, "shell", {}, std::nullopt};
  const auto env = ChildEnv::from_current_process();
  auto launch = [&] {
    auto l = launch_on_pty(sleeper, env, {80, 24});
    EXPECT_TRUE(l.ok()) << (l ? "" : l.error().message());
    return l ? std::move(*l) : PtyChild{};
  };
  // Uses try_wait, which doesn't block: the child must already have ended when its owner is gone.
  auto killed_and_reaped = [](const platform::ChildProcess& c) {
    auto st = c.try_wait();
    return st && st->signal == std::optional<std::string>("SIGKILL");
  };

  // The temporary from launch() dies at the end of the next statement, and the child with it; the
  // process handle taken from it still gives the exit status.
  platform::ChildProcess dropped;
  { dropped = launch().child.process(); }
  EXPECT_TRUE(killed_and_reaped(dropped));

  PtyChild kept = launch();
  platform::ChildProcess replaced = kept.child.process();
  // Each pseudo terminal stays open: closing it would hang its child up.
  PtyChild next = launch();
  // Move assignment has to end the child that `kept` held before taking over the new one.
  kept.child = std::move(next.child);
  EXPECT_TRUE(killed_and_reaped(replaced));

  // After the release, overwriting the empty owner must not touch the process, so try_wait finds
  // it still running. The SIGKILL seen further down is the test's own.
  platform::ChildProcess released = kept.child.release();
  kept.child = LaunchedChild{};
  EXPECT_FALSE(released.try_wait().has_value());
  (void)released.kill();
  auto st = released.wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, std::optional<std::string>("SIGKILL"));

  // A program that can't be started is an error from the launch itself, naming the path, and not a
  // child that exits early.
  auto missing = launch_on_pty({"/nonexistent/quorvane-child", {}, "shell", {}, std::nullopt}, env, {80, 24});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("failed to spawn /nonexistent/quorvane-child"), std::string::npos)
      << missing.error().message();
}

}  // namespace state_launch_test
}  // namespace qv::session
