// The built program on a terminal of its own that goes away, or that it is started without some
// of its standard descriptors: each run ends as a Unix program ends there (a hangup is 129, a
// failed write a message and 1), never running on unseen or reporting output it lost as written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/secure_session.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "protocol/outer_frame.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/own_terminal.hpp"
#include "support/loopback_relay.hpp"
#include "support/scripted_app.hpp"
#include "support/sh_env.hpp"

namespace qv::cli {
namespace lost_terminal_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;

constexpr auto kStepLimit = 30s;
// A hang is for ever; an end takes a second or two (the child's hangup grace at most).
constexpr auto kEndLimit = 15s;

void kill_children() { testing::kill_child_processes(); }

// `quorvane tool t --project P [--relay R] <args>` run by /bin/sh with its standard input, output
// and error on a terminal of the test's. `controlling`: that terminal is its controlling terminal,
// as a shell's job has. Else the controlling terminal is another one, held open all along, as for a
// program started under setsid or from a terminal it then left: the kernel signals nothing when the
// test's terminal goes. `redirects` is shell text after the command; the shell then writes the
// program's status to the file "status", unless `exec_program` puts the program in its place.
// `own_session`: the program runs in a session of its own, with no controlling terminal at all, as
// `su -c` and `setsid` leave it; its pid is in the file "program".
class OnTerminal {
 public:
  OnTerminal(std::vector<std::string> args, bool controlling, const std::string& relay = "",
             const std::string& redirects = "", bool exec_program = false, bool own_session = false)
      : exec_program_(exec_program) {
    if (!terminal_.opened() || !holder_.opened()) return;
    initial_modes_ = terminal_.modes();
    const std::string paired = relay.empty() ? "" : R"( --relay "$QV_RELAY")";
    // A shell of its own tells the pid, then is the program: in the outer shell's process group,
    // so setsid makes the session without starting another process.
    const std::string session = own_session ? R"(sh -c 'echo $$ >"$QV_DIR/program"; exec setsid "$@"' sh )" : "";
    // The shell outlives a hangup of the terminal, or a Ctrl-C after the program gave it back, to
    // tell the program's status; the program gets the signals' own actions, as a trap is not
    // inherited.
    std::string script = R"(trap : HUP INT; p=$1; shift; )" + session + R"("$0" tool t --project "$p")" + paired +
                         R"( "$@")" + redirects;
    if (!controlling) script += R"( <"$QV_TTY" >"$QV_TTY" 2>"$QV_TTY")";
    if (exec_program) {
      // The program in the shell's place: the session leader the kernel signals.
      script = "exec " + script.substr(script.find("\"$0\""));
      script.insert(0, "p=$1; shift; ");
    } else {
      script += R"(; echo $? >"$QV_DIR/status")";
    }
    args.insert(args.begin(), {"-c", script, QV_BINARY_DIR "/quorvane", project_.path().string()});
    (void)terminal_.start(
        platform::SpawnRequest{
            "/bin/sh", args, std::nullopt,
            testing::sh_environment({"HOME=" + dir_.path().string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                     "LANG=C", "QV_RELAY=" + relay, "QV_TTY=" + terminal_.path(),
                                     "QV_DIR=" + dir_.path().string()})},
        controlling ? nullptr : &holder_);
  }

  bool started() const { return terminal_.started(); }
  const fs::path& project() const { return project_.path(); }
  const fs::path& dir() const { return dir_.path(); }
  // False once nothing holds the terminal any more (the program ended).
  bool type(std::string_view bytes) { return terminal_.type(bytes); }
  std::string text() { return terminal_.text(); }
  bool wait_text(const std::string& needle) { return terminal_.wait_text(needle, 0, kStepLimit); }
  // The status the program exited with, as its shell wrote it; none while it runs after `limit`.
  std::optional<std::string> status(std::chrono::milliseconds limit) {
    auto& shell = terminal_.process();
    if (exec_program_) {
      if (!shell.wait_exit_for(limit)) return std::nullopt;
      auto st = shell.wait();
      if (!st) return st.error().message();
      return st->signal ? "killed by " + *st->signal : std::to_string(st->code) + "\n";
    }
    const fs::path file = dir_ / "status";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(file) && shell.wait_exit_for(100ms)) return testing::read_file(file);
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // The pairing URL the program showed; none, and the test fails, after kStepLimit.
  std::optional<link::testing::PairingUriFields> pairing_uri() {
    const std::string label = "Pairing URL:\r\n  ";
    std::optional<link::testing::PairingUriFields> uri;
    testing::eventually(
        [&] {
          const std::string t = text();
          const auto at = t.find(label);
          if (at == std::string::npos) return false;
          const auto end = t.find("\r\n", at + label.size());
          if (end == std::string::npos) return false;
          uri = link::testing::parse_pairing_uri(t.substr(at + label.size(), end - at - label.size()));
          return true;
        },
        "the pairing URL on the program's terminal", kStepLimit, 50ms);
    return uri;
  }
  // As a terminal window or an ssh connection closing.
  void close_terminal() { terminal_.close(); }
  // The terminal's name, for another program to open it.
  const std::string& tty_path() const { return terminal_.path(); }
  // The terminal's modes now, and before the program started.
  termios modes() const { return terminal_.modes(); }
  const termios& initial_modes() const { return initial_modes_; }

