// The real program in tmux: keys go in with send-keys, the screen comes back through polling
// capture-pane. Skipped where tmux is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config_store.hpp"
#include "app/recent_store.hpp"
#include "support/fs.hpp"
#include "support/lock_holder.hpp"
#include "support/shell_command.hpp"
#include "update/settings.hpp"

namespace qv::launcher {
namespace tmux_test {

namespace fs = std::filesystem;
using qv::testing::TempDir;

constexpr std::chrono::seconds kLimit{30};

using qv::testing::quote;
using qv::testing::sh;

bool tmux_available() { return sh("tmux -V").first == 0; }

// One tmux server of its own, one 100x30 pane running the program through a small script that
// keeps `stty -g` from before and after it and its exit status, then stays open.
class Pane {
 public:
  explicit Pane(const std::string& config_json = "") {
    // No network: the background update check asks a `curl` of the test's own.
    fake_curl("echo 'curl: (6) Could not resolve host' >&2; exit 6");
    fs::create_directories(config_ / "quorvane");
    if (!config_json.empty()) qv::testing::write_file(config_ / "quorvane/config.json", config_json);
    socket_ = (dir_ / "tmux.sock").string();
  }
  ~Pane() { (void)sh("tmux -S " + quote(socket_) + " kill-server"); }

  void fake_curl(const std::string& body) {
    const fs::path curl = dir_ / "bin/curl";
    qv::testing::write_file(curl, "#!/bin/sh\n" + body + "\n");
    fs::permissions(curl, fs::perms::owner_all);
  }

  void start(const std::string& extra_env = "") {
    const fs::path script = dir_ / "run.sh";
    qv::testing::write_file(script,
                            "#!/bin/sh\n"
                            "export XDG_CONFIG_HOME=" +
                                quote(config_.string()) + " HOME=" + quote(dir_.path().string()) +
                                " LANG=C.UTF-8 SHELL=/bin/sh PATH=" + quote((dir_ / "bin").string()) + ":\"$PATH\" " +
                                extra_env +
                                "\n"
                                "stty -g > " +
                                quote((dir_ / "before").string()) + "\n" + quote(QV_BINARY_DIR "/quorvane") + " 2> " +
                                quote((dir_ / "stderr").string()) +
                                "\n"
                                "echo $? > " +
                                quote((dir_ / "status.tmp").string()) +
                                "\n"
                                "stty -g > " +
                                quote((dir_ / "after").string()) +
                                "\n"
                                "mv " +
                                quote((dir_ / "status.tmp").string()) + " " + quote((dir_ / "status").string()) +
                                "\n"
                                "exec sleep 600\n");
    fs::permissions(script, fs::perms::owner_all);
    auto r = sh("tmux -S " + quote(socket_) + " new-session -d -s qv -x 100 -y 30 -c " +
                quote(project_.path().string()) + " " + quote(script.string()));
    ASSERT_EQ(r.first, 0) << r.second;
  }

  void keys(const std::string& args) { (void)sh("tmux -S " + quote(socket_) + " send-keys -t qv " + args); }
  void text(const std::string& literal) { keys("-l " + quote(literal)); }
  void paste(const std::string& bytes) {
    qv::testing::write_file(dir_ / "paste", bytes);
    (void)sh("tmux -S " + quote(socket_) + " load-buffer -b qv " + quote((dir_ / "paste").string()));
    (void)sh("tmux -S " + quote(socket_) + " paste-buffer -p -r -b qv -t qv");
  }
  std::string capture() { return sh("tmux -S " + quote(socket_) + " capture-pane -p -t qv").second; }
  std::string pane_format(const std::string& format) {
    return sh("tmux -S " + quote(socket_) + " display-message -p -t qv " + quote(format)).second;
  }

