#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app/config_store.hpp"
#include "app/recent_store.hpp"
#include "launcher/session_loop.hpp"
#include "link/qr.hpp"
#include "platform/fd.hpp"
#include "protocol/outer_frame.hpp"
#include "pty_console.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/lock_holder.hpp"
#include "support/loopback_relay.hpp"
#include "support/relay_test_util.hpp"
#include "support/scripted_app.hpp"

namespace qv::launcher {
namespace session_loop_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using link::PairedLink;
using link::RelaySessionRunner;
using link::testing::LoopbackRelay;
using link::testing::ScriptedApp;
using link::testing::WatchedStream;
using qv::testing::TempDir;
using testing::PtyConsole;

constexpr std::chrono::seconds kLimit{20};

std::string paste(const std::string& text) { return "\x1b[200~" + text + "\x1b[201~"; }

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What the stand-in relay session saw.
struct Sessions {
  std::mutex mu;
  std::vector<LaunchTarget> targets;
  std::optional<std::string> fail;  // the sessions end with this error
};

// The launcher loop on a thread of its own, on a real pseudo terminal, with its own config
// directory and project.
class LoopRun {
 public:
  explicit LoopRun(const std::string& config_json = "") {
    link::testing::relay_test_log();
    // The built-in agents, installed: a target is checked before it runs.
    for (const char* tool : {"claude", "codex", "opencode", "gemini"}) {
      qv::testing::write_file(bin_ / tool, "#!/bin/sh\n");
      fs::permissions(bin_ / tool, fs::perms::owner_all);
    }
    if (!config_json.empty()) qv::testing::write_file(config_.path() / "quorvane/config.json", config_json);
  }
  ~LoopRun() {
    if (thread_.joinable()) {
      // Something failed half-way: a hang-up ends every read of the loop.
      console_.hang_up();
      thread_.join();
    }
  }

  void start(std::function<Result<void>(const LaunchTarget&)> run_local = {}) {
    before_ = console_.attributes();
    LauncherLoopIo io;
    io.console = {console_.slave(), console_.slave()};
    io.err = &err_.stream();
    io.env = &env_;
    io.pairing.init_log = [](const fs::path&) { return std::optional<fs::path>(link::testing::relay_test_log()); };
    io.pairing.image_opener = "true";
    io.pairing.sleeper = link::testing::RecordingSleeper().sleeper();
    io.pairing.err_terminal = err_terminal_;
    io.run_session = [sessions = sessions_](PairedLink paired) -> asio::awaitable<Result<platform::ExitStatus>> {
      std::lock_guard lock(sessions->mu);
      sessions->targets.push_back(paired.target);
      if (sessions->fail) co_return Result<platform::ExitStatus>(fail(*sessions->fail));
      co_return Result<platform::ExitStatus>(platform::ExitStatus{});
    };
    io.run_local =
        run_local ? run_local : [](const LaunchTarget&) { return Result<void>(fail("unexpected local run")); };
    io.start_update_check = start_update_check_;
    io.update_command = update_command_;
    io.store_lock_wait = store_lock_wait_;
    std::packaged_task<Result<void>()> task([io] { return tui_pair_and_run(io); });
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }

  Result<void> finish() {
    if (result_.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the launcher loop did not end; screen:\n" << console_.screen() << "stderr:\n" << err_.text();
      console_.hang_up();
    }
    thread_.join();
    return result_.get();
  }

  // From the tool list: the selected tool, the project typed as a custom path, and `relay`.
  void choose(const std::string& relay, const std::string& tool_keys = "") {
    ASSERT_TRUE(console_.wait_screen("choose a tool to launch")) << console_.screen();
    console_.type(tool_keys + "\r\x1b[B\r");
    ASSERT_TRUE(console_.wait_screen("project path")) << console_.screen();
    console_.type(paste(project_.path().string()) + "\r");
    ASSERT_TRUE(console_.wait_screen("relay address")) << console_.screen();
    console_.type("\x15" + paste(relay + "\r\n") + "\r");
  }

  // Starts the loop and pairs through `relay` up to the waiting screen.
  void start_waiting(const std::string& relay) {
    start();
    choose(relay);
    ASSERT_TRUE(wait_waiting(1)) << err_.text();
  }

