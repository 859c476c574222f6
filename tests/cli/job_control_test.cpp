// The built program under an interactive bash's job control, in tmux: stopped and resumed with
// real signals as `kill` and `fg` send them, its terminal looked at through tmux and stty.
// Skipped where tmux or bash is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/fs.hpp"
#include "support/loopback_relay.hpp"
#include "support/shell_command.hpp"

namespace qv::cli {
namespace job_control_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;

constexpr auto kLimit = 30s;

using qv::testing::quote;
using qv::testing::sh;

bool tools_available() { return sh("tmux -V && bash --version").first == 0; }

// A full-screen child: the alternate screen, mouse reports, application cursor keys and keypad,
// bracketed paste and a hidden cursor; its own terminal raw, each key answered at once, a repaint
// noted on SIGWINCH, and "q" to end.
const std::string kChild =
    "trap 'printf \"repainted\\r\\n\"' WINCH; "
    "printf '\\033[?1049h\\033[?1000h\\033[?1006h\\033[?1h\\033=\\033[?2004h\\033[?25l'; stty raw -echo; "
    "printf 'ready\\r\\n'; "
    "while :; do k=$(dd bs=1 count=1 2>/dev/null); printf 'key=%s\\r\\n' \"$k\"; [ \"$k\" = q ] && exit 0; done";

// The program as a pane's own command, with no job-control shell in between (as a terminal window,
// `ssh host quorvane` or a tmux pane runs it): its process group is the session's first, so it is
// orphaned and the kernel throws away a stop signal sent to it. A plain `sh -c` stays its parent:
// tmux continues a pane's own process the moment it stops, which would hide a stop.
struct PaneCommand {
  std::string args;
};

// One tmux server of its own, one 100x30 pane running an interactive shell: bash, or dash.
class ShellPane {
 public:
  // The pane runs the program itself, with no network for the launcher's update check (a `curl`
  // that fails at once).
  explicit ShellPane(const PaneCommand& program) {
    socket_ = (dir_ / "tmux.sock").string();
    fs::create_directories(dir_ / "config/quorvane");
    qv::testing::write_file(dir_ / "bin/curl", "#!/bin/sh\nexit 6\n");
    fs::permissions(dir_ / "bin/curl", fs::perms::owner_all);
    const std::string command = "sh -c 'echo $$ > pid; exec \"$0\" \"$@\"' env HOME=" + quote(dir_.path().string()) +
                                " XDG_CONFIG_HOME=" + quote((dir_ / "config").string()) +
                                " LANG=C.UTF-8 SHELL=/bin/sh PATH=" + quote((dir_ / "bin").string()) + ":\"$PATH\" " +
                                quote(QV_BINARY_DIR "/quorvane") + " " + program.args + "; exit $?";
    auto r = sh("tmux -S " + quote(socket_) + " new-session -d -s qv -x 100 -y 30 -c " + quote(dir_.path().string()) +
                " " + quote(command));
    started_ = r.first == 0;
    if (!started_) ADD_FAILURE() << r.second;
  }
  explicit ShellPane(const std::string& shell = "bash") {
    socket_ = (dir_ / "tmux.sock").string();
    const fs::path rc = dir_ / "shrc";
    qv::testing::write_file(rc, "PS1='qv$ '\nexport HOME=" + quote(dir_.path().string()) + " XDG_CONFIG_HOME=" +
                                    quote((dir_ / "config").string()) + " LANG=C.UTF-8 SHELL=/bin/sh\n");
    fs::create_directories(dir_ / "config/quorvane");
    const std::string command =
        shell == "dash" ? "env ENV=" + rc.string() + " dash -i" : "bash --noprofile --rcfile " + rc.string() + " -i";
    auto r = sh("tmux -S " + quote(socket_) + " new-session -d -s qv -x 100 -y 30 -c " + quote(dir_.path().string()) +
                " " + quote(command));
    started_ = r.first == 0;
    if (!started_) ADD_FAILURE() << r.second;
  }
  ~ShellPane() { (void)sh("tmux -S " + quote(socket_) + " kill-server"); }

  bool started() const { return started_; }
  // The program's process id, once the pane's command started it.
  std::optional<pid_t> pane_command_pid() {
    const fs::path pid = dir_ / "pid";
    if (!poll([&] { return !qv::testing::read_file(pid).empty(); }, "the program to start")) return std::nullopt;
    return static_cast<pid_t>(std::stoi(qv::testing::read_file(pid)));
  }
  void keys(const std::string& args) { (void)sh("tmux -S " + quote(socket_) + " send-keys -t qv " + args); }
  void line(const std::string& text) {
    keys("-l " + quote(text) + " && tmux -S " + quote(socket_) + " send-keys -t qv Enter");
  }
  std::string capture() { return sh("tmux -S " + quote(socket_) + " capture-pane -p -t qv").second; }
  std::string format(const std::string& f) {
    return sh("tmux -S " + quote(socket_) + " display-message -p -t qv " + quote(f)).second;
  }
  // The pane's terminal settings now, as stty shows them from outside (at the shell's prompt,
  // its line editor's).
  std::string stty() { return sh("stty -a -F " + quote(trimmed(format("#{pane_tty}")))).second; }
  // The settings a command the shell runs gets: those the shell keeps, which it takes over from a
  // program that ended.
  std::string shell_stty() {
    const fs::path out = dir_ / ("stty-" + std::to_string(++stty_runs_));
    line("stty -a > " + out.string() + ".tmp; mv " + out.string() + ".tmp " + out.string());
    if (!poll([&] { return fs::exists(out); }, "stty in the shell")) return {};
    return qv::testing::read_file(out);
  }
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  template <class Pred>
  bool poll(Pred done, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    if (done()) return true;
    ADD_FAILURE() << "timed out after " << kLimit.count() << " s waiting for " << what << "; the pane:\n" << capture();
    return false;
  }
  bool wait_screen(const std::string& needle) {
    return poll([&] { return capture().find(needle) != std::string::npos; }, "\"" + needle + "\" on the screen");
  }
  bool wait_format(const std::string& f, const std::string& value) {
    return poll([&] { return format(f) == value + "\n"; }, f + " to be " + value);
  }

