// The built program in a terminal of its own, as a user runs it: a pseudo terminal that is its
// controlling terminal, so a resize reaches it from the kernel as SIGWINCH, and its exit status
// as a script sees it. Paired runs go through the loopback relay with the scripted app.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/qr.hpp"
#include "link/secure_session.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "protocol/outer_frame.hpp"
#include "qr_drawing.hpp"
#include "screen/screen.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/own_terminal.hpp"
#include "support/loopback_relay.hpp"
#include "support/scripted_app.hpp"
#include "support/shell_command.hpp"

namespace qv::cli {
namespace program_in_terminal_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;

constexpr auto kStepLimit = 30s;
constexpr auto kTestLimit = 120s;
constexpr std::string_view kPrompt = "qv-ready$ ";

// `quorvane` with `args` on a new pseudo terminal of `size`, with a home, a configuration and a
// project of its own, /bin/sh as the shell and a desktop opener that does nothing. Everything it
// writes to the terminal is collected.
class ProgramInTerminal {
 public:
  // `then_read_a_line`: run by a shell that, once the program ended, reads a line from the
  // terminal and prints it after "after:", as the user's shell would get what was typed ahead.
  ProgramInTerminal(std::vector<std::string> args, platform::TermSize size, bool then_read_a_line = false)
      : terminal_(size) {
    const fs::path program = QV_BINARY_DIR "/quorvane";
    if (!fs::exists(program)) {
      ADD_FAILURE() << program << " is missing: build the quorvane target first";
      return;
    }
    qv::testing::write_file(home_ / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(home_ / "bin/xdg-open", fs::perms::owner_all);
    if (!terminal_.opened()) return;
    (void)::tcgetattr(terminal_.slave(), &initial_modes_);
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {"HOME=" + home_.path().string(),
                                    "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                    "PATH=" + (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                                    "SHELL=/bin/sh",
                                    "PS1=" + std::string(kPrompt),
                                    "LANG=C.UTF-8",
                                    "TERM=xterm-256color"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    // Before the child's own arguments, when there are any.
    args.insert(std::find(args.begin(), args.end(), "--"), {"--project", project_.path().string()});
    std::string run = program.string();
    if (then_read_a_line) {
      args.insert(args.begin(), {"-c", "\"$0\" \"$@\"; s=$?; IFS= read -r line; echo \"after:$line\"; exit $s", run});
      run = "/bin/sh";
    }
    (void)terminal_.start(platform::SpawnRequest{run, args, project_.path().string(), env});
  }

  bool started() const { return terminal_.started(); }

  void type(std::string_view bytes) { ASSERT_TRUE(terminal_.type(bytes)) << "the terminal is gone"; }
  // Types `bytes` as a terminal delivers a paste, however long the program takes to read them;
  // false once nothing holds the terminal any more (it ended).
  bool paste(std::string_view bytes) { return terminal_.type(bytes); }
  // The terminal's modes now, and as they were before the program started.
  termios modes() const { return terminal_.modes(); }
  const termios& initial_modes() const { return initial_modes_; }
  // The kernel sends the program SIGWINCH, as a terminal window does when it is resized.
  void resize(platform::TermSize size) { ASSERT_TRUE(terminal_.resize(size)); }
  // To the program alone, as `kill` from another terminal sends it.
  void send_signal(int sig) { ASSERT_EQ(::kill(static_cast<pid_t>(terminal_.process().pid()), sig), 0); }

  // Waits until the output holds `needle` (after `from`); false, naming what it waited for,
  // after `limit`.
  bool wait_output(const std::string& needle, std::size_t from = 0, std::chrono::milliseconds limit = kStepLimit) {
    return terminal_.wait_text(needle, from, limit);
  }
  // Asks the shell for its terminal's size until it answers `rows cols`: a resize reaches the
  // child a moment after the ioctl that makes it.
  bool wait_shell_size(const std::string& rows_cols) {
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (std::chrono::steady_clock::now() < end) {
      const std::size_t from = terminal_.text().size();
      type("echo size=$(stty size)\r");
      if (terminal_.shows_within("size=" + rows_cols, from, 1s)) return true;
    }
    ADD_FAILURE() << "timed out waiting for the shell's size " << rows_cols << " in:\n" << text();
    return false;
  }

  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds limit = kStepLimit) {
    auto& child = terminal_.process();
    if (!child.wait_exit_for(limit)) {
      ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for the program to end:\n" << text();
      return std::nullopt;
    }
    auto status = child.wait();
    if (!status) return std::nullopt;
    return *status;
  }

  std::string text() { return terminal_.text(); }

  const fs::path& project() const { return project_.path(); }

 private:
  TempDir home_;
  TempDir project_;
  qv::testing::OwnTerminal terminal_;
  termios initial_modes_{};
};

// The app's side of a paired run: reads the pairing URI the program printed, joins the room and
// speaks the session's opening.
class PairedApp {
 public:
  bool join(ProgramInTerminal& program) {
    const std::string label = "Pairing URL:\r\n  ";
    if (!program.wait_output(label)) return false;
    const auto from = program.text().find(label) + label.size();
    if (!program.wait_output("\r\n", from)) return false;
    const std::string text = program.text();
    auto uri = link::testing::parse_pairing_uri(text.substr(from, text.find("\r\n", from) - from));
    if (!uri) {
      ADD_FAILURE() << "no pairing URI in:\n" << text;
      return false;
    }
    app_.join(*uri);
    secure_.emplace(link::new_secure_session(uri->room, app_.await_cli()));
    send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
    send(proto::ResumeV2{});
    return true;
  }
  void type(std::uint64_t seq, std::string_view text) {
    send(proto::InputEventV2{"app", seq, std::vector<std::uint8_t>(text.begin(), text.end())});
  }
  // Reads what the program sends until its process_exit. None, and the test fails saying what it
  // waited for, when the program stays silent for a step's limit first.
  std::optional<proto::ProcessExit> await_exit() { return await<proto::ProcessExit>("process_exit"); }

  // Reads what the program sends until a message of type T (`name`), dropping the others; none,
  // and the test fails naming it, when the program stays silent for a step's limit first.
  template <class T>
  std::optional<T> await(const std::string& name) {
    std::optional<T> found;
    await_any<T>(name, [&](const T& m) { found = m; });
    return found;
  }