 private:
  bool exec_program_;
  termios initial_modes_{};
  TempDir dir_, project_;
  // The held one goes last: the program is ended before its controlling terminal goes.
  testing::OwnTerminal holder_, terminal_;
};

// The app joins and takes the session up, so the child starts.
void join_app(link::testing::ScriptedApp& app, const link::testing::PairingUriFields& uri) {
  app.join(uri);
  auto secure = link::new_secure_session(uri.room, app.await_cli());
  for (proto::PlainMsg m : {proto::PlainMsg(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState}}),
                            proto::PlainMsg(proto::ResumeV2{})}) {
    auto f = link::encode_secure_frame(secure, proto::Direction::AppToCli, std::move(m));
    ASSERT_TRUE(f.ok()) << f.error().message();
    app.send(*f);
  }
}

// The terminal the keys come from closes under an idle child: the run ends at once with 129 (the
// child hung up), whether the kernel signalled the program (its controlling terminal) or only its
// reads say so (the end of input, EIO), in a local and in a paired run.
TEST(LostTerminal, TheTerminalTheKeysComeFromClosingEndsTheRunAsAHangup) {
  const std::vector<std::string> idle = {"--cmd", "sh", "--", "-c", "echo ready; exec sleep 1000"};
  for (const bool paired : {false, true}) {
    for (const bool controlling : {true, false}) {
      const std::string what = std::string(paired ? "paired" : "local") + ", " +
                               (controlling ? "the controlling terminal" : "no controlling terminal");
      SCOPED_TRACE(what);
      testing::Watchdog deadline(120s, "the program to end (" + what + ")", kill_children);
      std::optional<link::testing::LoopbackRelay> relay;
      if (paired) relay.emplace();
      OnTerminal run(idle, controlling, relay ? relay->url() : "", "", true);
      ASSERT_TRUE(run.started());
      link::testing::ScriptedApp app;
      if (paired) {
        auto uri = run.pairing_uri();
        ASSERT_TRUE(uri);
        join_app(app, *uri);
      }
      ASSERT_TRUE(run.wait_text("ready"));
      run.close_terminal();
      const auto status = run.status(kEndLimit);
      if (!status) {
        ADD_FAILURE() << "quorvane did not end within " << kEndLimit.count() << " s of its terminal closing";
        continue;
      }
      EXPECT_EQ(*status, "129\n");
    }
  }
}