  // Runs `args` of the program from the shell, in front or in the background (`&`), through the
  // command `parent` when one is given; its process id once it started.
  std::optional<pid_t> run(const std::string& args, bool background = false, const std::string& parent = "") {
    const fs::path pid = dir_ / "pid";
    fs::remove(pid);
    line((parent.empty() ? "" : parent + " ") + "sh -c 'echo $$ > " + pid.string() + "; exec \"$0\" \"$@\"' " +
         quote(QV_BINARY_DIR "/quorvane") + " " + args + (background ? " &" : ""));
    if (!poll([&] { return !qv::testing::read_file(pid).empty(); }, "the program to start")) return std::nullopt;
    return static_cast<pid_t>(std::stoi(qv::testing::read_file(pid)));
  }

  // The process's state letter as /proc shows it (R running, S sleeping, T stopped), '?' once gone.
  static char state(pid_t pid) {
    const std::string stat = qv::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(") ");
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
  }
  bool wait_stopped(pid_t pid) {
    return poll([&] { return state(pid) == 'T'; }, "the program to be stopped");
  }
  bool wait_running(pid_t pid) {
    return poll([&] { return state(pid) != 'T'; }, "the program to be continued");
  }
  // Gone, or a zombie its shell has not reaped yet. When it does not end, also says what each of
  // its threads is doing and what the program logged: a hang shows where it waits.
  bool wait_ended(pid_t pid) {
    const auto ended = [&] { return state(pid) == '?' || state(pid) == 'Z'; };
    if (poll(ended, "the program to end")) return true;
    std::string threads;
    const fs::path task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(task, ec)) {
      const std::string tid = t.path().filename().string();
      threads += "  " + tid + " " + ShellPane::trimmed(qv::testing::read_file(t.path() / "comm")) + " " +
                 std::string(1, state(static_cast<pid_t>(std::stoi(tid)))) + " in " +
                 qv::testing::read_file(t.path() / "wchan") + "\n";
    }
    const std::string log = qv::testing::read_file(dir_ / ".quorvane/cli.log");
    ADD_FAILURE() << "its threads:\n"
                  << threads << "its log (last 4000 bytes):\n"
                  << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    return false;
  }
  // Resizes the pane's window, as a user dragging the terminal's edge.
  void resize(int cols, int rows) {
    (void)sh("tmux -S " + quote(socket_) + " resize-window -t qv -x " + std::to_string(cols) + " -y " +
             std::to_string(rows));
  }

  TempDir dir_;
  std::string socket_;
  bool started_ = false;
  int stty_runs_ = 0;
};

bool has(const std::string& stty, const std::string& setting) {
  return (" " + stty + " ").find(" " + setting + " ") != std::string::npos ||
         stty.find(" " + setting + "\n") != std::string::npos || stty.find("\n" + setting + " ") != std::string::npos;
}
bool cooked(const std::string& stty) { return has(stty, "icanon") && has(stty, "echo") && has(stty, "isig"); }
// Raw as the program sets it; the shell's line editor keeps the signal keys (isig).
bool raw(const std::string& stty) { return has(stty, "-icanon") && has(stty, "-echo") && has(stty, "-isig"); }