  // Reads until a message of one of the types `Ts` (`names`) and hands it to `take`; false, and
  // the test fails naming them, when the program stays silent for a step's limit first.
  template <class... Ts, class Take>
  bool await_any(const std::string& names, Take take) {
    for (int frames = 0; frames < 5000; ++frames) {
      auto bytes = app_.read_for(kStepLimit);
      if (!bytes) break;
      auto outer = proto::decode_outer_frame(*bytes);
      if (!outer || !std::holds_alternative<proto::DataFrame>(*outer)) continue;
      auto m = link::open_secure_frame(*secure_, proto::Direction::CliToApp, *outer);
      if (!m.ok() || !*m) {
        ADD_FAILURE() << "a frame the app cannot open";
        continue;
      }
      bool taken = false;
      (
          [&] {
            if (auto* wanted = std::get_if<Ts>(&**m); wanted && !taken) {
              take(*wanted);
              taken = true;
            }
          }(),
          ...);
      if (taken) return true;
    }
    ADD_FAILURE() << "timed out after " << kStepLimit.count() << " s of silence waiting for " << names;
    return false;
  }

 private:
  void send(proto::PlainMsg message) {
    auto f = link::encode_secure_frame(*secure_, proto::Direction::AppToCli, std::move(message));
    ASSERT_TRUE(f.ok()) << f.error().message();
    app_.send(*f);
  }

  link::testing::ScriptedApp app_;
  std::optional<link::SecureSession> secure_;
};

void kill_children() { qv::testing::kill_child_processes(); }

// `quorvane shell`, paired through a loopback relay of its own when `paired`.
struct ShellLaunch {
  std::optional<link::testing::LoopbackRelay> relay;
  std::vector<std::string> args = {"shell"};

  explicit ShellLaunch(bool paired) {
    if (!paired) return;
    relay.emplace();
    args.insert(args.end(), {"--relay", relay->url()});
  }
};

// The shell run by the program on an 80×24 terminal, joined by the scripted app when paired.
struct ShellRun {
  ShellLaunch launch;
  ProgramInTerminal program;
  PairedApp app;

  explicit ShellRun(bool paired) : launch(paired), program(launch.args, {80, 24}) {}

  // Up to the shell's prompt.
  ::testing::AssertionResult start() {
    if (!program.started()) return ::testing::AssertionFailure() << "the program did not start";
    if (launch.relay && !app.join(program)) return ::testing::AssertionFailure() << "the app did not join";
    if (!program.wait_output(std::string(kPrompt)))
      return ::testing::AssertionFailure() << "waited for the shell's prompt\n" << program.text();
    return ::testing::AssertionSuccess();
  }
};

// The shell starts at the terminal's size and follows it when the window is resized; in a paired
// session that holds while the local terminal drives the child (Local mode, after Ctrl+G).
TEST(ProgramInTerminal, TheShellTakesAndFollowsTheTerminalsSize) {
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired, Local mode" : "local run");
    qv::testing::Watchdog deadline(kTestLimit, "the program in its terminal", kill_children);
    ShellLaunch launch(paired);
    ProgramInTerminal program(launch.args, {120, 40});
    ASSERT_TRUE(program.started());
    PairedApp app;
    if (paired) {
      ASSERT_TRUE(app.join(program));
      ASSERT_TRUE(program.wait_output(std::string(kPrompt)));
      program.type("\x07");  // Ctrl+G: the local terminal drives the child
    }
    ASSERT_TRUE(program.wait_shell_size("40 120"));
    program.resize({100, 30});
    ASSERT_TRUE(program.wait_shell_size("30 100"));
    program.resize({5000, 100});  // clamped as every size: 4096 columns leave room for 64 rows
    ASSERT_TRUE(program.wait_shell_size("64 4096"));
    program.type("exit\r");
    auto status = program.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, platform::ExitStatus{}) << program.text();
  }
}

// A script or CI job sees how the child ended: its code, or 128 + the signal's number.
TEST(ProgramInTerminal, ExitsWithTheChildsStatus) {
  struct Case {
    std::string command;
    int status;
  };
  const Case cases[] = {
      {"exit 3", 3},
      {"exec sh -c 'kill -TERM $$'", 128 + 15},
      {"exit", 0},
  };
  for (bool paired : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((paired ? "paired: " : "local: ") + c.command);
      qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
      ShellRun run(paired);
      ASSERT_TRUE(run.start());
      auto& [launch, program, app] = run;
      if (paired) {
        app.type(1, c.command + "\r");  // the app types it
      } else {
        program.type(c.command + "\r");
      }
      auto status = program.wait_exit();
      ASSERT_TRUE(status);
      EXPECT_FALSE(status->signal) << program.text();
      EXPECT_EQ(status->code, static_cast<std::uint32_t>(c.status)) << program.text();
    }
  }
}

// The user's terminal after the bytes the program wrote to it: its screen, and every DEC private
// mode the bytes set or reset (the screen model follows only some of them).
struct TerminalAfter : screen::ParserSink {
  TerminalAfter(std::string_view bytes, platform::TermSize size) : screen(size.rows, size.cols) {
    screen::Parser parser;
    parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), *this);
  }
  void print(char32_t c) override { screen.print_char(c); }
  void print_ascii(std::string_view run) override { screen.print_ascii(run); }
  void execute(std::uint8_t byte) override { screen.execute_control(byte); }
  void csi_dispatch(const screen::CsiParams& p, std::string_view i, char f) override {
    if (i == "?" && (f == 'h' || f == 'l'))
      for (std::size_t n = 0; n < p.size(); ++n) private_modes[p.value(n, 0)] = f == 'h';
    screen.csi_dispatch(p, i, f);
  }
  void esc_dispatch(std::string_view i, char f) override { screen.esc_dispatch(i, f); }
  void osc_dispatch(const screen::OscParams& p) override { screen.osc_dispatch(p); }

  screen::Screen screen;
  std::map<std::uint16_t, bool> private_modes;
};

// What a full-screen child switches on, as a printf format: a scroll region of its own on the
// main screen (as one sized for the app's smaller screen), then the alternate screen, mouse
// reports in SGR, application cursor keys and keypad, bracketed paste, a hidden cursor and bold
// red text.
constexpr std::string_view kEntered = "modes on";
const std::string kModesOn = R"(\033[1;20r\033[10;5H)" + std::string(kEntered) +
                             R"(\033[?1049h\033[?1000h\033[?1006h\033[?1h\033=\033[?2004h\033[?25l\033[1;31m)";
constexpr platform::TermSize kTerminal{100, 40};