  // The scripted app scans the printed pairing URI and joins.
  void join_app(ScriptedApp& app) {
    auto uri = err_.wait_line_after("Pairing URL:\n  ");
    ASSERT_TRUE(uri) << err_.text();
    auto fields = link::testing::parse_pairing_uri(*uri);
    ASSERT_TRUE(fields) << *uri;
    app.join(*fields);
    (void)app.await_cli();
  }

  // Waits for the failure screen's hint up to its line end: the hint and its line break are
  // separate writes, and the screen is whole only after the second.
  bool wait_failure_screen() {
    return err_.wait_line_after("Press Esc to go back and edit the relay URL, or Ctrl-C to return to tools.", kLimit)
        .has_value();
  }

  // Waits for the n-th waiting screen.
  bool wait_waiting(size_t n) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(err_.text(), "Waiting:\n  Scan the QR in the Quorvane app to join.") >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void expect_console_given_back() {
    EXPECT_TRUE(testing::same_termios(console_.attributes(), before_));
    // The last bytes may still be on their way through the terminal.
    (void)console_.wait_raw(std::string(kLeaveFullScreen), console_.raw().rfind("\x1b[?1049h"));
    EXPECT_FALSE(console_.alternate_screen());
    EXPECT_FALSE(console_.cursor_hidden());
    EXPECT_FALSE(console_.bracketed_paste());
  }