// A stop signal gives the terminal back to the shell as it was (the child's modes off, cooked
// mode); `fg` takes it back: raw mode, the child's modes on again, the child repaints, and a key
// reaches it at once and once. SIGSTOP cannot be caught: the terminal stays as it is until the
// program is continued, and is then taken back the same way.
TEST(JobControl, AStoppedProgramGivesTheTerminalBackAndTakesItBackOnFg) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGSTOP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    ShellPane pane;
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_screen("qv$"));
    auto pid = pane.run("tool qvtest --cmd /bin/sh -- -c " + quote(kChild));
    ASSERT_TRUE(pid);
    ASSERT_TRUE(pane.wait_format("#{alternate_on} #{mouse_sgr_flag} #{keypad_flag}", "1 1 1"));
    ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode"));
    ASSERT_EQ(::kill(*pid, sig), 0);
    ASSERT_TRUE(pane.wait_screen("Stopped"));
    if (sig != SIGSTOP) {
      EXPECT_EQ(pane.format("#{alternate_on} #{mouse_any_flag} #{mouse_sgr_flag} #{keypad_flag} "
                            "#{keypad_cursor_flag} #{cursor_flag}"),
                "0 0 0 0 0 1\n");
      EXPECT_FALSE(raw(pane.stty())) << pane.stty();
      const std::string settings = pane.shell_stty();
      EXPECT_TRUE(cooked(settings)) << settings;
    }
    pane.line("fg");
    ASSERT_TRUE(pane.wait_format("#{alternate_on} #{mouse_sgr_flag} #{keypad_flag} #{cursor_flag}", "1 1 1 0"));
    ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode after fg")) << pane.stty();
    pane.keys("-l k");
    ASSERT_TRUE(pane.wait_screen("key=k"));
    EXPECT_TRUE(pane.wait_screen("repainted"));
    const std::string screen = pane.capture();
    EXPECT_EQ(screen.find("key=k"), screen.rfind("key=k")) << "the key came twice:\n" << screen;
    EXPECT_EQ(screen.find("kk"), std::string::npos) << "echoed by the terminal:\n" << screen;
    pane.keys("-l q");
    ASSERT_TRUE(pane.wait_format("#{alternate_on} #{cursor_flag}", "0 1"));
    pane.line("echo status=$?");
    EXPECT_TRUE(pane.wait_screen("status=0"));
    const std::string settings = pane.shell_stty();
    EXPECT_TRUE(cooked(settings)) << settings;
  }
}

// `kill %1` on the stopped program (SIGTERM, then SIGCONT): it ends its run in order at once and
// exits 143, without stopping again in the background.
TEST(JobControl, KillOfTheStoppedProgramEndsIt) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  ShellPane pane;
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_screen("qv$"));
  auto pid = pane.run("tool qvtest --cmd /bin/sh -- -c " + quote(kChild));
  ASSERT_TRUE(pid);
  ASSERT_TRUE(pane.wait_format("#{alternate_on}", "1"));
  ASSERT_EQ(::kill(*pid, SIGTSTP), 0);
  ASSERT_TRUE(pane.wait_screen("Stopped"));
  // bash learns of the continue after its kill returns: a wait before that answers the old stop.
  pane.line("kill %1; while [ -n \"$(jobs -s)\" ]; do sleep 0.1; done; wait %1; echo status=$?");
  ASSERT_TRUE(pane.wait_screen("status=143"));
  EXPECT_EQ(pane.format("#{alternate_on} #{cursor_flag}"), "0 1\n");
  const std::string settings = pane.shell_stty();
  EXPECT_TRUE(cooked(settings)) << settings;
}

// The launcher stopped and resumed: its screen goes and comes back, and a key works at once.
TEST(JobControl, TheLauncherComesBackAfterAStop) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  ShellPane pane;
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_screen("qv$"));
  // No network: the update check asks a `curl` that fails at once.
  qv::testing::write_file(pane.dir_ / "bin/curl", "#!/bin/sh\nexit 6\n");
  fs::permissions(pane.dir_ / "bin/curl", fs::perms::owner_all);
  pane.line("export PATH=" + quote((pane.dir_ / "bin").string()) + ":$PATH");
  auto pid = pane.run("");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(pane.wait_format("#{alternate_on}", "1"));
  ASSERT_TRUE(pane.wait_screen("Shell"));
  ASSERT_EQ(::kill(*pid, SIGTSTP), 0);
  ASSERT_TRUE(pane.wait_screen("Stopped"));
  EXPECT_EQ(pane.format("#{alternate_on} #{cursor_flag}"), "0 1\n");
  EXPECT_FALSE(raw(pane.stty())) << pane.stty();
  pane.line("fg");
  ASSERT_TRUE(pane.wait_format("#{alternate_on} #{cursor_flag}", "1 0"));
  ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode after fg")) << pane.stty();
  ASSERT_TRUE(pane.wait_screen("Shell"));
  pane.keys("-l q");  // quits, with no Enter after it
  ASSERT_TRUE(pane.wait_format("#{alternate_on}", "0"));
  pane.line("echo status=$?");
  EXPECT_TRUE(pane.wait_screen("status=0"));
  const std::string settings = pane.shell_stty();
  EXPECT_TRUE(cooked(settings)) << settings;
}

// No network for the launcher: the update check asks a `curl` that fails at once.
void without_network(ShellPane& pane) {
  qv::testing::write_file(pane.dir_ / "bin/curl", "#!/bin/sh\nexit 6\n");
  fs::permissions(pane.dir_ / "bin/curl", fs::perms::owner_all);
  pane.line("PATH=" + quote((pane.dir_ / "bin").string()) + ":$PATH; export PATH");
}