// The terminal is as the child found it: nothing it switched on is left on, the whole screen
// scrolls, the pen is plain, and the cursor is where it was when the child went to the
// alternate screen.
void expect_terminal_given_back(const std::string& output) {
  const auto entered = output.find(std::string(kEntered) + "\x1b[?1049h");
  ASSERT_NE(entered, std::string::npos) << "the child's modes never reached the terminal:\n" << output;
  const TerminalAfter before(std::string_view(output).substr(0, entered + kEntered.size()), kTerminal);
  const TerminalAfter after(output, kTerminal);
  for (const auto& [mode, on] : after.private_modes) EXPECT_EQ(on, mode == 25) << "DEC private mode " << mode;
  EXPECT_EQ(after.screen.modes(), 0) << "keypad, cursor keys, hidden cursor, alternate screen or bracketed paste";
  EXPECT_EQ(after.screen.main_grid().scroll_top(), 0);
  EXPECT_EQ(after.screen.main_grid().scroll_bottom(), kTerminal.rows - 1);
  EXPECT_TRUE(after.screen.pen() == screen::Pen{}) << "colours or attributes left on";
  EXPECT_TRUE(after.screen.main_grid().cursor() == before.screen.main_grid().cursor())
      << "the cursor moved: row " << after.screen.main_grid().cursor().row << ", column "
      << after.screen.main_grid().cursor().col;
}

// `quorvane tool qvtest --cmd /bin/sh -- -c <script>`, paired through a loopback relay of its own
// when `paired`.
struct ScriptLaunch {
  std::optional<link::testing::LoopbackRelay> relay;
  std::vector<std::string> args = {"tool", "qvtest", "--cmd", "/bin/sh"};

  ScriptLaunch(bool paired, const std::string& script) {
    if (paired) {
      relay.emplace();
      args.insert(args.end(), {"--relay", relay->url()});
    }
    args.insert(args.end(), {"--", "-c", script});
  }
};

// A terminating signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT and the rest of those that would end the
// program) ends the session as a closing terminal would: the child is hung up (and killed when it
// does not go), the app is told of its exit, the log names the signal, the terminal is given
// back, and the program exits with 128 + the signal.
TEST(ProgramInTerminal, ATerminationSignalEndsTheSessionInOrder) {
  struct Case {
    int sig;
    bool paired;
    bool child_ignores_hangup;
  };
  const Case cases[] = {
      {SIGTERM, false, false}, {SIGHUP, false, false},    {SIGTERM, true, false},       {SIGHUP, true, false},
      {SIGTERM, true, true},   {SIGINT, false, false},    {SIGQUIT, true, false},       {SIGUSR1, false, true},
      {SIGUSR2, true, false},  {SIGALRM, false, false},   {SIGXFSZ, false, false},      {SIGPWR, true, false},
      {SIGIO, false, false},   {SIGVTALRM, false, false}, {SIGRTMIN + 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.paired ? "paired, " : "local, ") + platform::signal_name(c.sig) +
                 (c.child_ignores_hangup ? ", the child ignores SIGHUP" : ""));
    qv::testing::Watchdog deadline(kTestLimit, "the program to end after a termination signal", kill_children);
    TempDir marks;
    const fs::path hangup = marks / "hangup";
    const std::string trap =
        c.child_ignores_hangup ? "trap '' HUP" : "trap 'echo hangup > " + hangup.string() + "; exit 7' HUP";
    ScriptLaunch launch(c.paired, trap + "; printf '" + kModesOn + "'; echo ready; while :; do sleep 1; done");
    ProgramInTerminal program(launch.args, kTerminal);
    ASSERT_TRUE(program.started());
    PairedApp app;
    if (c.paired) {
      ASSERT_TRUE(app.join(program));
    }
    ASSERT_TRUE(program.wait_output("ready"));
    program.send_signal(c.sig);
    auto status = program.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signal) << "the program died of the signal:\n" << program.text();
    EXPECT_EQ(status->code, static_cast<std::uint32_t>(128 + c.sig)) << program.text();
    if (c.child_ignores_hangup) {
      EXPECT_FALSE(fs::exists(hangup));
    } else {
      EXPECT_EQ(qv::testing::read_file(hangup), "hangup\n") << "the child was not hung up";
    }
    expect_terminal_given_back(program.text());
    if (c.paired) {
      auto exit = app.await_exit();
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->code, c.child_ignores_hangup ? 128 + SIGKILL : 7);
      const std::string log = qv::testing::read_file(program.project() / ".quorvane/cli.log");
      EXPECT_NE(log.find(platform::signal_name(c.sig) + " received"), std::string::npos) << log;
    }
  }
}

// A stop signal the kernel discards (the program leads a process group no shell controls) still
// gives the screen back and takes it again: the child's modes go off and come back on, and the
// child is told to repaint. So does SIGCONT after SIGSTOP, which cannot be caught.
TEST(ProgramInTerminal, AStopGivesTheScreenBackAndTheChildRepaints) {
  for (bool paired : {false, true}) {
    for (int sig : {SIGTSTP, SIGSTOP}) {
      SCOPED_TRACE(std::string(paired ? "paired, " : "local, ") + sigabbrev_np(sig));
      qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
      ScriptLaunch launch(paired,
                          "trap 'echo repainted' WINCH; printf '\\033[?1049h\\033[?2004h'; echo ready; "
                          "while :; do sleep 1; done");
      ProgramInTerminal program(launch.args, kTerminal);
      ASSERT_TRUE(program.started());
      PairedApp app;
      if (paired) {
        ASSERT_TRUE(app.join(program));
      }
      ASSERT_TRUE(program.wait_output("ready"));
      const auto from = program.text().size();
      program.send_signal(sig);
      if (sig == SIGSTOP) program.send_signal(SIGCONT);
      ASSERT_TRUE(program.wait_output("repainted", from))
          << "the program's log:\n"
          << qv::testing::read_file(program.project() / ".quorvane/cli.log");
      const std::string out = program.text().substr(from);
      if (sig == SIGTSTP) {
        const auto left = out.find("\x1b[?1049l");
        ASSERT_NE(left, std::string::npos) << "the screen was not given back";
        EXPECT_NE(out.find("\x1b[?2004l"), std::string::npos);
        EXPECT_NE(out.find("\x1b[?1049h\x1b[?2004h", left), std::string::npos) << "the modes did not come back";
      }
      program.send_signal(SIGTERM);
      ASSERT_TRUE(program.wait_exit());
    }
  }
}

// SIGPIPE, sent or from a write to a closed reader, ends nothing: the session goes on.
TEST(ProgramInTerminal, SigpipeDoesNotEndTheProgram) {
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired" : "local");
    qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
    ShellRun run(paired);
    ASSERT_TRUE(run.start());
    auto& [launch, program, app] = run;
    program.send_signal(SIGPIPE);
    const auto from = program.text().size();
    program.type("echo still-$((6*7))\r");
    ASSERT_TRUE(program.wait_output("still-42", from));
    program.type("exit 5\r");
    auto status = program.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->shell_status(), 5) << program.text();
  }
}