// The waits before the run (the relay check, the wait for the app) end on their terminal as the
// run does: its closing ends the program as a hangup (129), a Ctrl-C typed there as the user's
// interrupt (1, the terminal as it was), on its controlling terminal and in a session of its own,
// where the kernel signals neither and only the terminal itself says so. Nothing is left running.
TEST(LostTerminal, ThePairingWaitEndsOnItsTerminalClosingOrACtrlCTypedThere) {
  const std::vector<std::string> idle = {"--cmd", "sh", "--", "-c", "echo ready; exec sleep 1000"};
  for (const bool relay_check : {true, false}) {
    for (const bool own_session : {false, true}) {
      for (const bool ctrl_c : {false, true}) {
        const std::string what = std::string(relay_check ? "the relay check" : "the wait for the app") + ", " +
                                 (own_session ? "a session of its own" : "its controlling terminal") + ", " +
                                 (ctrl_c ? "Ctrl-C typed" : "the terminal closed");
        SCOPED_TRACE(what);
        testing::Watchdog deadline(120s, "the pairing to end (" + what + ")", kill_children);
        // The relay check waits on a relay that never answers; the wait for the app on a relay
        // no app joins.
        std::optional<link::testing::SilentListener> silent;
        std::optional<link::testing::LoopbackRelay> relay;
        std::string url;
        if (relay_check) {
          silent.emplace();
          url = "ws://127.0.0.1:" + std::to_string(silent->port());
        } else {
          relay.emplace();
          url = relay->url();
        }
        OnTerminal run(idle, true, url, "", false, own_session);
        ASSERT_TRUE(run.started());
        if (relay_check) {
          ASSERT_TRUE(silent->wait_accepted(kStepLimit)) << "waited for the relay check to reach the relay";
        } else {
          ASSERT_TRUE(run.pairing_uri());
        }
        if (ctrl_c) {
          ASSERT_TRUE(run.type("\x03"));
        } else {
          run.close_terminal();
        }
        const auto status = run.status(kEndLimit);
        if (!status) {
          ADD_FAILURE() << "quorvane still waits " << kEndLimit.count() << " s after " << what;
          if (own_session) {
            std::string pid = testing::read_file(run.dir() / "program");
            pid.erase(pid.find_last_not_of('\n') + 1);
            (void)::kill(std::stoi(pid), SIGKILL);
          }
          continue;
        }
        EXPECT_EQ(*status, ctrl_c ? "1\n" : "129\n");
        if (!ctrl_c) continue;
        const std::string text = run.text();
        EXPECT_NE(text.find("cancelled by user"), std::string::npos) << text;
        // Ended in its wait, not after it ran out.
        if (relay_check) {
          EXPECT_EQ(text.find("Quorvane pairing"), std::string::npos) << text;
        }
        const termios now = run.modes(), was = run.initial_modes();
        EXPECT_EQ(now.c_lflag, was.c_lflag) << "the terminal's local modes were not put back";
        EXPECT_EQ(now.c_iflag, was.c_iflag) << "the terminal's input modes were not put back";
        EXPECT_EQ(now.c_oflag, was.c_oflag) << "the terminal's output modes were not put back";
      }
    }
  }
}