// Started with `&`, the program stops at once as any program that sets up its terminal does
// (SIGTTOU: stopped, not spinning), without touching the shell's terminal, and one `fg` starts it
// in front. From bash and from dash; the local run, the launcher and a paired run's pairing.
TEST(JobControl, StartedInTheBackgroundItStopsAtOnceAndOneFgStartsIt) {
  if (!tools_available() || sh("dash -c :").first != 0) GTEST_SKIP() << "tmux, bash or dash is not installed";
  link::testing::LoopbackRelay relay;
  enum class Run { Local, Launcher, Pairing };
  for (const std::string shell : {"bash", "dash"}) {
    for (Run run : {Run::Local, Run::Launcher, Run::Pairing}) {
      SCOPED_TRACE(shell + (run == Run::Local ? ", local run" : run == Run::Launcher ? ", launcher" : ", pairing"));
      ShellPane pane(shell);
      ASSERT_TRUE(pane.started());
      ASSERT_TRUE(pane.wait_screen("qv$"));
      if (run == Run::Launcher) without_network(pane);
      const std::string args = run == Run::Local      ? "tool qvtest --cmd /bin/sh -- -c " + quote(kChild)
                               : run == Run::Launcher ? ""
                                                      : "shell --relay " + relay.url();
      auto pid = pane.run(args, true);
      ASSERT_TRUE(pid);
      ASSERT_TRUE(pane.wait_stopped(*pid));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(ShellPane::state(*pid), 'T') << "it went on by itself";
      EXPECT_EQ(pane.format("#{alternate_on}"), "0\n");
      const std::string settings = pane.shell_stty();
      EXPECT_TRUE(cooked(settings)) << settings;

      pane.line("fg");
      if (run == Run::Local) {
        ASSERT_TRUE(pane.wait_screen("ready"));
        ASSERT_TRUE(pane.wait_format("#{alternate_on} #{mouse_sgr_flag}", "1 1"));
        ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode after fg")) << pane.stty();
        pane.keys("-l k");
        ASSERT_TRUE(pane.wait_screen("key=k"));
        pane.keys("-l q");
      } else if (run == Run::Launcher) {
        ASSERT_TRUE(pane.wait_format("#{alternate_on}", "1"));
        ASSERT_TRUE(pane.wait_screen("Shell"));
        ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode after fg")) << pane.stty();
        pane.keys("-l q");
      } else {
        // The pairing screen waits for the app, sleeping.
        ASSERT_TRUE(pane.wait_running(*pid));
        ASSERT_TRUE(pane.poll([&] { return ShellPane::state(*pid) == 'S'; }, "the pairing to wait"));
        pane.keys("C-c");
      }
      ASSERT_TRUE(pane.wait_ended(*pid));
      pane.line("echo status=$?");
      if (run != Run::Pairing) {
        EXPECT_TRUE(pane.wait_screen("status=0"));
      }
      EXPECT_EQ(pane.format("#{alternate_on}"), "0\n");
      const std::string after = pane.shell_stty();
      EXPECT_TRUE(cooked(after)) << after;
    }
  }
}

// A parent that left the job-control stops ignored does not let the program take the terminal
// from the background: it stops there all the same, and the shell's terminal stays as it was.
TEST(JobControl, StopsItsParentIgnoredStillKeepItOffTheTerminalInTheBackground) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  ShellPane pane;
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_screen("qv$"));
  auto pid = pane.run("tool qvtest --cmd /bin/sh -- -c " + quote(kChild), true, "env --ignore-signal=TTOU,TTIN,TSTP");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(pane.wait_stopped(*pid));
  EXPECT_EQ(pane.format("#{alternate_on}"), "0\n");
  const std::string settings = pane.shell_stty();
  EXPECT_TRUE(cooked(settings)) << settings;
  pane.line("fg");
  ASSERT_TRUE(pane.wait_screen("ready"));
  ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode after fg")) << pane.stty();
  pane.keys("-l q");
  ASSERT_TRUE(pane.wait_ended(*pid));
  pane.line("echo status=$?");
  EXPECT_TRUE(pane.wait_screen("status=0"));
  const std::string after = pane.shell_stty();
  EXPECT_TRUE(cooked(after)) << after;
}

// Stopped, continued in the background (`bg`) while the shell reads a command, then `fg`: one `fg`
// brings the program to the front, every time; a read in the background stops it as the kernel
// does, and leaves nothing behind that stops it again in front.
TEST(JobControl, FgAfterBgBringsItToTheFrontAtOnce) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  for (bool launcher : {false, true}) {
    SCOPED_TRACE(launcher ? "launcher" : "local run");
    ShellPane pane;
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_screen("qv$"));
    if (launcher) without_network(pane);
    auto pid = pane.run(launcher ? "" : "tool qvtest --cmd /bin/sh -- -c " + quote(kChild));
    ASSERT_TRUE(pid);
    ASSERT_TRUE(pane.wait_format("#{alternate_on}", "1"));
    ASSERT_TRUE(pane.wait_screen(launcher ? "Shell" : "ready"));
    for (int round = 1; round <= 4; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_EQ(::kill(*pid, SIGTSTP), 0);
      ASSERT_TRUE(pane.wait_stopped(*pid));
      ASSERT_TRUE(pane.wait_format("#{alternate_on}", "0"));
      pane.line("bg");
      const std::string typed = "typed-" + std::to_string(round);
      pane.line("echo " + typed + "-done");
      ASSERT_TRUE(pane.wait_screen(typed + "-done"));
      pane.line("fg");
      ASSERT_TRUE(pane.wait_format("#{alternate_on}", "1"));
      ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode after fg")) << pane.stty();
      if (!launcher) {
        const std::string key = std::string(1, static_cast<char>('a' + round));
        pane.keys("-l " + key);
        ASSERT_TRUE(pane.wait_screen("key=" + key));
      }
      std::this_thread::sleep_for(300ms);
      ASSERT_NE(ShellPane::state(*pid), 'T') << "stopped again in front:\n" << pane.capture();
    }
    pane.keys("-l q");
    ASSERT_TRUE(pane.wait_format("#{alternate_on}", "0"));
    pane.line("echo status=$?");
    EXPECT_TRUE(pane.wait_screen("status=0"));
  }
}