// After the grace a child that ignores the hangup is killed with everything it started in its
// process group: a job that ignores SIGHUP too does not outlive the program.
TEST(ProgramInTerminal, WhatTheChildStartedDoesNotOutliveATerminationSignal) {
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired" : "local");
    qv::testing::Watchdog deadline(kTestLimit, "the program to end after SIGTERM", kill_children);
    TempDir marks;
    const fs::path pid_file = marks / "pid";
    ScriptLaunch launch(paired, "trap '' HUP; sleep 300 & echo $! > " + pid_file.string() + "; echo ready; wait");
    ProgramInTerminal program(launch.args, kTerminal);
    ASSERT_TRUE(program.started());
    PairedApp app;
    if (paired) {
      ASSERT_TRUE(app.join(program));
    }
    ASSERT_TRUE(program.wait_output("ready"));
    const pid_t sleeper = std::stoi(qv::testing::read_file(pid_file));
    program.send_signal(SIGTERM);
    auto status = program.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->shell_status(), 128 + SIGTERM) << program.text();
    // Gone, or a zombie nobody reaps here: either way no longer running.
    auto running = [&] {
      const std::string stat = qv::testing::read_file("/proc/" + std::to_string(sleeper) + "/stat");
      const auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(running()) << "the child's background job " << sleeper << " is still running";
    if (running()) ::kill(sleeper, SIGKILL);
  }
}

// Bytes as a printf format: what is not plain text as octal escapes.
std::string printf_format(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '%' && c != '\\' && c != '\'') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out;
}

// Runs a child that writes `printf_text` (a printf format), locally and paired, ending by exit
// and by SIGKILL, and hands `check` the program's terminal output each time.
void after_each_way_the_child_ends(const std::string& printf_text,
                                   const std::function<void(const std::string&)>& check) {
  for (bool paired : {false, true}) {
    for (const char* end : {"exit 0", "kill -KILL $$"}) {
      SCOPED_TRACE(std::string(paired ? "paired: " : "local: ") + end);
      qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
      ScriptLaunch launch(paired, "printf '" + printf_text + "'; echo ready; read line; " + end);
      ProgramInTerminal program(launch.args, kTerminal);
      ASSERT_TRUE(program.started());
      PairedApp app;
      if (paired) {
        ASSERT_TRUE(app.join(program));
      }
      ASSERT_TRUE(program.wait_output("ready"));
      program.type("\r");
      ASSERT_TRUE(program.wait_exit());
      check(program.text());
    }
  }
}

// Every kind of mode a child can switch on in the terminal, with what switches it back: the
// program writes the second after the child wrote the first, however the child ends.
TEST(ProgramInTerminal, EveryModeTheChildSwitchesOnIsSwitchedBack) {
  struct Mode {
    const char* name;
    std::string on;
    std::string off;
  };
  const Mode modes[] = {
      {"alternate screen", "\x1b[?1049h", "\x1b[?1049l"},
      {"mouse reports", "\x1b[?1002h", "\x1b[?1002l"},
      {"SGR mouse", "\x1b[?1006h", "\x1b[?1006l"},
      {"focus reports", "\x1b[?1004h", "\x1b[?1004l"},
      {"bracketed paste", "\x1b[?2004h", "\x1b[?2004l"},
      {"synchronized output", "\x1b[?2026h", "\x1b[?2026l"},
      {"application cursor keys", "\x1b[?1h", "\x1b[?1l"},
      {"application keypad", "\x1b=", "\x1b>"},
      {"hidden cursor", "\x1b[?25l", "\x1b[?25h"},
      {"autowrap off", "\x1b[?7l", "\x1b[?7h"},
      {"origin mode", "\x1b[?6h", "\x1b[?6l"},
      {"reverse video", "\x1b[?5h", "\x1b[?5l"},
      {"insert mode", "\x1b[4h", "\x1b[4l"},
      {"modifyOtherKeys", "\x1b[>4;2m", "\x1b[>4m"},
      {"kitty keyboard flags", "\x1b[>1u", "\x1b[<1u"},
      {"cursor style", "\x1b[5 q", "\x1b[0 q"},
      {"line drawing in G0", "\x1b(0", "\x1b(B"},
      {"G1 shifted in", "\x1b)0\x0e", "\x0f"},
      {"hyperlink left open", "\x1b]8;;http://example.invalid/\x1b\\", "\x1b]8;;\x1b\\"},
      {"palette colour", "\x1b]4;1;rgb:ff/00/00\x1b\\", "\x1b]104\x1b\\"},
      {"scroll region", "\x1b[2;20r", "\x1b[r"},
      {"pen", "\x1b[1;31m", "\x1b[0m"},
  };
  std::string all;
  for (const auto& m : modes) all += m.on;
  after_each_way_the_child_ends(printf_format(all), [&](const std::string& out) {
    for (const auto& m : modes) {
      const auto on = out.rfind(m.on);
      // A mode the session keeps from the terminal (focus reports) never reached it.
      if (on == std::string::npos) continue;
      EXPECT_NE(out.find(m.off, on + m.on.size()), std::string::npos) << m.name << " left on";
    }
  });
}

// A child that ends inside a string (DCS, OSC, APC) left the terminal taking what follows as the
// string's content: the string is ended before the modes are switched back and the window gets its
// title back, or they would be lost.
TEST(ProgramInTerminal, AStringTheChildLeftOpenIsEndedBeforeTheResets) {
  struct Case {
    const char* name;
    bool paired;
    std::string open;
  };
  const Case cases[] = {
      {"DCS", false, "\x1bPq#0;2;0;0;0#0~~"},
      {"OSC", false, "\x1b]0;half a title"},
      {"APC", false, "\x1b_Gf=24;AAAA"},
      {"APC", true, "\x1b_Gf=24;AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.paired ? "paired, " : "local, ") + c.name);
    qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
    ScriptLaunch launch(c.paired, "printf '\\033[?1049h\\033[?2004h'; echo ready; read line; printf '" +
                                      printf_format(c.open) + "'; kill -KILL $$");
    ProgramInTerminal program(launch.args, kTerminal);
    ASSERT_TRUE(program.started());
    PairedApp app;
    if (c.paired) {
      ASSERT_TRUE(app.join(program));
    }
    ASSERT_TRUE(program.wait_output("ready"));
    program.type("\r");
    ASSERT_TRUE(program.wait_exit());
    const std::string out = program.text();
    const auto open = out.rfind(c.open);
    ASSERT_NE(open, std::string::npos) << "the open string never reached the terminal:\n" << out;
    const auto reset = out.find("\x1b[?1049l", open);
    ASSERT_NE(reset, std::string::npos) << "the alternate screen was left on";
    const auto st = out.find("\x1b\\", open);
    EXPECT_LT(st, reset) << "the resets went into the open string";
    EXPECT_NE(out.find("\x1b[?2004l", reset), std::string::npos);
    if (c.paired) {
      const auto restored = out.rfind("\x1b[23;0t");
      ASSERT_NE(restored, std::string::npos) << "the title was not restored";
      EXPECT_GT(restored, st) << "the title went into the open string";
    }
  }
}

// However the child ends, what it switched on in the user's terminal is switched off.
TEST(ProgramInTerminal, ModesTheChildLeavesOnAreSwitchedOff) {
  after_each_way_the_child_ends(kModesOn, [](const std::string& out) { expect_terminal_given_back(out); });
}

// The app hears how the child ended, in Remote and in Local mode (where the link is closed), as
// the exit status the program ends with.
TEST(ProgramInTerminal, TheAppIsToldTheStatusTheProgramExitsWith) {
  struct Case {
    std::string command;
    int status;
  };
  const Case cases[] = {{"exit 3", 3}, {"kill -KILL $$", 128 + SIGKILL}};
  for (bool local_mode : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((local_mode ? "Local mode: " : "Remote mode: ") + c.command);
      qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
      ShellRun run(true);
      ASSERT_TRUE(run.start());
      auto& [launch, program, app] = run;
      if (local_mode) program.type("\x07");  // Ctrl+G: the link closes
      program.type(c.command + "\r");
      auto status = program.wait_exit();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->shell_status(), c.status) << program.text();
      auto exit = app.await_exit();
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->code, c.status);
    }
  }
}