  // Polls until `done`; false after the limit.
  template <class Pred>
  bool poll(Pred done, std::chrono::seconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  bool wait_screen(const std::string& needle) {
    return poll([&] { return capture().find(needle) != std::string::npos; });
  }
  // The program's exit status once it ended.
  std::optional<int> wait_exit() {
    if (!poll([&] { return fs::exists(dir_ / "status"); })) return std::nullopt;
    return std::stoi(qv::testing::read_file(dir_ / "status"));
  }
  void expect_terminal_given_back() {
    EXPECT_EQ(qv::testing::read_file(dir_ / "before"), qv::testing::read_file(dir_ / "after"));
    EXPECT_EQ(pane_format("#{alternate_on} #{cursor_flag}"), "0 1\n");
  }
  std::string stderr_text() { return qv::testing::read_file(dir_ / "stderr"); }

  TempDir dir_;
  TempDir project_;
  fs::path config_ = dir_ / "config";
  std::string socket_;
};

TEST(LauncherInTmux, AltQEscAndCtrlCQuitAndGiveTheTerminalBack) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  for (const char* key : {"M-q", "Escape", "C-c"}) {
    Pane pane;
    pane.start();
    ASSERT_TRUE(pane.wait_screen("Quorvane — choose a tool to launch")) << pane.capture();
    EXPECT_TRUE(pane.wait_screen("Update command: quorvane update, current version: 0.1.6")) << pane.capture();
    pane.keys("Q");  // upper case: nothing
    pane.keys(key);
    auto status = pane.wait_exit();
    ASSERT_TRUE(status) << key << ": the program did not end\n" << pane.capture();
    EXPECT_EQ(*status, 0) << key << "\n" << pane.stderr_text();
    pane.expect_terminal_given_back();
  }
}

// The launcher's defaults taken with Enter (the shell, the project, no relay) up to the shell
// running in the pane, out of the launcher's alternate screen.
::testing::AssertionResult start_local_shell(Pane& pane) {
  pane.start();
  for (const char* screen : {"choose a tool to launch", "choose a project", "relay address"}) {
    if (!pane.wait_screen(screen))
      return ::testing::AssertionFailure() << "waited for " << screen << "\n" << pane.capture();
    pane.keys("Enter");
  }
  if (!pane.poll([&] { return pane.pane_format("#{alternate_on}") == "0\n"; }))
    return ::testing::AssertionFailure() << "waited for the launcher to leave the alternate screen\n" << pane.capture();
  return ::testing::AssertionSuccess();
}

// The program's process: the only child of the pane's script.
std::optional<pid_t> program_pid(Pane& pane) {
  const std::string script_pid = pane.pane_format("#{pane_pid}");
  std::optional<pid_t> pid;
  pane.poll([&] {
    const std::string children = qv::testing::read_file("/proc/" + std::to_string(std::stoi(script_pid)) + "/task/" +
                                                        std::to_string(std::stoi(script_pid)) + "/children");
    if (children.empty()) return false;
    pid = static_cast<pid_t>(std::stoi(children));
    return true;
  });
  return pid;
}

TEST(LauncherInTmux, FatalSignalsStillGiveTheTerminalBack) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    Pane pane;
    pane.start();
    ASSERT_TRUE(pane.wait_screen("choose a tool to launch")) << pane.capture();
    auto pid = program_pid(pane);
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, sig), 0);
    auto status = pane.wait_exit();
    ASSERT_TRUE(status) << sig;
    EXPECT_EQ(*status, 128 + sig);
    pane.expect_terminal_given_back();
  }
}

// SIGTERM while the launcher runs a session ends the session in order and the launcher with it:
// the terminal comes back as it was, also from what the child switched on in it.
TEST(LauncherInTmux, ATerminationSignalDuringARunEndsItInOrderAndTheLauncherToo) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  Pane pane;
  ASSERT_TRUE(start_local_shell(pane));
  pane.text(R"(printf '\033[1;10r\033[?1049h\033[?1000h\033[?1h\033=\033[?25l')");
  pane.keys("Enter");
  ASSERT_TRUE(pane.poll([&] { return pane.pane_format("#{alternate_on} #{mouse_any_flag}") == "1 1\n"; }))
      << pane.capture();
  auto pid = program_pid(pane);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  auto status = pane.wait_exit();
  ASSERT_TRUE(status) << "the program did not end\n" << pane.capture();
  EXPECT_EQ(*status, 128 + SIGTERM) << pane.stderr_text();
  pane.expect_terminal_given_back();
  EXPECT_EQ(pane.pane_format("#{mouse_any_flag} #{keypad_flag} #{keypad_cursor_flag} #{scroll_region_upper} "
                             "#{scroll_region_lower}"),
            "0 0 0 0 29\n");
}