// Stopped while the child floods the screen (the output thread mid-write): the terminal is given
// back whole, nothing more is written while stopped, and `fg` takes it back.
TEST(JobControl, StoppedWhileWritingGivesTheTerminalBackWhole) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  const std::string flood =
      "printf '\\033[?1049h\\033[?1000h'; stty raw -echo; "
      "(while :; do printf '%s%s flood flood flood\\r\\n' FLO ODED; done) & "
      "while :; do k=$(dd bs=1 count=1 2>/dev/null); [ \"$k\" = q ] && { kill $!; exit 0; }; done";
  ShellPane pane;
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_screen("qv$"));
  auto pid = pane.run("tool qvtest --cmd /bin/sh -- -c " + quote(flood));
  ASSERT_TRUE(pid);
  ASSERT_TRUE(pane.wait_screen("FLOODED"));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(::kill(*pid, SIGTSTP), 0);
    ASSERT_TRUE(pane.wait_stopped(*pid));
    ASSERT_TRUE(pane.wait_format("#{alternate_on} #{mouse_any_flag}", "0 0"));
    const std::string settings = pane.shell_stty();
    EXPECT_TRUE(cooked(settings)) << settings;
    pane.line("echo stopped-" + std::to_string(round));
    ASSERT_TRUE(pane.wait_screen("stopped-" + std::to_string(round)));
    const std::string stopped = pane.capture();
    EXPECT_EQ(stopped.find("FLOODED"), std::string::npos) << "written while stopped:\n" << stopped;
    pane.line("fg");
    ASSERT_TRUE(pane.wait_format("#{alternate_on}", "1"));
    ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode after fg")) << pane.stty();
    ASSERT_TRUE(pane.wait_screen("FLOODED"));
  }
  pane.keys("-l q");
  ASSERT_TRUE(pane.wait_format("#{alternate_on}", "0"));
  pane.line("echo status=$?");
  EXPECT_TRUE(pane.wait_screen("status=0"));
}

// A full-screen child that ends by itself with 5 once `go` exists.
std::string exits_when(const fs::path& go) {
  return "printf '\\033[?1049h\\033[?1000h\\033[?25l'; stty raw -echo; printf 'ready\\r\\n'; "
         "while [ ! -e " +
         quote(go.string()) + " ]; do sleep 0.1; done; exit 5";
}

// After any stop, the one it cannot catch (SIGSTOP) too, nothing touches the terminal from the
// background: `kill %1` ends it at once with 143, and a child that ends while the program runs in
// the background gives its status, without the program stopping on the terminal on its way out.
TEST(JobControl, AfterAStopItEndsFromTheBackgroundWithoutTouchingTheTerminal) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  for (int sig : {SIGTSTP, SIGSTOP}) {
    for (bool killed : {true, false}) {
      SCOPED_TRACE(std::string(sigabbrev_np(sig)) + (killed ? ", kill %1" : ", bg, the child ends"));
      ShellPane pane;
      ASSERT_TRUE(pane.started());
      ASSERT_TRUE(pane.wait_screen("qv$"));
      const fs::path go = pane.dir_ / "go";
      auto pid = pane.run("tool qvtest --cmd /bin/sh -- -c " + quote(exits_when(go)));
      ASSERT_TRUE(pid);
      ASSERT_TRUE(pane.wait_screen("ready"));
      ASSERT_TRUE(pane.wait_format("#{alternate_on}", "1"));
      ASSERT_EQ(::kill(*pid, sig), 0);
      ASSERT_TRUE(pane.wait_stopped(*pid));
      ASSERT_TRUE(pane.wait_screen("Stopped"));
      if (killed) {
        // bash learns of the continue after its kill returns: a wait before that answers the old
        // stop. Asked of ps, not of `jobs`, which would report and forget a job already gone.
        pane.line(fmt::format(
            "kill %1; while ps -o stat= -p {} | grep -q T; do sleep 0.1; done; wait %1; echo status=$?", *pid));
        ASSERT_TRUE(pane.wait_screen("status=143"));
      } else {
        // One line: nothing is typed while the program runs in the background.
        pane.line("bg; wait %1; echo status=$?");
        ASSERT_TRUE(pane.wait_running(*pid));
        qv::testing::write_file(go, "");
        ASSERT_TRUE(pane.wait_screen("status=5"));
      }
      const std::string settings = pane.shell_stty();
      EXPECT_TRUE(cooked(settings)) << settings;
    }
  }
}