// A child that exits in Local mode is reported over a new connection, but a relay that is gone
// does not keep the program from ending.
TEST(ProgramInTerminal, AnExitInLocalModeDoesNotWaitForARelayThatIsGone) {
  qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
  ShellRun run(true);
  ASSERT_TRUE(run.start());
  auto& [launch, program, app] = run;
  const auto from = program.text().size();
  program.type("\x07");
  ASSERT_TRUE(program.wait_output("Local/App off", from));
  launch.relay.reset();
  program.type("exit 4\r");
  auto status = program.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->shell_status(), 4) << program.text();
}

// Until the app joins there is no session and no mode to switch: a Ctrl+G typed while the
// pairing waits is neither echoed nor kept, and the app that joins gets the session (its hello
// answered, a screen, its keys reaching the shell) instead of a link closed for Local mode.
TEST(ProgramInTerminal, ACtrlGTypedWhileWaitingForTheAppIsIgnored) {
  qv::testing::Watchdog deadline(kTestLimit, "the paired run", kill_children);
  ShellLaunch launch(true);
  ProgramInTerminal program(launch.args, {80, 24});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_output("Pairing URL:\r\n"));
  program.type("\x07");
  PairedApp app;
  ASSERT_TRUE(app.join(program));
  ASSERT_TRUE(app.await<proto::HelloAckV2>("hello_ack_v2"));
  // A screen: the whole of it, or the changes since the one the app resumed from.
  const bool screen = app.await_any<proto::TerminalSnapshotV2, proto::TerminalPatchV2>(
      "terminal_snapshot_v2 or terminal_patch_v2", [](const auto&) {});
  ASSERT_TRUE(screen);
  ASSERT_TRUE(program.wait_output(std::string(kPrompt)));
  app.type(1, "echo remote-$((40+2))\r");
  ASSERT_TRUE(program.wait_output("remote-42"));
  EXPECT_EQ(program.text().find("^G"), std::string::npos) << program.text();
  EXPECT_EQ(program.text().find("Local/App off"), std::string::npos) << program.text();
  app.type(2, "exit\r");
  auto status = program.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << program.text();
}

// Without a display the pairing image is not opened, so the code is drawn under the URL, fitted
// to the terminal; where it cannot fit, a line names the command that writes the image.
TEST(ProgramInTerminal, APairingWithoutADisplayDrawsItsCodeInTheTerminal) {
  for (const std::uint16_t cols : {80, 40}) {
    SCOPED_TRACE("a terminal of " + std::to_string(cols) + " columns");
    qv::testing::Watchdog deadline(kTestLimit, "the pairing screen", kill_children);
    ShellLaunch launch(true);
    ProgramInTerminal program(launch.args, {cols, 50});
    ASSERT_TRUE(program.started());
    const std::string label = "Pairing URL:\r\n  ";
    ASSERT_TRUE(program.wait_output(label));
    const std::string end_of_drawing = cols >= 57 ? "\x1b[0m\r\n\r\n" : "--png\r\n\r\n";
    ASSERT_TRUE(program.wait_output(end_of_drawing, program.text().find(label)));
    const std::string text = program.text();
    const std::size_t from = text.find(label) + label.size();
    const std::string uri = text.substr(from, text.find("\r\n", from) - from);
    std::vector<std::string> lines;
    for (std::size_t at = from, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(text.substr(at, end - at));
    if (cols < 57) {
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "The terminal is too narrow to draw the QR code (40 columns; it needs 57). For an image "
                          "to scan, run: quorvane qr --png"),
                lines.end())
          << text;
      continue;
    }
    std::erase_if(lines, [](const std::string& l) { return !l.starts_with("\x1b[30;47m"); });
    std::size_t columns = 0;
    auto rows = read_qr_drawing(lines, columns);
    auto code = link::encode_qr(uri);
    ASSERT_TRUE(code);
    const int side = code->width + 2 * link::kQrQuietZone;
    EXPECT_EQ(columns, static_cast<std::size_t>(side));
    if (rows.size() == static_cast<std::size_t>(side) + 1) rows.pop_back();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(side)) << text;
    for (int r = 0; r < side; ++r) {
      for (int c = 0; c < side; ++c) {
        const int mr = r - link::kQrQuietZone, mc = c - link::kQrQuietZone;
        const bool dark = mr >= 0 && mc >= 0 && mr < code->width && mc < code->width && code->at(mr, mc);
        ASSERT_EQ(rows[static_cast<std::size_t>(r)].at(static_cast<std::size_t>(c)), dark)
            << "module " << r << "," << c;
      }
    }
  }
}

// A pane of a tmux server of its own, without a status line, running `command` through sh with a
// home, a configuration and a project of its own and no display (the pairing image is not
// opened, so the code is drawn). Looked at as the user sees it: the visible part only.
class PairingPane {
 public:
  PairingPane(int cols, int rows, const std::string& command) {
    using qv::testing::quote;
    socket_ = (dir_ / "tmux.sock").string();
    qv::testing::write_file(dir_ / "tmux.conf", "set -g status off\n");
    const std::string run = "cd " + quote(project_.path().string()) +
                            " && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + quote(dir_.path().string()) +
                            " XDG_CONFIG_HOME=" + quote((dir_ / "config").string()) + " LANG=C.UTF-8 sh -c " +
                            quote(command + "; sleep 600");
    auto r = qv::testing::sh("tmux -u -f " + quote((dir_ / "tmux.conf").string()) + " -S " + quote(socket_) +
                             " new-session -d -s qv -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " +
                             quote(run));
    started_ = r.first == 0;
    if (!started_) ADD_FAILURE() << r.second;
  }
  ~PairingPane() { (void)qv::testing::sh("tmux -S " + qv::testing::quote(socket_) + " kill-server"); }