TEST(LauncherInTmux, FavouritesDeletesAndAPasteWithALineBreak) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  Pane pane;
  ASSERT_TRUE(app::save_recent_store({{"old-1", "shell", "sh", {}, "/srv/old", "ws://old", 10, 1}},
                                     pane.config_ / "quorvane/recent.json"));
  pane.start();
  ASSERT_TRUE(pane.wait_screen("choose a tool to launch")) << pane.capture();
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_screen("/srv/old")) << pane.capture();

  // "f" on the current directory: config.json gains it, owner-only.
  pane.keys("f");
  const fs::path config_file = pane.config_ / "quorvane/config.json";
  ASSERT_TRUE(pane.poll([&] { return fs::exists(config_file); })) << pane.capture();
  ASSERT_TRUE(pane.wait_screen("★ Current directory")) << pane.capture();
  auto config = app::load_config(config_file);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->favorites, std::vector<fs::path>{pane.project_.path()});
  EXPECT_EQ(qv::testing::file_mode(config_file), 0600u);

  // "d" on the recent project forgets its records.
  pane.keys("j");
  pane.keys("d");
  ASSERT_TRUE(pane.poll([&] { return pane.capture().find("/srv/old") == std::string::npos; })) << pane.capture();
  auto recent = app::load_recent_store(pane.config_ / "quorvane/recent.json");
  ASSERT_TRUE(recent);
  EXPECT_TRUE(recent->empty());

  // A paste ending in CR LF fills the relay input without them (and does not press Enter).
  pane.keys("k");
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_screen("relay address")) << pane.capture();
  pane.paste("wss://paste.example/x\r\n");
  ASSERT_TRUE(pane.wait_screen("│wss://paste.example/x█")) << pane.capture();
  EXPECT_NE(pane.capture().find("relay address"), std::string::npos);
  pane.keys("C-c");
  ASSERT_EQ(pane.wait_exit(), 0);
  pane.expect_terminal_given_back();
}

// A favourite or a forget made while another process holds the store's lock is not lost when the
// user quits or launches at once: the launcher waits for the save, saying so, then goes on.
TEST(LauncherInTmux, QuittingOrLaunchingWaitsForAChangeStillWaitingForItsLock) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    std::string what;
    std::string store;  // whose lock is held
    // On the project list, after the change's key: each key, and what to wait for after it (an
    // Escape followed at once by a key would be read as that key with Alt).
    std::vector<std::pair<std::string, std::string>> keys;
    bool launches;  // a local shell starts after the save
  };
  const Case cases[] = {
      {"f then quit", "config.json", {{"Escape", "choose a tool to launch"}, {"q", ""}}, false},
      {"d then quit", "recent.json", {{"C-c", ""}}, false},
      {"f then a launch", "config.json", {{"Enter", ""}, {"C-u", ""}, {"Enter", ""}}, true},  // relay cleared
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pane pane;
    const fs::path recent_file = pane.config_ / "quorvane/recent.json";
    ASSERT_TRUE(app::save_recent_store({{"old-1", "shell", "sh", {}, "/srv/old", "ws://old", 10, 1}}, recent_file));
    std::optional<qv::testing::LockHolder> holder;
    holder.emplace(pane.config_ / ("quorvane/" + c.store + ".lock"));
    pane.start();
    ASSERT_TRUE(pane.wait_screen("choose a tool to launch")) << pane.capture();
    pane.keys("Enter");
    ASSERT_TRUE(pane.wait_screen("/srv/old")) << pane.capture();
    const bool forget = c.store == "recent.json";
    if (forget) pane.keys("j");
    pane.keys(forget ? "d" : "f");
    ASSERT_TRUE(pane.wait_screen("waiting for another quorvane process to release " + c.store)) << pane.capture();
    for (const auto& [key, then] : c.keys) {
      pane.keys(key);
      if (!then.empty()) {
        ASSERT_TRUE(pane.wait_screen(then)) << pane.capture();
      }
    }
    // Neither gone nor started while the lock is held: the waiting line stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(pane.dir_ / "status")) << "the launcher left without the change";
    EXPECT_NE(pane.capture().find("waiting for another quorvane process to release " + c.store), std::string::npos)
        << pane.capture();
    holder->release();
    if (c.launches) {
      ASSERT_TRUE(pane.poll([&] { return pane.pane_format("#{alternate_on}") == "0\n"; }))
          << "waited for the shell to start\n"
          << pane.capture();
      pane.text("exit");
      pane.keys("Enter");
      ASSERT_TRUE(pane.wait_screen("choose a tool to launch")) << pane.capture();
      pane.keys("q");
    }
    ASSERT_EQ(pane.wait_exit(), 0) << pane.capture() << pane.stderr_text();
    EXPECT_EQ(pane.stderr_text(), "");
    if (forget) {
      auto recent = app::load_recent_store(recent_file);
      ASSERT_TRUE(recent);
      EXPECT_TRUE(recent->empty());
    } else {
      auto config = app::load_config(pane.config_ / "quorvane/config.json");
      ASSERT_TRUE(config);
      EXPECT_EQ(config->favorites, std::vector<fs::path>{pane.project_.path()});
    }
    pane.expect_terminal_given_back();
  }
}