// A child that answers each SIGWINCH with its terminal's size, and "q" to end.
const std::string kSizeChild =
    "trap 'printf \"size=%s\\r\\n\" \"$(stty size)\"' WINCH; "
    "printf '\\033[?1049h'; stty raw -echo; printf 'ready\\r\\n'; "
    "while :; do k=$(dd bs=1 count=1 2>/dev/null); [ \"$k\" = q ] && exit 0; done";

// The window resized while the program is stopped (the SIGWINCH goes to the shell in front): back
// in front, the child has the new size before it repaints.
TEST(JobControl, AResizeWhileStoppedReachesTheChild) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  for (int sig : {SIGTSTP, SIGSTOP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    ShellPane pane;
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_screen("qv$"));
    auto pid = pane.run("tool qvtest --cmd /bin/sh -- -c " + quote(kSizeChild));
    ASSERT_TRUE(pid);
    ASSERT_TRUE(pane.wait_screen("ready"));
    ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode"));
    ASSERT_EQ(::kill(*pid, sig), 0);
    ASSERT_TRUE(pane.wait_stopped(*pid));
    ASSERT_TRUE(pane.wait_screen("Stopped"));
    pane.resize(70, 24);
    ASSERT_TRUE(pane.wait_format("#{window_width}", "70"));
    pane.line("fg");
    ASSERT_TRUE(pane.wait_format("#{alternate_on}", "1"));
    // The shell runs its trap once a key it waits for came, and a key may come before the
    // signal does: one is sent every half second until the size shows.
    const auto size_shows = [&](const std::string& size) {
      int polls = 0;
      return pane.poll(
          [&] {
            if (polls++ % 10 == 0) pane.keys("-l k");
            return pane.capture().find(size) != std::string::npos;
          },
          "\"" + size + "\" on the screen");
    };
    ASSERT_TRUE(size_shows("size=24 70"));
    EXPECT_EQ(pane.capture().find("size=30 100"), std::string::npos) << "repainted at the old size first";
    // And a resize in front still reaches it.
    pane.resize(80, 20);
    ASSERT_TRUE(size_shows("size=20 80"));
    pane.keys("-l q");
    ASSERT_TRUE(pane.wait_format("#{alternate_on}", "0"));
  }
}

// A child that answers each key with its code in hex, notes a repaint on SIGWINCH, and ends on "q".
const std::string kKeyCodeChild =
    "trap 'printf \"repainted\\r\\n\"' WINCH; printf '\\033[?1049h'; stty raw -echo; printf 'ready\\r\\n'; "
    "while :; do k=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' '); printf 'key=%s\\r\\n' \"$k\"; "
    "[ \"$k\" = 71 ] && exit 0; done";

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Run with no job-control shell in between, the program's process group is orphaned and the
// kernel throws a SIGTSTP away: nothing stops, and nothing of that stop is left to take the next
// continue for its own. The next real stop (SIGSTOP, the terminal reset meanwhile by whoever took
// it) and continue take the terminal back as ever: raw mode, a repaint, and a Ctrl-C that reaches
// the child instead of ending the session. Beside it, the same stops from an interactive bash,
// where both happen; the local run and the launcher.
TEST(JobControl, AStopTheKernelThrowsAwayLeavesTheNextContinueItsOwn) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  for (bool launcher : {false, true}) {
    for (bool direct : {true, false}) {
      SCOPED_TRACE(std::string(launcher ? "launcher, " : "local run, ") +
                   (direct ? "the pane's own command" : "from bash"));
      const std::string args = launcher ? "" : "tool qvtest --cmd /bin/sh -- -c " + quote(kKeyCodeChild);
      std::optional<ShellPane> pane;
      std::optional<pid_t> pid;
      if (direct) {
        pane.emplace(PaneCommand{args});
        ASSERT_TRUE(pane->started());
        pid = pane->pane_command_pid();
      } else {
        pane.emplace();
        ASSERT_TRUE(pane->started());
        ASSERT_TRUE(pane->wait_screen("qv$"));
        if (launcher) without_network(*pane);
        pid = pane->run(args);
      }
      ASSERT_TRUE(pid);
      ASSERT_TRUE(pane->wait_screen(launcher ? "Shell" : "ready"));
      ASSERT_TRUE(pane->poll([&] { return raw(pane->stty()); }, "raw mode"));

      ASSERT_EQ(::kill(*pid, SIGTSTP), 0);
      if (direct) {
        std::this_thread::sleep_for(300ms);
        ASSERT_NE(ShellPane::state(*pid), 'T') << "stopped in an orphaned process group";
      } else {
        ASSERT_TRUE(pane->wait_screen("Stopped"));
        pane->line("fg");
      }
      ASSERT_TRUE(pane->poll([&] { return raw(pane->stty()); }, "raw mode after the first stop")) << pane->stty();
      if (!launcher) {
        pane->keys("-l a");
        ASSERT_TRUE(pane->wait_screen("key=61"));
      }

      ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
      ASSERT_TRUE(pane->wait_stopped(*pid));
      if (direct) {
        ASSERT_EQ(sh("stty sane -F " + quote(ShellPane::trimmed(pane->format("#{pane_tty}")))).first, 0);
        ASSERT_EQ(::kill(*pid, SIGCONT), 0);
      } else {
        // bash takes the terminal with its own settings, then `fg` continues the program.
        ASSERT_TRUE(pane->poll([&] { return !raw(pane->stty()); }, "the shell to take the terminal"));
        pane->line("fg");
      }
      ASSERT_TRUE(pane->poll([&] { return raw(pane->stty()); }, "raw mode after the continue")) << pane->stty();
      if (launcher) {
        pane->keys("-l q");
      } else {
        const std::size_t repaints = count(pane->capture(), "repainted");
        pane->keys("-l b");
        ASSERT_TRUE(pane->wait_screen("key=62"));
        ASSERT_TRUE(pane->poll([&] { return count(pane->capture(), "repainted") > repaints; }, "a repaint"));
        pane->keys("C-c");
        ASSERT_TRUE(pane->wait_screen("key=03"));
        EXPECT_NE(ShellPane::state(*pid), '?') << "the Ctrl-C ended the session";
        pane->keys("-l q");
      }
      ASSERT_TRUE(pane->wait_ended(*pid));
      if (!direct) {
        pane->line("echo status=$?");
        EXPECT_TRUE(pane->wait_screen("status=0"));
        const std::string settings = pane->shell_stty();
        EXPECT_TRUE(cooked(settings)) << settings;
      }
    }
  }
}