  TempDir config_;
  TempDir project_;
  TempDir bin_;
  Env env_ = Env::fixed({{"XDG_CONFIG_HOME", config_.path().string()},
                         {"LANG", "C.UTF-8"},
                         {"SHELL", "/bin/sh"},
                         {"PATH", bin_.path().string()}});
  PtyConsole console_;
  WatchedStream err_;
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  // The terminal the pairing screen shows on; none (no terminal) when empty.
  std::function<std::optional<app::OutputTerminal>()> err_terminal_;
  UpdateCheckStarter start_update_check_;
  bool update_command_ = true;
  std::chrono::milliseconds store_lock_wait_ = kStoreLockWait;
  termios before_{};
  std::future<Result<void>> result_;
  std::thread thread_;
};

TEST(LauncherLoop, EscOnTheWaitingScreenReopensTheRelayInputAndCtrlCTheTools) {
  LoopbackRelay relay;
  LoopRun run;
  run.start_waiting(relay.url());
  EXPECT_NE(run.err_.text().find("\n\nWaiting:\n  Scan the QR in the Quorvane app to join.\n\nControls:\n  Esc    edit "
                                 "relay URL\n  Ctrl-C return to tools\n\n"),
            std::string::npos)
      << run.err_.text();

  // Esc: the relay input again, with the same text (the project too: a second Enter pairs again).
  size_t mark = run.console_.raw().size();
  run.console_.type("\x1b");
  ASSERT_TRUE(run.console_.wait_screen(relay.url() + "█")) << run.console_.screen();
  EXPECT_NE(run.console_.raw().find("\x1b[?1004l", mark), std::string::npos);
  EXPECT_NE(run.console_.screen().find("Launch Shell — relay address"), std::string::npos);

  // Ctrl-C, the key: the tool list.
  run.console_.type("\r");
  ASSERT_TRUE(run.wait_waiting(2)) << run.err_.text();
  mark = run.console_.raw().size();
  run.console_.type("\x03");
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  EXPECT_NE(run.console_.raw().find("\x1b[?1004l", mark), std::string::npos);

  // Ctrl-C, the signal: the tool list too. Both pairings used the project given.
  run.choose(relay.url(), "\x1b[B");  // Codex this time
  ASSERT_TRUE(run.wait_waiting(3)) << run.err_.text();
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  EXPECT_TRUE(fs::exists(run.project_.path() / ".quorvane/session_shell.json"));
  EXPECT_TRUE(fs::exists(run.project_.path() / ".quorvane/session_codex.json"));
  EXPECT_EQ(relay.cli_joins().size(), 3u);

  run.console_.type("q");
  auto result = run.finish();
  EXPECT_TRUE(result) << result.error().message();
  run.expect_console_given_back();
  EXPECT_TRUE(run.sessions_->targets.empty());
}

TEST(LauncherLoop, KeysAreNotLostWhileRelayFramesKeepArriving) {
  LoopbackRelay relay;
  LoopRun run;
  run.start_waiting(relay.url());
  ASSERT_TRUE(relay.wait_cli_joins(1));
  // Frames the wait drops, back to back, while the key is pressed: each one ends a pass of the
  // wait, and a key read abandoned with it would lose the key.
  std::atomic<bool> stop{false};
  std::thread spam([&] {
    const auto ping = *proto::encode_outer_frame(proto::PingFrame{});
    while (!stop) {
      relay.send_to_cli(ping);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  run.console_.type("\x03");
  const bool back = run.console_.wait_screen("choose a tool to launch");
  stop = true;
  spam.join();
  EXPECT_TRUE(back) << run.console_.screen();
  run.console_.type("q");
  EXPECT_TRUE(run.finish());
}

TEST(LauncherLoop, APasteThatNeverEndsGivesTheKeysBackWhenQuietOrOnCtrlC) {
  LoopRun run;
  run.start();
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  run.console_.type("\r\x1b[B\r");
  ASSERT_TRUE(run.console_.wait_screen("project path")) << run.console_.screen();
  run.console_.type("\r");
  ASSERT_TRUE(run.console_.wait_screen("relay address")) << run.console_.screen();
  // The end marker is lost: once the input is quiet the paste counts, and typing goes on.
  run.console_.type("\x1b[200~abc");
  ASSERT_TRUE(run.console_.wait_screen("abc█")) << run.console_.screen();
  run.console_.type("q");
  ASSERT_TRUE(run.console_.wait_screen("abcq█")) << run.console_.screen();
  // Another one, cut short by Ctrl+C, which still quits.
  run.console_.type("\x1b[200~de");
  run.console_.type("\x03");
  auto result = run.finish();
  EXPECT_TRUE(result) << result.error().message();
  run.expect_console_given_back();
  EXPECT_TRUE(run.sessions_->targets.empty());
}

TEST(LauncherLoop, AJoinRunsAndRecordsTheSessionThenTheLauncherReturns) {
  LoopbackRelay relay;
  LoopRun run;
  // The banner's notice arrives from another thread while the launcher is shown.
  run.start_update_check_ = [](std::function<void(const UpdateNotice&)> deliver) -> std::shared_ptr<void> {
    auto t = std::make_shared<std::jthread>([deliver] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      deliver(UpdateNotice{"9.9.9", "0.1.6", false});
    });
    return t;
  };
  run.start();
  ASSERT_TRUE(run.console_.wait_screen("new version: 9.9.9")) << run.console_.screen();
  run.choose(relay.url());
  ScriptedApp app;
  run.join_app(app);

  // Back on the tool list, the notice still shown; the session ran with the chosen target.
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  EXPECT_TRUE(run.console_.wait_screen("new version: 9.9.9")) << run.console_.screen();
  {
    std::lock_guard lock(run.sessions_->mu);
    ASSERT_EQ(run.sessions_->targets.size(), 1u);
    EXPECT_EQ(run.sessions_->targets[0].kind, "shell");
    EXPECT_EQ(run.sessions_->targets[0].project, run.project_.path());
    EXPECT_EQ(run.sessions_->targets[0].relay, relay.url());
  }
  auto recent = app::load_recent_store(run.config_.path() / "quorvane/recent.json");
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ(recent->at(0).relay, relay.url());
  EXPECT_EQ(recent->at(0).project, run.project_.path());

  run.console_.type("\x1bq");  // Alt+q
  EXPECT_TRUE(run.finish());
  run.expect_console_given_back();
}

// The waiting screen's QR code is drawn under the pairing URL where no image is opened, fitted to
// the terminal, before the screen's keys; the URL, the code and the keys all stay on the screen.
// Too narrow or too short a terminal gets a line naming the command that writes the image.
TEST(LauncherLoop, TheWaitingScreenDrawsTheCodeWhereNoImageIsOpened) {
  const struct {
    int cols;
    std::optional<int> rows;  // none: not limited
    std::string refusal;      // empty: drawn
  } cases[] = {
      {80, std::nullopt, ""},
      {80, 47, ""},  // 18 rows for the rest of the screen leave 29: a quiet zone of two
      {40, std::nullopt, "The terminal is too narrow to draw the QR code (40 columns; it needs 57)."},
      {80, 24, "The terminal is too short to draw the QR code under the URL (24 rows; it needs "},
      {100, 30, "The terminal is too short to draw the QR code under the URL (30 rows; it needs "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + " columns, " + (c.rows ? std::to_string(*c.rows) : "any") + " rows");
    LoopbackRelay relay;
    LoopRun run;
    run.err_terminal_ = [c] { return std::optional<app::OutputTerminal>(app::OutputTerminal{c.cols, c.rows}); };
    run.start_waiting(relay.url());
    ASSERT_TRUE(run.err_.wait_line_after("  Ctrl-C return to tools\n", kLimit)) << run.err_.text();
    const std::string err = run.err_.text();
    const size_t url = err.find("Pairing URL:\n  ");
    const size_t waiting = err.find("Waiting:\n");
    ASSERT_NE(url, std::string::npos) << err;
    ASSERT_NE(waiting, std::string::npos) << err;
    const std::string between = err.substr(url, waiting - url);
    const size_t uri_at = url + std::string("Pairing URL:\n  ").size();
    auto code = link::encode_qr(err.substr(uri_at, err.find('\n', uri_at) - uri_at));
    ASSERT_TRUE(code);
    if (c.refusal.empty()) {
      // The modules and the quiet zone, two rows a line: the widest quiet zone that fits.
      const size_t lines = count(between, "\x1b[30;47m");
      EXPECT_EQ(lines, static_cast<size_t>(code->width + (c.rows ? 5 : 9)) / 2) << between;
    } else {
      EXPECT_EQ(count(between, "\x1b[30;47m"), 0u) << between;
      EXPECT_NE(between.find(c.refusal), std::string::npos) << between;
      EXPECT_NE(
          between.find("For an image to scan, run: quorvane qr --project " + run.project_.path().string() + " --png\n"),
          std::string::npos)
          << between;
    }
    if (c.rows) {
      // From the URL's label to the cursor under the keys: a drawing line is one row, any other
      // line as many as it wraps into.
      int used = 0;
      const std::string screen = err.substr(url);
      for (size_t at = 0;;) {
        const size_t end = std::min(screen.find('\n', at), screen.size());
        const std::string line = screen.substr(at, end - at);
        const int width = line.starts_with("\x1b[") ? 1 : static_cast<int>(line.size());
        used += std::max(1, (width + c.cols - 1) / c.cols);
        if (end == screen.size()) break;
        at = end + 1;
      }
      EXPECT_LE(used, *c.rows) << screen;
    }
    run.console_.type("\x03");  // Ctrl-C: back to the tools
    ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
    run.console_.type("q");
    EXPECT_TRUE(run.finish());
  }
}

// A build without an update key cannot update itself: its banner shows the version alone and
// never offers `quorvane update`; a build with one offers it.
TEST(LauncherLoop, OnlyABuildWithAnUpdateKeyOffersTheUpdateCommand) {
  const struct {
    std::string lang;
    bool update_command;
    std::string banner;
  } cases[] = {
      {"C.UTF-8", false, "│Current version: 0.1.6"},
      {"zh_CN.UTF-8", false, "│当前版本: 0.1.6"},
      {"C.UTF-8", true, "│Update command: quorvane update, current version: 0.1.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + (c.update_command ? ", with an update key" : ", without an update key"));
    LoopRun run;
    run.env_ = Env::fixed({{"XDG_CONFIG_HOME", run.config_.path().string()}, {"LANG", c.lang}});
    run.update_command_ = c.update_command;
    run.start();
    ASSERT_TRUE(run.console_.wait_screen(c.banner)) << "waited for the banner\n" << run.console_.screen();
    if (!c.update_command) {
      EXPECT_EQ(run.console_.screen().find("update"), std::string::npos) << run.console_.screen();
    }
    run.console_.type("q");
    EXPECT_TRUE(run.finish());
  }
}

TEST(LauncherLoop, AnUnreadableConfigIsLeftUntouchedAndTheScreenSaysSo) {
  const std::string broken = R"({"default_relay":"wss://my.relay/x","tools":[{"name":"mine","cmd":"mine"}],})";
  LoopRun run(broken);
  const fs::path config = run.config_.path() / "quorvane/config.json";
  run.start();
  ASSERT_TRUE(run.console_.wait_screen("config.json is unreadable and left untouched")) << run.console_.screen();
  // "f" stars the current directory for this run only; "d" forgets a recent project, and its
  // favourite, in memory only too.
  ASSERT_TRUE(app::save_recent_store({app::RecentRecord{"shell-r", "shell", "sh", {}, "/w/recent", "ws://r", 1, 1}},
                                     run.config_.path() / "quorvane/recent.json"));
  run.console_.type("\r");
  ASSERT_TRUE(run.console_.wait_screen("/w/recent")) << run.console_.screen();
  run.console_.type("f");
  ASSERT_TRUE(run.console_.wait_screen("★ Current directory")) << run.console_.screen();
  run.console_.type("\x1b[Bf");
  ASSERT_TRUE(run.console_.wait_screen("★ /w/recent")) << run.console_.screen();
  run.console_.type("d");
  ASSERT_TRUE(qv::testing::eventually([&] { return run.console_.screen().find("/w/recent") == std::string::npos; },
                                      "the deleted project to leave the list"))
      << run.console_.screen();
  EXPECT_NE(run.console_.screen().find("config.json is unreadable and left untouched"), std::string::npos);
  run.console_.type("\x1b");
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  run.console_.type("q");
  EXPECT_TRUE(run.finish());
  EXPECT_EQ(qv::testing::read_file(config), broken);
  EXPECT_NE(run.err_.text().find("warning: ignoring invalid config " + config.string()), std::string::npos)
      << run.err_.text();
}

TEST(LauncherLoop, AFavouriteWaitsForALockHeldElsewhereWhileTheKeysGoOn) {
  LoopRun run;
  const fs::path config = run.config_.path() / "quorvane/config.json";
  qv::testing::LockHolder holder(run.config_.path() / "quorvane/config.json.lock");
  run.start();
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  run.console_.type("\r");
  ASSERT_TRUE(run.console_.wait_screen("> Current directory")) << run.console_.screen();
  run.console_.type("f");
  // The screen says what it waits for, and keys and redraws go on meanwhile.
  ASSERT_TRUE(run.console_.wait_screen("waiting for another quorvane process to release config.json…"))
      << run.console_.screen();
  run.console_.type("j");
  ASSERT_TRUE(run.console_.wait_screen("> Enter a custom path…")) << run.console_.screen();
  EXPECT_EQ(run.console_.screen().find("★"), std::string::npos) << run.console_.screen();
  EXPECT_FALSE(fs::exists(config));
  // Let go: the favourite is saved and shows, and the message goes.
  holder.release();
  ASSERT_TRUE(run.console_.wait_screen("★ Current directory")) << run.console_.screen();
  EXPECT_TRUE(
      qv::testing::eventually([&] { return run.console_.screen().find("waiting for another") == std::string::npos; },
                              "the waiting message to go"))
      << run.console_.screen();
  auto saved = app::load_config(config);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->favorites, std::vector<fs::path>{fs::current_path()});
  run.console_.type("\x1b");
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  run.console_.type("q");
  EXPECT_TRUE(run.finish());
  run.expect_console_given_back();
}

// A quit while a favourite waits for a lock that is never given up: the launcher waits as long as
// the change would (or until Ctrl-C), then leaves and says the favourite was not saved.
TEST(LauncherLoop, AQuitWaitsForAPendingFavouriteThenSaysItWasNotSaved) {
  struct Case {
    std::string what;
    std::string after_quit;  // typed while the quit waits
    std::string said;
  };
  const Case cases[] = {
      {"the wait runs out", "", "config.json not saved: another quorvane process kept it locked\n"},
      {"Ctrl-C", "\x03", "config.json not saved: gave up waiting for another quorvane process\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopRun run;
    run.store_lock_wait_ = c.after_quit.empty() ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(kLimit);
    qv::testing::LockHolder holder(run.config_.path() / "quorvane/config.json.lock");
    run.start();
    ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
    run.console_.type("\r");
    ASSERT_TRUE(run.console_.wait_screen("> Current directory")) << run.console_.screen();
    run.console_.type("f");
    ASSERT_TRUE(run.console_.wait_screen("waiting for another quorvane process to release config.json…"))
        << run.console_.screen();
    run.console_.type("\x1b");
    ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
    run.console_.type("q");
    EXPECT_NE(run.result_.wait_for(std::chrono::milliseconds(200)), std::future_status::ready)
        << "the launcher left at once";
    EXPECT_NE(run.console_.screen().find("waiting for another quorvane process to release config.json…"),
              std::string::npos)
        << run.console_.screen();
    run.console_.type(c.after_quit);
    EXPECT_TRUE(run.finish());
    EXPECT_EQ(run.err_.text(), c.said);
    EXPECT_FALSE(fs::exists(run.config_.path() / "quorvane/config.json"));
    run.expect_console_given_back();
  }
}

TEST(LauncherLoop, WithoutReturnToLauncherTheProgramEndsAfterTheSession) {
  LoopbackRelay relay;
  LoopRun run(R"({"return_to_launcher": false})");
  run.start();
  run.choose(relay.url());
  ScriptedApp app;
  run.join_app(app);
  EXPECT_TRUE(run.finish());
  EXPECT_EQ(run.sessions_->targets.size(), 1u);
  run.expect_console_given_back();
}

TEST(LauncherLoop, ARelaySessionErrorEndsTheProgram) {
  LoopbackRelay relay;
  LoopRun run;
  run.sessions_->fail = "relay session broke";
  run.start_waiting(relay.url());
  ScriptedApp app;
  run.join_app(app);
  auto result = run.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "relay session broke");
  run.expect_console_given_back();
}

TEST(LauncherLoop, ARelayErrorFrameIsShownLikeAFailureAndCtrlCGoesToTheTools) {
  LoopbackRelay relay;
  LoopRun run;
  run.start_waiting(relay.url());
  ASSERT_TRUE(relay.wait_cli_joins(1));
  relay.send_to_cli(
      *proto::encode_outer_frame(proto::ErrorFrame{"room is full", proto::RelayErrorCode::ServerAtCapacity}));
  ASSERT_TRUE(run.wait_failure_screen()) << run.err_.text();
  EXPECT_NE(run.err_.text().find("\n\nrelay rejected connection (server_at_capacity"), std::string::npos)
      << run.err_.text();
  run.console_.type("\x03");
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  run.console_.type("q");
  EXPECT_TRUE(run.finish());
}

TEST(LauncherLoop, AFailureNamingAStoredProjectShowsItsControlsEscaped) {
  // A favourite from config.json whose name holds ESC and BEL, carrying a `.quorvane` link as a
  // cloned project can: pairing refuses the link, and the failure names the path harmlessly.
  LoopbackRelay relay;
  TempDir parent;
  TempDir outside;
  const fs::path project = parent / "p\x1b]0;owned\x07q";
  fs::create_directory(project);
  fs::create_directory_symlink(outside.path(), project / ".quorvane");
  const std::string shown = (parent / "p\\u001b]0;owned\\u0007q").string();
  LoopRun run(R"({"favorites": [")" + (parent / "p\\u001b]0;owned\\u0007q").string() + R"("]})");
  run.start();
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  run.console_.type("\r\x1b[B\r");  // the tool, then the favourite below the current directory
  ASSERT_TRUE(run.console_.wait_screen("relay address")) << run.console_.screen();
  run.console_.type("\x15" + paste(relay.url() + "\r\n") + "\r");
  ASSERT_TRUE(run.wait_failure_screen()) << run.err_.text();
  const std::string err = run.err_.text();
  EXPECT_NE(err.find("\n\n" + shown +
                     "/.quorvane is a symbolic link; quorvane does not follow links in its own "
                     "directories\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("\x1b]0;owned"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(outside.path()));
  run.console_.type("\x03");
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  run.console_.type("q");
  EXPECT_TRUE(run.finish());
}

TEST(LauncherLoop, AConsoleThatCannotBeReadEndsTheWait) {
  LoopbackRelay relay;
  LoopRun run;
  run.start_waiting(relay.url());
  run.console_.hang_up();
  auto result = run.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to read pairing control input");
}

TEST(LauncherLoop, AFailedPairingIsShownAndEscGoesBackToTheRelayAddress) {
  uint16_t closed_port;
  {
    LoopbackRelay gone;
    closed_port = gone.port();
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(closed_port);
  LoopRun run;
  run.start();
  run.choose(url);
  ASSERT_TRUE(run.wait_failure_screen()) << run.err_.text();
  const std::string err = run.err_.text();
  EXPECT_NE(err.find("\n\ninitial relay connection failed; /bin/sh was not started. Start or check the relay, then "
                     "run quorvane again: failed to connect relay ws://127.0.0.1:"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n\nPress Esc to go back and edit the relay URL, or Ctrl-C to return to tools.\n"),
            std::string::npos)
      << err;
  const size_t mark = run.console_.raw().size();
  run.console_.type("\x1b");
  ASSERT_TRUE(run.console_.wait_screen(url + "█")) << run.console_.screen();
  EXPECT_NE(run.console_.raw().find("\x1b[?1004l", mark), std::string::npos);
  run.console_.type("\x03");  // quits from the relay input
  EXPECT_TRUE(run.finish());
}

TEST(LauncherLoop, AnEmptyRelayRunsLocallyAndABadTargetIsShownAndTheLauncherStays) {
  LoopRun run(R"({"tools": [{"name": "Bad Name", "cmd": "x"}], "default_tool": "claude"})");
  std::vector<LaunchTarget> local;
  run.start([&](const LaunchTarget& t) {
    local.push_back(t);
    return Result<void>();
  });
  run.choose("   ");  // white space only: no relay
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0], (LaunchTarget{"claude", {}, "claude", run.project_.path(), std::nullopt}));
  // The screens say from the start that the configured tool cannot start.
  EXPECT_TRUE(run.console_.wait_screen(
      "custom tool `Bad Name` cannot start: session kind must start with a lowercase letter or digit"))
      << run.console_.screen();

  // Chosen anyway: its error is shown like a failed start, and Ctrl-C goes back to the tools.
  run.choose("", "\x1b[B\x1b[B\x1b[B");  // from Claude Code down to the custom tool
  ASSERT_TRUE(run.wait_failure_screen()) << run.err_.text();
  EXPECT_NE(run.err_.text().find("invalid session kind `Bad Name`: session kind must start with a lowercase letter or "
                                 "digit\n"),
            std::string::npos)
      << run.err_.text();
  run.console_.type("\x03");
  ASSERT_TRUE(run.console_.wait_screen("choose a tool to launch")) << run.console_.screen();
  EXPECT_EQ(local.size(), 1u);
  run.console_.type("q");
  EXPECT_TRUE(run.finish());
  run.expect_console_given_back();
}

TEST(LauncherLoop, WithoutATerminalNothingIsDrawn) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  platform::Fd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  TempDir config;
  const Env env = Env::fixed({{"XDG_CONFIG_HOME", config.path().string()}});
  std::ostringstream err;
  LauncherLoopIo io;
  io.start_update_check = nullptr;
  io.console = {in_read.get(), out_write.get()};
  io.env = &env;
  io.err = &err;
  auto result = tui_pair_and_run(io);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to enable raw mode");
  out_write.reset();
  char buf[16];
  EXPECT_EQ(::read(out_read.get(), buf, sizeof buf), 0);  // nothing written
  EXPECT_EQ(err.str(), "");                               // a missing config.json is no warning
}

TEST(LauncherLoop, AFailedSetUpStepUndoesTheStepsBeforeIt) {
  PtyConsole console;
  const termios before = console.attributes();
  TempDir config;
  const Env env = Env::fixed({{"XDG_CONFIG_HOME", config.path().string()}});
  auto run_with_output = [&](int out_fd) {
    LauncherLoopIo io;
    io.start_update_check = nullptr;
    io.console = {console.slave(), out_fd};
    io.env = &env;
    return tui_pair_and_run(io);
  };

  // An output that is no terminal (a device that takes nothing, a pipe) is refused before
  // anything is written to it, and raw mode is given back.
  platform::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  auto no_space = run_with_output(full.get());
  ASSERT_FALSE(no_space);
  EXPECT_EQ(no_space.error().message(), "failed to create terminal");
  EXPECT_EQ(no_space.error().causes(), std::vector<std::string>{"the output is not a terminal"});
  EXPECT_TRUE(testing::same_termios(console.attributes(), before));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::Fd read_end(fds[0]), write_end(fds[1]);
  auto no_size = run_with_output(write_end.get());
  ASSERT_FALSE(no_size);
  EXPECT_EQ(no_size.error().message(), "failed to create terminal");
  write_end.reset();
  std::string written;
  char buf[256];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(written, "");
  EXPECT_TRUE(testing::same_termios(console.attributes(), before));
}

}  // namespace session_loop_test
}  // namespace qv::launcher
