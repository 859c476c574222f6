// The built program in a terminal of its own, as a user runs it: a pseudo terminal that is its
// controlling terminal, so a resize reaches it from the kernel as SIGWINCH, and its exit status
// as a script sees it. Paired runs go through the loopback relay with the scripted app.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/secure_session.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "protocol/outer_frame.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/loopback_relay.hpp"
#include "support/scripted_app.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;

constexpr auto kStepLimit = 30s;
constexpr auto kTestLimit = 120s;
constexpr std::string_view kPrompt = "qv-ready$ ";

// `quorvane` with `args` on a new pseudo terminal of `size`, with a home, a configuration and a
// project of its own, /bin/sh as the shell and a desktop opener that does nothing. Everything it
// writes to the terminal is collected by a reader thread.
class ProgramInTerminal {
 public:
  ProgramInTerminal(std::vector<std::string> args, platform::TermSize size) {
    const fs::path program = QV_BINARY_DIR "/quorvane";
    if (!fs::exists(program)) {
      ADD_FAILURE() << program << " is missing: build the quorvane target first";
      return;
    }
    qv::testing::write_file(home_ / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(home_ / "bin/xdg-open", fs::perms::owner_all);
    auto pty = platform::open_pty(size);
    if (!pty) {
      ADD_FAILURE() << pty.error().message();
      return;
    }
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
    args.insert(args.end(), {"--project", project_.path().string()});
    auto child = platform::spawn_on_tty(platform::SpawnRequest{program.string(), args, project_.path().string(), env},
                                        pty->slave.get());
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_ = *child;
    // Only the program holds the terminal now: its end is the end of the output.
    pty->slave.reset();
    master_ = std::move(pty->master);
    reader_ = std::thread([this] { read_output(); });
  }

  ~ProgramInTerminal() {
    if (child_.valid() && !child_.try_wait()) {
      (void)child_.kill();
      (void)child_.wait();
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return child_.valid(); }

  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master_.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The kernel sends the program SIGWINCH, as a terminal window does when it is resized.
  void resize(platform::TermSize size) { ASSERT_TRUE(master_.resize(size).ok()); }

  // Waits until the output holds `needle` (after `from`); false, naming what it waited for,
  // after `limit`.
  bool wait_output(const std::string& needle, std::size_t from = 0, std::chrono::milliseconds limit = kStepLimit) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return output_.find(needle, from) != std::string::npos; })) return true;
    ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for \"" << needle << "\" in:\n" << output_;
    return false;
  }
  // Asks the shell for its terminal's size until it answers `rows cols`: a resize reaches the
  // child a moment after the ioctl that makes it.
  bool wait_shell_size(const std::string& rows_cols) {
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    for (int attempt = 0; std::chrono::steady_clock::now() < end; ++attempt) {
      type("echo size=$(stty size)\r");
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, 1s, [&] { return output_.find("size=" + rows_cols) != std::string::npos; })) return true;
    }
    ADD_FAILURE() << "timed out waiting for the shell's size " << rows_cols << " in:\n" << text();
    return false;
  }

  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds limit = kStepLimit) {
    if (!child_.wait_exit_for(limit)) {
      ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for the program to end:\n" << text();
      return std::nullopt;
    }
    auto status = child_.wait();
    if (!status) return std::nullopt;
    return *status;
  }

  std::string text() {
    std::lock_guard lock(mu_);
    return output_;
  }

  const fs::path& project() const { return project_.path(); }

 private:
  void read_output() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(master_.fd(), buf, sizeof buf);
      if (n <= 0) return;  // EIO: the program and all it started have let go of the terminal
      {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
      cv_.notify_all();
    }
  }

  TempDir home_;
  TempDir project_;
  platform::ChildProcess child_;
  platform::PtyMaster master_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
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
      ShellLaunch launch(paired);
      ProgramInTerminal program(launch.args, {80, 24});
      ASSERT_TRUE(program.started());
      PairedApp app;
      if (paired) {
        ASSERT_TRUE(app.join(program));
      }
      ASSERT_TRUE(program.wait_output(std::string(kPrompt)));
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

}  // namespace
}  // namespace qv::cli