// A child that ends inside a string (a title, a status query, one cut short) with no mode on:
// the terminal must not take the shell's prompt and what follows for the string's content.
// Beside it, a child whose string was ended.
TEST(JobControl, AStringTheChildLeftOpenDoesNotSwallowTheShellsOutput) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  for (const char* output : {R"(\033]0;title)", R"(\033P1$r)", R"(\033]10;?)", R"(\033]0;title\033\\)"}) {
    SCOPED_TRACE(output);
    ShellPane pane;
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_screen("qv$"));
    // Without it readline's prompt starts with an ESC, which ends the string in some terminals.
    pane.line("bind 'set enable-bracketed-paste off'");
    auto pid = pane.run("tool qvtest --cmd /bin/sh -- -c " + quote(std::string("printf '") + output + "'"));
    ASSERT_TRUE(pid);
    ASSERT_TRUE(pane.poll([&] { return ShellPane::state(*pid) == '?'; }, "the program to end"));
    pane.line("echo after-$((6*7))");
    EXPECT_TRUE(pane.wait_screen("after-42"));
  }
}

// `quorvane tool t --cmd <child> | less`, the program half a second late so that less has switched
// the terminal first for certain: the program found less's mode and switched from there.
std::string behind_a_pager(const ShellPane& pane, const std::string& child) {
  return "sh -c 'echo $$ > " + (pane.dir_ / "qvpid").string() + "; sleep 0.5; exec \"$0\" tool t --cmd " + child +
         "' " + quote(QV_BINARY_DIR "/quorvane") + " | sh -c 'echo $$ > " + (pane.dir_ / "lesspid").string() +
         "; exec less'";
}
std::optional<pid_t> pid_in(ShellPane& pane, const std::string& name) {
  const fs::path file = pane.dir_ / name;
  if (!pane.poll([&] { return qv::testing::read_file(file).find('\n') != std::string::npos; }, name)) return {};
  return static_cast<pid_t>(std::stoi(qv::testing::read_file(file)));
}
// Presses q until `needle` shows: the program and less both read the terminal, and a q the
// program takes goes to its child.
bool quit_pager(ShellPane& pane, const std::string& needle) {
  int presses = 0;
  const bool shown = pane.poll(
      [&] {
        if (pane.capture().find(needle) != std::string::npos) return true;
        if (++presses % 20 == 1) pane.keys("q");
        return false;
      },
      "\"" + needle + "\" once less quit");
  // A q typed ahead of the prompt is not part of the next command.
  pane.keys("C-u");
  return shown;
}

// A pager after the program that switched the terminal first: after q less has put back the
// user's mode, and the program, ending after it, leaves that mode as it is instead of putting back
// less's (the next command was typed blind). A program that ends while less still pages puts
// back less's mode, and less pages on and leaves the terminal sane after q.
TEST(JobControl, APagerAfterTheProgramLeavesTheTerminalAsTheUsersAfterQ) {
  if (!tools_available() || sh("less -V").first != 0) GTEST_SKIP() << "tmux, bash or less is not installed";
  struct Case {
    std::string child;
    std::string status;  // the pipeline's, ${PIPESTATUS[*]}
  };
  for (const Case& c : {Case{"yes", "141 0"}, Case{"seq -- 100", "0 0"}}) {
    SCOPED_TRACE(c.child);
    ShellPane pane;
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_screen("qv$"));
    pane.line(behind_a_pager(pane, c.child) + "; echo \"status=${PIPESTATUS[*]}.\"");
    const auto program = pid_in(pane, "qvpid");
    ASSERT_TRUE(program);
    if (c.child == "yes") {
      ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "the program's raw mode over less's"));
      // Drawn by less as a staircase: the program's raw mode has no output processing.
      ASSERT_TRUE(pane.wait_screen("y"));
    } else {
      ASSERT_TRUE(pane.wait_ended(*program));
      EXPECT_TRUE(has(pane.stty(), "-icanon") && has(pane.stty(), "isig")) << "less's mode: " << pane.stty();
      pane.keys("G");
      EXPECT_TRUE(pane.wait_screen("100\n"));
    }
    ASSERT_TRUE(quit_pager(pane, "status=" + c.status + "."));
    const std::string settings = pane.shell_stty();
    EXPECT_TRUE(cooked(settings)) << settings;
  }
}