TEST(LauncherInTmux, AnEmptyRelayRunsAShellInTheProjectThenTheToolsReturn) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  Pane pane;
  ASSERT_TRUE(start_local_shell(pane));
  const fs::path out = pane.dir_ / "pwd.txt";
  pane.text("pwd > " + out.string() + "; exit");
  pane.keys("Enter");
  ASSERT_TRUE(pane.poll([&] { return fs::exists(out) && !qv::testing::read_file(out).empty(); })) << pane.capture();
  EXPECT_EQ(qv::testing::read_file(out), pane.project_.path().string() + "\n");
  ASSERT_TRUE(pane.wait_screen("choose a tool to launch")) << pane.capture();
  pane.keys("q");
  ASSERT_EQ(pane.wait_exit(), 0);
  pane.expect_terminal_given_back();
}

// A custom tool whose name is no session kind is listed, said to be unusable from the start, and
// choosing it is refused like a tool that is not installed: the launcher stays.
TEST(LauncherInTmux, ABadCustomToolNameIsToldAndTheLauncherStays) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  Pane pane(R"({"tools": [{"name": "bad tool name!", "cmd": "x"}], "default_tool": "bad tool name!"})");
  pane.start();
  ASSERT_TRUE(pane.wait_screen("> bad tool name!  (custom)")) << pane.capture();
  ASSERT_TRUE(
      pane.wait_screen("custom tool `bad tool name!` cannot start: session kind contains unsupported characters"))
      << pane.capture();
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_screen("choose a project")) << pane.capture();
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_screen("relay address")) << pane.capture();
  pane.keys("Enter");
  const std::string shown =
      "\ninvalid session kind `bad tool name!`: session kind contains unsupported characters\n\n"
      "Press Esc to go back and edit the relay URL, or Ctrl-C to return to tools.\n";
  ASSERT_TRUE(pane.poll([&] { return pane.stderr_text() == shown; })) << "waited for the failure screen\n"
                                                                      << pane.capture() << "\nstderr:\n"
                                                                      << pane.stderr_text();
  EXPECT_FALSE(fs::exists(pane.dir_ / "status")) << "the launcher ended";
  pane.keys("C-c");
  ASSERT_TRUE(pane.wait_screen("choose a tool to launch")) << "waited for the tool list\n" << pane.capture();
  pane.keys("q");
  ASSERT_EQ(pane.wait_exit(), 0) << pane.stderr_text();
  pane.expect_terminal_given_back();
}

