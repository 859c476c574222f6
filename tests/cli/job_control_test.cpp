// The built program under an interactive bash's job control, in tmux: stopped and resumed with
// real signals as `kill` and `fg` send them, its terminal looked at through tmux and stty.
// Skipped where tmux or bash is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/fs.hpp"
#include "support/shell_command.hpp"

namespace qv::cli {
namespace {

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

// One tmux server of its own, one 100x30 pane running an interactive bash.
class ShellPane {
 public:
  ShellPane() {
    socket_ = (dir_ / "tmux.sock").string();
    const fs::path rc = dir_ / "bashrc";
    qv::testing::write_file(rc, "PS1='qv$ '\nexport HOME=" + quote(dir_.path().string()) + " XDG_CONFIG_HOME=" +
                                    quote((dir_ / "config").string()) + " LANG=C.UTF-8 SHELL=/bin/sh\n");
    fs::create_directories(dir_ / "config/quorvane");
    auto r = sh("tmux -S " + quote(socket_) + " new-session -d -s qv -x 100 -y 30 -c " + quote(dir_.path().string()) +
                " " + quote("bash --noprofile --rcfile " + rc.string() + " -i"));
    started_ = r.first == 0;
    if (!started_) ADD_FAILURE() << r.second;
  }
  ~ShellPane() { (void)sh("tmux -S " + quote(socket_) + " kill-server"); }

  bool started() const { return started_; }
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

  // Runs `args` of the program from the shell, in front; its process id once it started.
  std::optional<pid_t> run(const std::string& args) {
    const fs::path pid = dir_ / "pid";
    fs::remove(pid);
    line("sh -c 'echo $$ > " + pid.string() + "; exec \"$0\" \"$@\"' " + quote(QV_BINARY_DIR "/quorvane") + " " + args);
    if (!poll([&] { return !qv::testing::read_file(pid).empty(); }, "the program to start")) return std::nullopt;
    return static_cast<pid_t>(std::stoi(qv::testing::read_file(pid)));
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

}  // namespace
}  // namespace qv::cli