// In a session of its own, the pairing wait reads its terminal's keys only while the terminal
// keeps the mode it set: once another program sets one that makes Ctrl-C a signal (the user's
// shell in front of a `su -c ... &`, `stty sane`), what is typed is that program's and stays
// queued for it, also when the wait ends (the user's interrupt, sent as a signal there), and the
// wait still ends when the terminal closes.
TEST(LostTerminal, ThePairingWaitLeavesTheKeysToAProgramThatTookTheTerminalsMode) {
  const std::vector<std::string> idle = {"--cmd", "sh", "--", "-c", "echo ready; exec sleep 1000"};
  for (const bool interrupt : {false, true}) {
    const std::string what = interrupt ? "SIGINT sent" : "the terminal closed";
    SCOPED_TRACE(what);
    testing::Watchdog deadline(120s, "the pairing to leave the keys and end (" + what + ")", kill_children);
    link::testing::LoopbackRelay relay;
    OnTerminal run(idle, true, relay.url(), "", false, true);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.pairing_uri());
    std::string pid = testing::read_file(run.dir() / "program");
    pid.erase(pid.find_last_not_of('\n') + 1);
    // As the other program sees the terminal: it sets its mode and reads what is typed.
    platform::Fd other(::open(run.tty_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(other.valid()) << "open " << run.tty_path() << ": " << std::strerror(errno);
    termios line{};
    ASSERT_EQ(::tcgetattr(other.get(), &line), 0);
    line.c_lflag |= ISIG | ICANON;
    line.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(::tcsetattr(other.get(), TCSANOW, &line), 0);
    const std::string typed = "typed for the shell\n";
    ASSERT_TRUE(run.type(typed));
    const fs::path log = run.project() / ".quorvane/cli.log";
    const std::string left = "the terminal's keys are another program's now";
    // Said once it saw the keys and the mode; before, it read them and dropped them.
    EXPECT_TRUE(
        testing::eventually([&] { return fs::exists(log) && testing::read_file(log).find(left) != std::string::npos; },
                            "the program to say it leaves the keys to the terminal's new owner", kStepLimit, 20ms));
    int queued = -1;
    ASSERT_EQ(::ioctl(other.get(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, static_cast<int>(typed.size())) << "the keys typed for another program were taken by the wait";
    if (interrupt) {
      ASSERT_EQ(::kill(std::stoi(pid), SIGINT), 0);
    } else {
      run.close_terminal();
    }
    const auto status = run.status(kEndLimit);
    if (!status) {
      ADD_FAILURE() << "quorvane still waits " << kEndLimit.count() << " s after " << what;
      (void)::kill(std::stoi(pid), SIGKILL);
      continue;
    }
    EXPECT_EQ(*status, interrupt ? "1\n" : "129\n");
    if (!interrupt) continue;
    ASSERT_EQ(::ioctl(other.get(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, static_cast<int>(typed.size())) << "the keys typed for another program were dropped at the end";
  }
}

// Started with standard output closed, the program's first file must not take its number: the
// child's output then fails to be written, said on standard error with status 1, as `printf
// ABCDEFGH >&-` does. An output that is there, with or without standard error, still gets every
// byte and status 0.
TEST(LostTerminal, AStandardDescriptorClosedAtTheStartIsNeverTakenForAFileOfTheProgram) {
  struct Case {
    std::string redirects;
    std::string status;
    std::string out;        // what the file "out" holds
    std::string err_holds;  // what the file "err" holds (at least); empty: nothing
  };
  const Case cases[] = {
      {R"( >&- 2>"$QV_DIR/err")", "1\n", "", "failed to write the output\n\nCaused by:\n    Bad file descriptor"},
      {R"( >"$QV_DIR/out" 2>"$QV_DIR/err")", "0\n", "ABCDEFGH", ""},
      {R"( >"$QV_DIR/out" 2>&-)", "0\n", "ABCDEFGH", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    testing::Watchdog deadline(120s, "the program to end (" + c.redirects + ")", kill_children);
    OnTerminal run({"--cmd", "printf", "--", "ABCDEFGH"}, true, "", c.redirects);
    ASSERT_TRUE(run.started());
    const auto status = run.status(kStepLimit);
    ASSERT_TRUE(status) << "quorvane did not end; its terminal shows:\n" << run.text();
    EXPECT_EQ(*status, c.status);
    const fs::path out = run.dir() / "out";
    EXPECT_EQ(fs::exists(out) ? testing::read_file(out) : "", c.out);
    const fs::path err = run.dir() / "err";
    const std::string err_text = fs::exists(err) ? testing::read_file(err) : "";
    if (c.err_holds.empty()) {
      EXPECT_EQ(err_text, "");
    } else {
      EXPECT_NE(err_text.find(c.err_holds), std::string::npos) << err_text;
    }
  }
}

// The double Ctrl-C ends the child as its terminal closing does: hung up, it saves its work and
// ends as it chooses; one that ignores the hangup is killed once the grace is over, so the run
// still ends.
TEST(LostTerminal, TheDoubleCtrlCHangsTheChildUpBeforeItIsKilled) {
  struct Case {
    std::string on_hangup;  // the child's trap for SIGHUP
    std::string status;
    bool saved;
  };
  const Case cases[] = {
      {"echo saved >saved; exit 7", "7\n", true},
      {"", "137\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_hangup.empty() ? "ignores the hangup" : "saves on the hangup");
    testing::Watchdog deadline(120s, "the program to end after a double Ctrl-C", kill_children);
    const std::string child =
        "echo $$ >child; trap '' INT; trap '" + c.on_hangup + "' HUP; echo ready; while :; do sleep 0.1; done";
    OnTerminal run({"--cmd", "sh", "--", "-c", child}, true);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_text("ready"));
    std::string pid = testing::read_file(run.project() / "child");
    pid.erase(pid.find_last_not_of('\n') + 1);
    // Pressed only while the child is there and no zombie: once it has gone the program gives the
    // terminal back, where a Ctrl-C would be a SIGINT of the program's own.
    auto child_running = [&] {
      const fs::path stat = "/proc/" + pid + "/stat";
      const std::string text = fs::exists(stat) ? testing::read_file(stat) : std::string();
      const auto close = text.rfind(')');
      return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    };
    // Two presses in separate reads within 900 ms end it; a press every 300 ms makes sure of two.
    std::optional<std::string> status;
    const auto end = std::chrono::steady_clock::now() + kEndLimit;
    while (!status && std::chrono::steady_clock::now() < end) {
      if (child_running()) (void)run.type("\x03");
      status = run.status(300ms);
    }
    ASSERT_TRUE(status) << "the double Ctrl-C did not end the run within " << kEndLimit.count() << " s";
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(fs::exists(run.project() / "saved"), c.saved);
  }
}

}  // namespace lost_terminal_test
}  // namespace qv::cli