// A tool that is not installed: its error is shown and the launcher stays, for a local run and
// for a pairing alike (before any relay is asked, so an unreachable one changes nothing).
TEST(LauncherInTmux, AToolThatIsNotInstalledIsShownAndTheLauncherStays) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  Pane pane(R"({"tools": [{"name": "ghost", "cmd": "qv-ghost-tool"}], "default_tool": "ghost"})");
  pane.start();
  ASSERT_TRUE(pane.wait_screen("> ghost  (custom)")) << pane.capture();
  for (const std::string relay : {"", "ws://127.0.0.1:1"}) {
    SCOPED_TRACE(relay.empty() ? "local run" : "pairing");
    pane.keys("Enter");
    ASSERT_TRUE(pane.wait_screen("choose a project")) << pane.capture();
    pane.keys("Enter");
    ASSERT_TRUE(pane.wait_screen("relay address")) << pane.capture();
    pane.keys("C-u");
    if (!relay.empty()) pane.text(relay);
    pane.keys("Enter");
    // The failure screen goes to standard error, which the pane's script keeps in a file.
    const std::string hint = "Press Esc to go back and edit the relay URL, or Ctrl-C to return to tools.\n";
    const size_t shown = relay.empty() ? 1 : 2;
    ASSERT_TRUE(pane.poll([&] {
      const std::string err = pane.stderr_text();
      size_t n = 0;
      for (size_t at = err.find(hint); at != std::string::npos; at = err.find(hint, at + 1)) ++n;
      return n == shown;
    })) << "waited for failure screen "
        << shown << "\n"
        << pane.capture() << "\nstderr:\n"
        << pane.stderr_text();
    EXPECT_NE(pane.stderr_text().find("failed to spawn qv-ghost-tool: qv-ghost-tool: No such file or directory\n"),
              std::string::npos)
        << pane.stderr_text();
    EXPECT_EQ(pane.stderr_text().find("initial relay connection failed"), std::string::npos) << pane.stderr_text();
    EXPECT_FALSE(fs::exists(pane.dir_ / "status")) << "the launcher ended:\n" << pane.stderr_text();
    pane.keys("C-c");
    ASSERT_TRUE(pane.wait_screen("choose a tool to launch")) << "waited for the tool list\n" << pane.capture();
  }
  EXPECT_FALSE(fs::exists(pane.project_ / ".quorvane"));
  pane.keys("q");
  ASSERT_EQ(pane.wait_exit(), 0) << pane.stderr_text();
  pane.expect_terminal_given_back();
}

TEST(LauncherInTmux, TheBannerShowsANewVersionAndAHangingCheckDelaysNothing) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  {
    Pane pane;
    pane.fake_curl(
        "printf '%s' '{\"schema\":1,\"app\":\"quorvane\",\"platform\":\"cli\",\"latest_version\":\"9.9.9\","
        "\"downloads\":[{\"target\":\"" +
        update::built_settings().target + "\",\"url\":\"https://example.test/q\",\"sha256\":\"00\"}]}'");
    pane.start();
    ASSERT_TRUE(pane.wait_screen("current version: 0.1.6  new version: 9.9.9")) << pane.capture();
    pane.keys("q");
    ASSERT_EQ(pane.wait_exit(), 0);
  }
  {
    // A curl that ignores its time limit and outlives every wait of this test: the first frame
    // and the exit come while it still hangs.
    Pane pane;
    const fs::path pid_file = pane.dir_ / "curl.pid";
    pane.fake_curl("echo $$ > " + quote(pid_file.string()) + "; exec sleep 600");
    pane.start();
    ASSERT_TRUE(pane.poll([&] { return fs::exists(pid_file) && qv::testing::read_file(pid_file).ends_with("\n"); }))
        << "waited for the update check to start curl\n"
        << pane.capture();
    const pid_t curl = std::stoi(qv::testing::read_file(pid_file));
    struct KillCurl {
      pid_t pid;
      ~KillCurl() {
        // Only while it is still that sleep: once reaped, its pid may be another process's.
        const std::string cmdline = qv::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline == std::string("sleep") + '\0' + "600" + '\0') ::kill(pid, SIGKILL);
      }
    } kill_curl{curl};
    ASSERT_TRUE(pane.wait_screen("choose a tool to launch")) << "the first frame waited for the update check\n"
                                                             << pane.capture();
    EXPECT_EQ(pane.capture().find("new version"), std::string::npos);
    pane.keys("q");
    ASSERT_EQ(pane.wait_exit(), 0) << "q waited for curl\n" << pane.capture();
    pane.expect_terminal_given_back();
  }
}

TEST(LauncherProgram, WithoutATerminalTheLauncherFailsAndDrawsNothing) {
  TempDir dir;
  auto r = sh("XDG_CONFIG_HOME=" + quote(dir.path().string()) + " " + quote(QV_BINARY_DIR "/quorvane") +
              " tui < /dev/null > " + quote((dir / "out").string()) + " 2> " + quote((dir / "err").string()));
  EXPECT_EQ(r.first, 1);
  // Refused before the launcher touches the console.
  EXPECT_EQ(qv::testing::read_file(dir / "err"), "Error: standard input is not a terminal\n");
  EXPECT_EQ(qv::testing::read_file(dir / "out"), "");
}

}  // namespace tmux_test
}  // namespace qv::launcher