  bool started() const { return started_; }
  // The visible screen as text, lines the terminal wrapped joined again.
  std::string text() {
    std::string out;
    for (char ch : tmux("capture-pane -p -J -t qv")) {
      if (ch == '\n') {
        while (!out.empty() && out.back() == ' ') out.pop_back();
      }
      out += ch;
    }
    return out;
  }
  // The visible screen with its colours, one line per row, trailing blanks kept (a light quiet
  // zone is blanks).
  std::string cells() { return tmux("capture-pane -p -e -N -t qv"); }
  std::string size() { return tmux("display-message -p -t qv '#{pane_width}x#{pane_height}'"); }
  const fs::path& project() const { return project_.path(); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  std::string tmux(const std::string& args) {
    return qv::testing::sh("tmux -S " + qv::testing::quote(socket_) + " " + args).second;
  }

  TempDir dir_;
  TempDir project_;
  std::string socket_;
  bool started_ = false;
};

// A QR drawing read back from a pane's cells: the modules of each row, quiet zone included.
// Half blocks are dark on light (the glyph tells the two module rows of a line); two-space
// blocks are light or dark backgrounds, two cells a module. Empty when the screen shows none.
std::vector<std::vector<bool>> visible_qr(const std::string& cells) {
  struct Cell {
    std::string glyph;
    int bg = 49;
  };
  std::vector<std::vector<Cell>> drawing;
  bool blocks = false;
  int bg = 49;
  for (std::size_t at = 0, end; at < cells.size(); at = end + 1) {
    end = std::min(cells.find('\n', at), cells.size());
    const std::string line = cells.substr(at, end - at);
    std::vector<Cell> run;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        const std::size_t m = line.find('m', i);
        std::string params = line.substr(i + 2, m - i - 2);
        for (std::size_t p = 0, q; p <= params.size(); p = q + 1) {
          q = std::min(params.find(';', p), params.size());
          const int v = p == q ? 0 : std::stoi(params.substr(p, q - p));
          if (v == 0 || v == 49) bg = 49;
          if (v == 40 || v == 47) bg = v;
        }
        i = m + 1;
        continue;
      }
      const std::size_t n = (static_cast<unsigned char>(line[i]) & 0xE0) == 0xE0 ? 3 : 1;
      if (bg != 49) run.push_back(Cell{line.substr(i, n), bg});
      if (bg == 40) blocks = true;
      i += n;
    }
    if (!run.empty()) drawing.push_back(run);
  }
  std::vector<std::vector<bool>> rows;
  for (const auto& line : drawing) {
    std::vector<bool> top, bottom;
    for (std::size_t c = 0; c < line.size(); c += blocks ? 2 : 1) {
      top.push_back(blocks ? line[c].bg == 40 : line[c].glyph == "\u2580" || line[c].glyph == "\u2588");
      bottom.push_back(line[c].glyph == "\u2584" || line[c].glyph == "\u2588");
    }
    rows.push_back(top);
    if (!blocks) rows.push_back(bottom);
  }
  return rows;
}

// The code read from the screen is the code of `uri` with a quiet zone of 2 to 4 modules, whole:
// every row (the finder patterns at the top too) and every column. The quiet zone it has; none
// (and the test fails, saying why) otherwise.
std::optional<int> matches_code(std::vector<std::vector<bool>> rows, const std::string& uri) {
  auto code = link::encode_qr(uri);
  if (!code) {
    ADD_FAILURE() << "no code for " << uri;
    return std::nullopt;
  }
  if (rows.empty()) {
    ADD_FAILURE() << "no drawing on the screen";
    return std::nullopt;
  }
  const int quiet = (static_cast<int>(rows.front().size()) - code->width) / 2;
  const int side = code->width + 2 * quiet;
  if (quiet < link::kQrMinTerminalQuietZone || quiet > link::kQrQuietZone) {
    ADD_FAILURE() << "a drawing " << rows.front().size() << " modules wide for a code of " << code->width;
    return std::nullopt;
  }
  // The half-block drawing's last line has a light lower half below the code.
  if (rows.size() == static_cast<std::size_t>(side) + 1 && std::ranges::none_of(rows.back(), std::identity{}))
    rows.pop_back();
  if (rows.size() != static_cast<std::size_t>(side)) {
    ADD_FAILURE() << rows.size() << " module rows on the screen; the code with its quiet zone has " << side;
    return std::nullopt;
  }
  for (int r = 0; r < side; ++r) {
    if (rows[static_cast<std::size_t>(r)].size() != static_cast<std::size_t>(side)) {
      ADD_FAILURE() << "row " << r << " is " << rows[static_cast<std::size_t>(r)].size() << " modules wide";
      return std::nullopt;
    }
    for (int c = 0; c < side; ++c) {
      const int mr = r - quiet, mc = c - quiet;
      const bool dark = mr >= 0 && mc >= 0 && mr < code->width && mc < code->width && code->at(mr, mc);
      if (rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] != dark) {
        ADD_FAILURE() << "module " << r << "," << c << " differs";
        return std::nullopt;
      }
    }
  }
  return quiet;
}

// The pairing URI shown under its label on the screen; empty when not there (yet).
std::string visible_uri(const std::string& text) {
  const std::string label = "Pairing URL:\n  ";
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return {};
  const std::size_t from = at + label.size();
  const std::size_t end = text.find('\n', from);
  if (end == std::string::npos) return {};
  std::string uri = text.substr(from, end - from);
  while (!uri.empty() && uri.back() == ' ') uri.pop_back();
  return uri.starts_with("quorvane://") ? uri : std::string();
}