// The same at a stop, from dash, which leaves the terminal as the job left it: less stops first
// and puts back the user's mode, then the program stops and leaves that mode as it is.
TEST(JobControl, APagerAfterTheProgramLeavesTheTerminalAsTheUsersAtAStop) {
  if (!tools_available() || sh("dash -c : && less -V").first != 0)
    GTEST_SKIP() << "tmux, bash, dash or less is not installed";
  ShellPane pane("dash");
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_screen("qv$"));
  pane.line(behind_a_pager(pane, "yes"));
  const auto program = pid_in(pane, "qvpid");
  const auto pager = pid_in(pane, "lesspid");
  ASSERT_TRUE(program && pager);
  ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "the program's raw mode over less's"));
  ASSERT_EQ(::kill(*pager, SIGTSTP), 0);
  ASSERT_TRUE(pane.wait_stopped(*pager));
  ASSERT_EQ(::kill(*program, SIGTSTP), 0);
  ASSERT_TRUE(pane.wait_stopped(*program));
  const std::string settings = pane.shell_stty();
  EXPECT_TRUE(cooked(settings)) << settings;
}

// What the user changes at the shell while the program is stopped, from dash, which hands the
// job the terminal as it finds it: at the end each setting raw mode switches is as it was when
// the program started, so the terminal is never left raw (a `stty -echo` typed meanwhile cannot
// be told from raw mode still held), and every other one stays as the user left it.
TEST(JobControl, WhatTheUserChangedWhileStoppedIsKeptExceptRawModesOwnSettings) {
  if (!tools_available() || sh("dash -c :").first != 0) GTEST_SKIP() << "tmux, bash or dash is not installed";
  ShellPane pane("dash");
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_screen("qv$"));
  auto pid = pane.run("tool qvtest --cmd /bin/sh -- -c " + quote(kChild));
  ASSERT_TRUE(pid);
  ASSERT_TRUE(pane.wait_format("#{alternate_on}", "1"));
  ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode"));
  ASSERT_EQ(::kill(*pid, SIGTSTP), 0);
  ASSERT_TRUE(pane.wait_stopped(*pid));
  pane.line("stty -echo intr ^A; fg");
  ASSERT_TRUE(pane.poll([&] { return raw(pane.stty()); }, "raw mode after fg")) << pane.stty();
  pane.keys("-l q");
  ASSERT_TRUE(pane.wait_ended(*pid));
  const std::string settings = pane.shell_stty();
  EXPECT_TRUE(cooked(settings)) << settings;
  EXPECT_NE(settings.find("intr = ^A;"), std::string::npos) << settings;
}

// A quorvane running a quorvane: stopped and resumed, the outer one asks for a repaint with a
// SIGWINCH of the same size, and the inner one passes it on to its own child.
TEST(JobControl, ANestedProgramRepaintsAfterFg) {
  if (!tools_available()) GTEST_SKIP() << "tmux or bash is not installed";
  ShellPane pane;
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_screen("qv$"));
  const std::string counting =
      "n=0; trap 'n=$((n+1)); printf \"repaint-%s\\r\\n\" $n' WINCH; "
      "printf '\\033[?1049h'; stty raw -echo; printf 'ready\\r\\n'; "
      "while :; do k=$(dd bs=1 count=1 2>/dev/null); printf 'key=%s\\r\\n' \"$k\"; [ \"$k\" = q ] && exit 0; done";
  auto pid = pane.run("tool outer --cmd " + quote(QV_BINARY_DIR "/quorvane") + " -- tool inner --cmd /bin/sh -- -c " +
                      quote(counting));
  ASSERT_TRUE(pid);
  ASSERT_TRUE(pane.wait_screen("ready"));
  pane.keys("-l k");
  ASSERT_TRUE(pane.wait_screen("key=k"));
  EXPECT_EQ(pane.capture().find("repaint-"), std::string::npos);
  ASSERT_EQ(::kill(*pid, SIGTSTP), 0);
  ASSERT_TRUE(pane.wait_screen("Stopped"));
  pane.line("fg");
  ASSERT_TRUE(pane.wait_format("#{alternate_on}", "1"));
  // The shell runs its trap once the key it waits for came.
  pane.keys("-l j");
  ASSERT_TRUE(pane.wait_screen("key=j"));
  ASSERT_TRUE(pane.wait_screen("repaint-1"));
  pane.keys("-l q");
  ASSERT_TRUE(pane.wait_ended(*pid));
  pane.line("echo status=$?");
  EXPECT_TRUE(pane.wait_screen("status=0"));
}

}  // namespace job_control_test
}  // namespace qv::cli