// On the screens users have (80x24, 100x30) and smaller or larger ones, the pairing screen keeps
// the URL in view and draws under it a code that is whole on the screen, finder patterns and
// all, or, where none fits, says so and names the command that writes the image; a large
// terminal gets the full drawing with its four-module quiet zone. Where standard error goes to a
// file and standard output to the terminal, the screen shows there too (the file keeps it, without
// the drawing); where standard output goes to a file, standard error keeps it.
TEST(ProgramInTerminal, ThePairingScreenKeepsTheUrlAndAWholeCodeInView) {
  if (qv::testing::sh("tmux -V").first != 0) GTEST_SKIP() << "tmux is not installed";
  link::testing::LoopbackRelay relay;
  const std::string program = QV_BINARY_DIR "/quorvane";
  const struct {
    int cols, rows;
    std::string redirect;
    int quiet;  // 0: no drawing fits; -1: blocks, 4 modules
    std::string refusal;
  } cases[] = {
      {80, 24, "", 0, "The terminal is too short to draw the QR code under the URL (24 rows; it needs "},
      {100, 30, "", 0, "The terminal is too short to draw the QR code under the URL (30 rows; it needs "},
      {60, 20, "", 0, "The terminal is too short to draw the QR code under the URL (20 rows; it needs "},
      {40, 30, "", 0, "The terminal is too narrow to draw the QR code (40 columns; it needs 57)."},
      {100, 38, "", 2, ""},
      {100, 40, "", 4, ""},
      {130, 80, "", -1, ""},
      {100, 40, " 2>err.txt", 4, ""},
      {100, 40, " >out.txt", 4, ""},
      {80, 24, " 2>err.txt", 0, "The terminal is too short to draw the QR code under the URL (24 rows; it needs "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + c.redirect);
    qv::testing::Watchdog deadline(kTestLimit, "the pairing screen", kill_children);
    PairingPane pane(c.cols, c.rows, qv::testing::quote(program) + " shell --relay " + relay.url() + c.redirect);
    ASSERT_TRUE(pane.started());
    ASSERT_EQ(pane.size(), std::to_string(c.cols) + "x" + std::to_string(c.rows) + "\n");
    // Until the screen is complete: the refusal line, or a whole drawing under the URL.
    std::string text, cells, uri;
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    for (;;) {
      text = pane.text();
      cells = pane.cells();
      uri = visible_uri(text);
      const auto rows = visible_qr(cells);
      // The drawing is square: as many module rows as it is wide once it is all out.
      const bool done = !uri.empty() && (c.quiet == 0 ? text.find("--png\n") != std::string::npos
                                                      : !rows.empty() && rows.size() >= rows.front().size());
      if (done) break;
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "timed out waiting for the pairing screen; the pane:\n" << text;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(uri.empty()) << "the URL is not in view:\n" << text;
    EXPECT_NE(text.find("Pairing URL:\n"), std::string::npos) << text;
    if (c.quiet == 0) {
      EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
      EXPECT_NE(text.find("For an image to scan, run: quorvane qr --png\n"), std::string::npos) << text;
      EXPECT_TRUE(visible_qr(cells).empty()) << text;
    } else {
      auto quiet = matches_code(visible_qr(cells), uri);
      ASSERT_TRUE(quiet) << text;
      EXPECT_EQ(*quiet, c.quiet < 0 ? 4 : c.quiet);
      if (c.quiet < 0) {
        EXPECT_NE(cells.find("\x1b[40m"), std::string::npos) << "two-space blocks";
      }
    }
    // Standard error keeps the screen, without the drawing, as a log of it; standard output gets
    // none of it when standard error is the terminal.
    if (c.redirect.find("err.txt") != std::string::npos) {
      const std::string err = qv::testing::read_file(pane.project() / "err.txt");
      EXPECT_NE(err.find("Pairing URL:\n  " + uri + "\n"), std::string::npos) << err;
      EXPECT_EQ(err.find("\x1b["), std::string::npos) << err;
      EXPECT_EQ(err.find("The terminal is too"), std::string::npos) << err;
    }
    if (c.redirect.find("out.txt") != std::string::npos) {
      const std::string out = qv::testing::read_file(pane.project() / "out.txt");
      EXPECT_EQ(out.find("quorvane://"), std::string::npos) << out;
    }
  }
}

// While the app is told of an exit in Local mode, the terminal says so, and what the user types
// meanwhile is left for the shell the program returns to.
TEST(ProgramInTerminal, AnExitInLocalModeSaysSoAndLeavesTheKeyboardToTheShell) {
  qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
  ShellLaunch launch(true);
  ProgramInTerminal program(launch.args, {80, 24}, true);
  ASSERT_TRUE(program.started());
  PairedApp app;
  ASSERT_TRUE(app.join(program));
  ASSERT_TRUE(program.wait_output(std::string(kPrompt)));
  const auto from = program.text().size();
  program.type("\x07");
  ASSERT_TRUE(program.wait_output("Local/App off", from));
  launch.relay.reset();
  program.type("exit 4\r");
  ASSERT_TRUE(program.wait_output("quorvane: telling the app that the session ended...\r\n", from));
  program.type("typed-ahead\n");
  ASSERT_TRUE(program.wait_output("after:typed-ahead", from));
  auto status = program.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->shell_status(), 4) << program.text();
}

// One paired run of the shell that the app ends by typing `exit`; the program's terminal output.
std::string paired_shell_run(ProgramInTerminal& program) {
  PairedApp app;
  if (!app.join(program) || !program.wait_output(std::string(kPrompt))) return {};
  app.type(1, "exit\r");
  auto status = program.wait_exit();
  EXPECT_TRUE(status && status->success()) << program.text();
  return program.text();
}

// The log of a paired run is for its owner only and says what happened: where the first size
// came from (the app's size follows it; the local terminal's is not asked), and that the pairing
// URL was shown, without the URL.
TEST(ProgramInTerminal, APairedRunLogsPrivatelyWhatHappened) {
  qv::testing::Watchdog deadline(kTestLimit, "the paired run", kill_children);
  ShellLaunch launch(true);
  ProgramInTerminal program(launch.args, {100, 30});
  ASSERT_TRUE(program.started());
  ASSERT_FALSE(paired_shell_run(program).empty());
  const fs::path log = program.project() / ".quorvane/cli.log";
  EXPECT_EQ(qv::testing::file_mode(log), 0600u);
  const std::string text = qv::testing::read_file(log);
  EXPECT_NE(text.find(" INFO quorvane: size: initial PTY 80x24 (cols x rows) taken from the default until the app "
                      "sends its size\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO quorvane: secure pairing URL shown for a shell session (not logged: it holds the pairing "
                      "token)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("taken from the local terminal"), std::string::npos) << text;
  EXPECT_EQ(text.find("secure pairing URL:\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("quorvane://"), std::string::npos) << text;
}

// The session writes its mode banner into the window title. It keeps the title the window had
// on the terminal's title stack first, and takes it back from there after its last title.
TEST(ProgramInTerminal, APairedRunGivesTheWindowItsTitleBack) {
  qv::testing::Watchdog deadline(kTestLimit, "the paired run", kill_children);
  ShellLaunch launch(true);
  ProgramInTerminal program(launch.args, {100, 30});
  ASSERT_TRUE(program.started());
  const std::string out = paired_shell_run(program);
  ASSERT_FALSE(out.empty());
  const std::string save = "\x1b[22;0t", restore = "\x1b[23;0t", title = "\x1b]2;";
  const size_t first_title = out.find(title);
  ASSERT_NE(first_title, std::string::npos) << "no banner in the title";
  const size_t saved = out.find(save);
  ASSERT_NE(saved, std::string::npos) << "the title was not saved";
  EXPECT_LT(saved, first_title);
  const size_t restored = out.rfind(restore);
  ASSERT_NE(restored, std::string::npos) << "the title was not restored";
  EXPECT_GT(restored, out.rfind(title));
  EXPECT_EQ(out.find(save, saved + 1), std::string::npos) << "saved twice, restored once";
}

// Lines of `bytes` in all, as a paste of text brings them.
std::string pasted_lines(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += std::string(99, 'x') + "\n";
  out.resize(bytes);
  return out;
}

// Typed on a thread of its own, since a terminal nobody reads takes only so much; it is let go
// once the program has ended (killed, when it does not end by itself).
class Typist {
 public:
  Typist(ProgramInTerminal& program, std::string bytes)
      : thread_([&program, bytes = std::move(bytes)] { (void)program.paste(bytes); }) {}
  ~Typist() { thread_.join(); }

 private:
  std::thread thread_;
};

std::optional<platform::ExitStatus> wait_exit_or_kill(ProgramInTerminal& program) {
  auto status = program.wait_exit();
  if (!status) program.send_signal(SIGKILL);
  return status;
}

// Input the child never read does not hold up the end of the run: once the child has exited what
// it left unread is dropped, the program exits with the child's status and the terminal gets its
// modes back, cooked or raw, local or paired. A paste the child reads reaches it whole.
TEST(ProgramInTerminal, InputTheChildNeverReadsDoesNotHoldUpTheEnd) {
  struct Case {
    const char* name;
    bool paired;
    std::string script;
    std::size_t paste;
    std::uint32_t status;
    std::string shows;
  };
  const Case cases[] = {
      {"a paste the child reads", false, "echo busy; head -c 4000 | wc -c; exit 3", 4000, 3, "4000"},
      {"40 KB into a busy child", false, "echo busy; sleep 3; exit 7", 40u << 10, 7, ""},
      {"40 KB into a busy raw child", false, "stty raw -echo; echo busy; sleep 3; exit 7", 40u << 10, 7, ""},
      {"40 KB into a busy child, paired", true, "echo busy; sleep 3; exit 7", 40u << 10, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
    ScriptLaunch launch(c.paired, c.script);
    ProgramInTerminal program(launch.args, {80, 24});
    ASSERT_TRUE(program.started());
    PairedApp app;
    if (c.paired) {
      ASSERT_TRUE(app.join(program));
    }
    ASSERT_TRUE(program.wait_output("busy"));
    std::optional<platform::ExitStatus> status;
    {
      Typist typist(program, pasted_lines(c.paste));
      status = wait_exit_or_kill(program);
    }
    ASSERT_TRUE(status) << "the program did not end after its child";
    EXPECT_FALSE(status->signal);
    EXPECT_EQ(status->code, c.status) << program.text();
    const termios after = program.modes();
    EXPECT_EQ(after.c_lflag, program.initial_modes().c_lflag) << "the terminal was left raw";
    EXPECT_EQ(after.c_iflag, program.initial_modes().c_iflag);
    EXPECT_EQ(after.c_oflag, program.initial_modes().c_oflag);
    if (!c.shows.empty()) {
      EXPECT_NE(program.text().find(c.shows), std::string::npos) << program.text();
    }
  }
}

// Where the child's terminal turns Ctrl-C into SIGINT, one Ctrl-C interrupts it at once however
// much input it left unread (which is dropped), as it does with nothing waiting; where the
// terminal is raw, Ctrl-C is the child's input like any key, after what was typed before it.
TEST(ProgramInTerminal, CtrlCReachesABusyChildWhateverItLeftUnread) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t paste;
    std::uint32_t status;
    std::string shows;
  };
  const Case cases[] = {
      {"nothing waits", "echo busy; exec sleep 120", 0, 128 + SIGINT, ""},
      {"40 KB wait", "echo busy; exec sleep 120", 40u << 10, 128 + SIGINT, ""},
      {"40 KB wait, raw", "stty raw -echo; echo busy; sleep 2; head -c 40961 | tail -c 1 | od -An -tx1; exit 4",
       40u << 10, 4, " 03\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
    ScriptLaunch launch(false, c.script);
    ProgramInTerminal program(launch.args, {80, 24});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_output("busy"));
    std::optional<platform::ExitStatus> status;
    {
      Typist typist(program, pasted_lines(c.paste) + "\x03");
      status = wait_exit_or_kill(program);
    }
    ASSERT_TRUE(status) << "Ctrl-C did not reach the child";
    EXPECT_FALSE(status->signal);
    EXPECT_EQ(status->code, c.status) << program.text();
    if (!c.shows.empty()) {
      EXPECT_NE(program.text().find(c.shows), std::string::npos) << program.text();
    }
  }
}

// Every Ctrl-C is a press: two that one read brings (tmux send-keys C-c C-c, two presses a slow
// ssh link delivers together) end the child as two presses within 900 ms do, in a local and in a
// paired run. One alone reaches the child, which goes on.
TEST(ProgramInTerminal, TwoCtrlCInOneReadAreTwoPresses) {
  for (const bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired" : "local");
    qv::testing::Watchdog deadline(kTestLimit, "the program to end", kill_children);
    ScriptLaunch launch(paired, "trap 'echo got-int' INT; echo busy; while :; do sleep 0.1; done");
    ProgramInTerminal program(launch.args, {80, 24});
    ASSERT_TRUE(program.started());
    PairedApp app;
    if (paired) {
      ASSERT_TRUE(app.join(program));
    }
    ASSERT_TRUE(program.wait_output("busy"));
    auto from = program.text().size();
    program.type("\x03");
    ASSERT_TRUE(program.wait_output("got-int", from));
    // Past the window of a second press.
    std::this_thread::sleep_for(1200ms);
    from = program.text().size();
    program.type("\x03");
    ASSERT_TRUE(program.wait_output("got-int", from)) << "a single Ctrl-C ended the child";
    std::this_thread::sleep_for(1200ms);
    program.type("\x03\x03");
    auto status = wait_exit_or_kill(program);
    ASSERT_TRUE(status) << "two Ctrl-C in one read did not end the child";
    // Hung up, as its terminal closing would.
    EXPECT_EQ(status->shell_status(), 128 + SIGHUP) << program.text();
  }
}

}  // namespace program_in_terminal_test
}  // namespace qv::cli
