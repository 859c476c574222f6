#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "app/gui_host.hpp"
#include "app_driver.hpp"
#include "late_reader.hpp"
#include "link/test_util.hpp"
#include "platform/fd.hpp"
#include "session/session_runner.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/hex.hpp"
#include "support/relay_test_util.hpp"
#include "support/scoped_env.hpp"

namespace qv::session {
namespace paired_runner_test {

using proto::PlainMsg;
using test::AppDriver;
using test::AppLink;
using namespace std::chrono_literals;

link::SessionKeys keys() {
  link::SessionKeys k;
  k.keys[0].fill(0x31);
  k.keys[1].fill(0x42);
  return k;
}
const std::string kRoom = "room-runner-0001";

// Longer than any test here: the relay's silence rule must not fire on a slow machine in the
// middle of a test (it has tests of its own).
constexpr auto kNoSilenceRule = std::chrono::hours(1);
constexpr auto kSessionLimit = 120s;

RunnerOptions quiet_options() {
  RunnerOptions opt;
  opt.console_in = -1;  // no local keyboard
  opt.raw_mode = false;
  opt.console = [](std::string_view) {};
  opt.write_local = [](std::string_view) { return 0; };
  opt.relay_silence = kNoSilenceRule;
  return opt;
}

// /bin/sh as a session of the kind shell.
qv::LaunchTarget shell_target(std::filesystem::path project = std::filesystem::temp_directory_path()) {
  qv::LaunchTarget target;
  target.program = "/bin/sh";
  target.kind = "shell";
  target.project = std::move(project);
  return target;
}

// A session's link to the in-memory app.
PairedLink app_link(AppDriver& app, const std::string& kind = "shell") {
  PairedLink pl;
  pl.room_id = kRoom;
  pl.keys = keys();
  pl.pairing = std::make_shared<link::PairingContext>(std::nullopt, link::new_pairing_session("wss://r", kind));
  pl.link = std::make_shared<AppLink>(app.to_app, app.to_cli);
  return pl;
}

// Runs the session and the app's script on one loop. A script step that times out ends the
// script, which then kills the shell so the session ends the way it does in use; the loop has
// its own deadline besides. False when a step or the loop ran out of time (already reported).
bool run_paired(asio::io_context& ctx, const qv::LaunchTarget& target, PairedLink pl, const RunnerOptions& opt,
                std::optional<Result<platform::ExitStatus>>& result, AppDriver& app,
                std::function<asio::awaitable<bool>()> script) {
  asio::co_spawn(
      ctx,
      [&result, &target, &opt, pl = std::move(pl)]() mutable -> asio::awaitable<void> {
        result = co_await run_paired_session(target, std::move(pl), opt);
      },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  bool completed = false;
  asio::co_spawn(
      asio::make_strand(ctx),
      [&app, &completed, script]() -> asio::awaitable<void> {
        co_await app.attach();
        completed = co_await script();
        if (!completed) testing::kill_child_processes();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  bool ended =
      testing::run_loop(ctx, kSessionLimit, "the paired session to end", [] { testing::kill_child_processes(); });
  return completed && ended;
}

TEST(PairedRunner, ShellSessionEndToEndOverScriptedLink) {
  asio::io_context ctx;
  AppDriver app(kRoom, keys());
  qv::LaunchTarget target = shell_target();
  PairedLink pl = app_link(app);
  RunnerOptions opt = quiet_options();
  std::string console;
  opt.console = [&](std::string_view b) { console.append(b); };
  std::string local;
  opt.write_local = [&](std::string_view b) {
    local.append(b);
    return 0;
  };

  std::optional<Result<platform::ExitStatus>> result;
  auto resized = [&] {
    for (const auto& m : app.received)
      if (auto* s = std::get_if<proto::TerminalSnapshotV2>(&m); s && s->cols == 100) return s;
    return static_cast<const proto::TerminalSnapshotV2*>(nullptr);
  };
  bool ran = run_paired(ctx, target, std::move(pl), opt, result, app, [&]() -> asio::awaitable<bool> {
    app.send(proto::ResumeV2{});
    if (!co_await app.until([&] { return app.model.snapshots > 0 && app.prompt_shown(); }, "the shell's prompt"))
      co_return false;
    EXPECT_TRUE(std::holds_alternative<proto::CliMetadata>(app.received.front()));
    app.type(1, "echo hello\r");
    if (!co_await app.until([&] { return app.prompt_after("hello"); }, "hello and the next prompt")) co_return false;
    app.send(proto::ResizeEventV2{1, 100, 30, "app", 1});
    if (!co_await app.until([&] { return resized() != nullptr; }, "the resync snapshot at 100 columns"))
      co_return false;
    EXPECT_EQ(resized()->rows, 30);
    EXPECT_TRUE(std::any_of(app.received.begin(), app.received.end(), [](const PlainMsg& m) {
      auto* a = std::get_if<proto::ResizeAckV2>(&m);
      return a && a->resize_seq == 1;
    }));
    app.type(2, "exit 3\r");
    co_return co_await app.until([&] { return app.got<proto::ProcessExit>(); }, "process_exit");
  });
  ASSERT_TRUE(ran);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error().message();
  EXPECT_EQ(**result, (platform::ExitStatus{3, std::nullopt}));  // the session ends with the child's status
  EXPECT_EQ(app.acks(), (std::vector<std::uint64_t>{1, 2}));
  auto exit = std::find_if(app.received.begin(), app.received.end(),
                           [](const PlainMsg& m) { return std::holds_alternative<proto::ProcessExit>(m); });
  ASSERT_NE(exit, app.received.end());
  EXPECT_EQ(std::get<proto::ProcessExit>(*exit).code, 3);
  // The local terminal showed the child too.
  EXPECT_NE(local.find("hello"), std::string::npos);
  // The window title ends as the product's; focus reporting is switched off, and the title the
  // window had comes back last, after anything the child left open is ended.
  EXPECT_NE(console.find("\x1b]2;quorvane\x07"), std::string::npos);
  EXPECT_TRUE(console.ends_with("\x1b[?1004l\x1b[23;0t"));
}

// The app's relay connection drops mid-session: the program reconnects, the app joins again
// with the same keys, replays an input it is unsure about and goes on; nothing is lost or doubled.
TEST(PairedRunner, RelayDropReconnectsAndInputStaysExactlyOnce) {
  using link::testing::Fixture;
  using link::testing::unhex_array;
  asio::io_context ctx;
  link::SessionKeys fixture_keys;
  fixture_keys.keys[0] = unhex_array<32>(Fixture::cli_to_app_hex);
  fixture_keys.keys[1] = unhex_array<32>(Fixture::app_to_cli_hex);
  AppDriver app(std::string(Fixture::room), fixture_keys);
  auto first_link = app.to_cli;
  auto second_link = std::make_shared<test::CliBound>();
  int reconnects = 0;

  link::KeyPair kp{Fixture::cli_private(), unhex_array<32>(Fixture::cli_public_hex)};
  auto token = Fixture::token();
  auto pairing = std::make_shared<link::PairingContext>(std::nullopt, std::string(Fixture::room),
                                                        std::vector<std::uint8_t>(token.begin(), token.end()), kp,
                                                        Fixture::cli_salt());

  qv::LaunchTarget target{"/bin/sh", {}, "shell", std::filesystem::temp_directory_path(), std::nullopt};
  PairedLink pl;
  pl.room_id = std::string(Fixture::room);
  pl.keys = fixture_keys;
  pl.pairing = pairing;
  pl.link = std::make_shared<AppLink>(app.to_app, first_link, false, [&]() -> asio::awaitable<Result<link::LinkPtr>> {
    ++reconnects;
    app.to_cli = second_link;
    co_return link::LinkPtr(std::make_shared<AppLink>(app.to_app, second_link));
  });

  std::optional<Result<platform::ExitStatus>> result;
  bool ran = run_paired(ctx, target, std::move(pl), quiet_options(), result, app, [&]() -> asio::awaitable<bool> {
    app.send(proto::ResumeV2{});
    if (!co_await app.until([&] { return app.model.snapshots > 0 && app.prompt_shown(); }, "the shell's prompt"))
      co_return false;
    app.type(1, "echo one\r");
    if (!co_await app.until([&] { return app.prompt_after("one"); }, "one and the next prompt")) co_return false;
    first_link->try_send(link::LinkMessage{link::LinkMessage::Kind::Closed, {}, {}});
    if (!co_await app.until([&] { return reconnects == 1; }, "the reconnect")) co_return false;
    app.send_outer(proto::PeerJoinedFrame{proto::Role::App, unhex_array<32>(Fixture::app_public_hex),
                                          unhex_array<32>(Fixture::app_proof_hex), Fixture::app_salt()});
    // The app resumes from what it has applied; output sent while it was away is replayed.
    proto::ResumeV2 resume;
    resume.terminal_run_id = app.model.run_id;
    resume.last_snapshot_id = app.model.snapshot_id;
    resume.last_applied_state_seq = app.model.state_seq;
    resume.input_stream_id = "app";
    resume.last_input_ack = 1;
    app.send(resume);
    app.type(1, "echo one\r");  // replayed: acknowledged, not typed again
    app.type(2, "echo two\r");
    if (!co_await app.until([&] { return app.prompt_after("two"); }, "two and the next prompt")) co_return false;
    app.type(3, "exit\r");
    co_return co_await app.until([&] { return app.got<proto::ProcessExit>(); }, "process_exit");
  });
  ASSERT_TRUE(ran);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(app.acks(), (std::vector<std::uint64_t>{1, 1, 2, 3}));
  // The app's final screen shows each command's output once.
  std::vector<std::string> screen;
  for (const auto& r : app.model.screen) screen.push_back(mirror::test::row_text(r));
  EXPECT_EQ(std::count(screen.begin(), screen.end(), "one"), 1);
  EXPECT_EQ(std::count(screen.begin(), screen.end(), "two"), 1);
}

// A child that never reads its input, pasted 4 MiB into by the app: writing into the pty must not
// stall the session. Heartbeats, resizes and transcript requests are still answered at once;
// input beyond the backlog limit waits unacknowledged until the child reads it.
TEST(PairedRunner, AChildThatNeverReadsItsInputStallsNothingElse) {
  asio::io_context ctx;
  AppDriver app(kRoom, keys());
  qv::LaunchTarget target{"/bin/sh",
                          {"-c", "stty raw -echo; echo ready; exec sleep 600"},
                          "tool",
                          std::filesystem::temp_directory_path(),
                          std::nullopt};
  PairedLink pl = app_link(app, "tool");

  constexpr std::size_t kEvent = 64u << 10, kPasted = 4u << 20;
  constexpr std::uint64_t kEvents = kPasted / kEvent;
  std::optional<Result<platform::ExitStatus>> result;
  auto answered = [&](std::size_t before, auto pred) {
    return std::any_of(app.received.begin() + static_cast<std::ptrdiff_t>(before), app.received.end(), pred);
  };
  bool ran = run_paired(ctx, target, std::move(pl), quiet_options(), result, app, [&]() -> asio::awaitable<bool> {
    app.send(proto::ResumeV2{});
    if (!co_await app.until([&] { return app.row("ready"); }, "the child to be ready")) co_return false;
    for (std::uint64_t seq = 1; seq <= kEvents; ++seq) app.type(seq, std::string(kEvent, 'a'));
    std::size_t before = app.received.size();
    app.send(proto::Heartbeat{});
    app.send(proto::ResizeEventV2{1, 100, 30, "app", 0});
    app.send(proto::RequestTranscriptV2{app.model.run_id, std::nullopt, 10});
    // Far inside the app's own patience, and the relay's 20 s silence rule.
    app.step_limit = 10s;
    bool all = co_await app.until(
        [&] {
          return answered(before, [](const PlainMsg& m) { return std::holds_alternative<proto::Heartbeat>(m); }) &&
                 answered(before, [](const PlainMsg& m) { return std::holds_alternative<proto::ResizeAckV2>(m); }) &&
                 answered(before,
                          [](const PlainMsg& m) { return std::holds_alternative<proto::TranscriptChunkV2>(m); });
        },
        "the heartbeat, resize and transcript answers behind 4 MiB of unread input");
    if (!all) co_return false;
    testing::kill_child_processes();  // ends the session
    co_return co_await app.until([&] { return app.got<proto::ProcessExit>(); }, "process_exit");
  });
  ASSERT_TRUE(ran);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
  // What was taken is a contiguous prefix, at least the backlog limit's worth; the rest waits
  // unacknowledged for the child to read.
  auto acks = app.acks();
  ASSERT_FALSE(acks.empty());
  for (std::size_t i = 0; i < acks.size(); ++i) EXPECT_EQ(acks[i], i + 1);
  EXPECT_GE(acks.back(), kPtyInputBacklogBytes / kEvent);
  EXPECT_LT(acks.back(), kEvents);
}

// A child that ends with much output still on its way: the send budget paces the backlog out
// for longer than the 5 s the session waits for a silent output task, and none of it, nor the
// exit, may be lost while it still moves.
TEST(PairedRunner, OutputStillGoingOutAfterTheChildsExitIsAllSent) {
  asio::io_context ctx;
  AppDriver app(kRoom, keys());
  constexpr int kLines = 300000;  // some 30 MiB of uncompressed patches: about 15 s of budget
  qv::LaunchTarget target{"/bin/sh",
                          {"-c", "seq 1 " + std::to_string(kLines)},
                          "tool",
                          std::filesystem::temp_directory_path(),
                          std::nullopt};
  PairedLink pl = app_link(app, "tool");
  std::optional<Result<platform::ExitStatus>> result;
  bool ran = run_paired(ctx, target, std::move(pl), quiet_options(), result, app, [&]() -> asio::awaitable<bool> {
    app.send(proto::ResumeV2{});
    app.step_limit = 60s;  // about 15 s here; the session's own limit is 120 s
    co_return co_await app.until([&] { return app.got<proto::ProcessExit>(); }, "process_exit after all output");
  });
  ASSERT_TRUE(ran);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
  EXPECT_TRUE(app.row(std::to_string(kLines))) << "the last line never reached the app";
}

// The child's last output reaches the local terminal before the session ends, however late it
// is read: the session waits for as long as the terminal keeps taking bytes, then the app gets
// the exit. A terminal that takes nothing for the stall limit is given up on: the session fails
// with that, and the app still gets the exit.
TEST(PairedRunner, TheChildsLastOutputReachesTheLocalTerminalHoweverLateItIsRead) {
  using Pace = test::LateReader::Pace;
  struct Case {
    std::string label;
    std::optional<Pace> pace;  // none: never read
    std::chrono::milliseconds stall_limit;
  };
  const Case cases[] = {
      {"read at once", Pace{}, kOutputStallLimit},
      {"read 6 s late", Pace{6s}, kOutputStallLimit},
      {"never read", std::nullopt, 1s},
  };
  constexpr int kLast = 2000;  // more than the pipe holds, little enough for the pty
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto mark = link::testing::log_mark();
    asio::io_context ctx;
    AppDriver app(kRoom, keys());
    qv::LaunchTarget target{
        "seq", {"1", std::to_string(kLast)}, "tool", std::filesystem::temp_directory_path(), std::nullopt};
    PairedLink pl = app_link(app, "tool");
    test::LateReader out(c.pace);
    RunnerOptions opt = quiet_options();
    opt.write_local = [fd = out.fd()](std::string_view b) { return platform::write_all(fd, b.data(), b.size()); };
    opt.output_stall_limit = c.stall_limit;
    std::optional<Result<platform::ExitStatus>> result;
    bool ran = run_paired(ctx, target, std::move(pl), opt, result, app, [&]() -> asio::awaitable<bool> {
      app.send(proto::ResumeV2{});
      co_return co_await app.until([&] { return app.got<proto::ProcessExit>(); }, "process_exit");
    });
    ASSERT_TRUE(ran);
    ASSERT_TRUE(result);
    if (c.pace) {
      ASSERT_TRUE(result->ok()) << result->error().message();
      EXPECT_EQ(**result, platform::ExitStatus{});
      const std::string got = out.finish();
      EXPECT_EQ(got.size(), test::seq_through_pty(kLast).size());
      EXPECT_TRUE(got == test::seq_through_pty(kLast))
          << "ends with: " << got.substr(got.size() - std::min<std::size_t>(got.size(), 40));
      std::string kinds;
      for (const auto& m : app.received) kinds += std::string(proto::kind_name(m)) + " ";
      EXPECT_TRUE(app.row(std::to_string(kLast)))
          << "the last line never reached the app; it got: " << kinds << "\nthe session's log:\n"
          << link::testing::log_since(mark);
    } else {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error().message(), "the output took nothing for 1 s; the end of the child's output is lost");
      out.release();
    }
  }
}

// ---- The GUI bridge ----

using qv::testing::ScopedEnv;

// The host of the process's environment, noting the size its resize watcher starts from.
struct RecordingGuiHost : app::GuiBridgeHost {
  RecordingGuiHost() : GuiBridgeHost(qv::Env::process(), 20ms) {}
  void follow_resizes(platform::TermSize first) override {
    watcher_start = first;
    GuiBridgeHost::follow_resizes(first);
  }
  std::optional<platform::TermSize> watcher_start;  // set on the loop, read after it
};

// Console writes come from the console thread and the input task.
struct ConsoleRecord {
  std::mutex mu;
  std::string text;
  ConsoleWrite writer() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu);
      text.append(b);
    };
  }
  bool has(std::string_view s) {
    std::lock_guard lock(mu);
    return text.find(s) != std::string::npos;
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

struct LocalRecord {
  std::mutex mu;
  std::string text;
  std::function<int(std::string_view)> writer() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu);
      text.append(b);
      return 0;
    };
  }
  bool has(std::string_view s) {
    std::lock_guard lock(mu);
    return text.find(s) != std::string::npos;
  }
};

std::string bytes_of_hex(std::string_view h) {
  auto b = qv::testing::unhex(h);
  return {b.begin(), b.end()};
}

// The host starts us in bridge mode with its size and a resize file: the child gets that size
// and only the variables meant for it; the watcher stores the file's size without resizing
// anything, and the next switch to Remote applies it (and reports it to the host).
TEST(PairedRunner, GuiBridgeSizesTheChildAndTheResizeFileServesTheNextSwitch) {
  qv::testing::TempDir dir;
  const auto resize_file = dir / "size";
  ScopedEnv env;
  env.set("QUORVANE_GUI_BRIDGE", "PiPe");
  env.set("QUORVANE_GUI_BRIDGE_COLS", " +120");
  env.set("QUORVANE_GUI_BRIDGE_ROWS", "040");
  env.set("QUORVANE_GUI_BRIDGE_RESIZE_FILE", resize_file.string());
  env.set("QUORVANE_GUI_PARENT_PID", "1");
  env.set("QUORVANE_GUI_STATE_ADDR", "127.0.0.1:9");
  env.set("QUORVANE_GUI_STATE_TOKEN", "t");
  env.set("QUORVANE_GUI_SESSION_ID", "s-1");
  env.set("QUORVANE_GUI_WORKSPACE_TERMINAL_ADDR", "127.0.0.1:9");
  env.set("QUORVANE_GUI_WORKSPACE_TERMINAL_TOKEN", "w");

  // The host types through a pipe: bridge mode reads it although it is no terminal.
  int keys_pipe[2];
  ASSERT_EQ(::pipe2(keys_pipe, O_CLOEXEC), 0);
  auto type_local = [&](std::string_view s) {
    ASSERT_EQ(::write(keys_pipe[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };

  auto host = std::make_shared<RecordingGuiHost>();  // its watcher stops when the test ends
  asio::io_context ctx;
  AppDriver app(kRoom, keys());
  qv::LaunchTarget target = shell_target(dir.path());
  RunnerOptions opt = quiet_options();
  opt.observer = host;
  opt.gui = host;
  opt.console_in = keys_pipe[0];
  ConsoleRecord console;
  opt.console = console.writer();
  LocalRecord local;
  opt.write_local = local.writer();

  std::optional<Result<platform::ExitStatus>> result;
  std::vector<std::string> env_rows;
  bool ran = run_paired(ctx, target, app_link(app), opt, result, app, [&]() -> asio::awaitable<bool> {
    app.send(proto::ResumeV2{});
    if (!co_await app.until([&] { return app.model.snapshots > 0 && app.prompt_shown(); }, "the shell's prompt"))
      co_return false;
    app.type(1, "env | grep '^QUORVANE_GUI_' | sort; echo env-end\r");
    if (!co_await app.until([&] { return app.prompt_after("env-end"); }, "the child's GUI variables")) co_return false;
    for (const auto& r : app.model.screen) env_rows.push_back(mirror::test::row_text(r));
    // An app size larger than the host's is capped by it; it is cached for the switches.
    app.send(proto::ResizeEventV2{1, 200, 60, "app", 1});
    if (!co_await app.until([&] { return console.has("\x1b]9780;120;40\x07"); }, "the size report of 120x40"))
      co_return false;
    qv::testing::write_file(resize_file, "100 30\n");
    if (!co_await app.until([&] { return host->size() == platform::TermSize{100, 30}; }, "the watcher to store 100x30"))
      co_return false;
    app.type(2, "echo size-$(stty size)\r");
    if (!co_await app.until([&] { return app.prompt_after("size-40 120"); }, "the unchanged size 40 120"))
      co_return false;
    type_local("\x07");  // to Local: the host's own size again
    if (!co_await app.until([&] { return console.has("\x1b]9780;0;0\x07"); }, "the 0;0 report")) co_return false;
    type_local("\x07");  // to Remote: the cached app size, capped by the stored 100x30
    if (!co_await app.until([&] { return console.has("\x1b]9780;100;30\x07"); }, "the report of 100x30"))
      co_return false;
    // The pseudo terminal follows once the output task has the resize.
    for (int i = 0; i < 50 && !local.has("size2-30 100"); ++i) {
      type_local("echo size2-$(stty size)\r");
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(local.has("size2-30 100")) << "the pseudo terminal never became 100x30";
    type_local("exit\r");
    co_return true;
  });
  ::close(keys_pipe[1]);
  ::close(keys_pipe[0]);
  ASSERT_TRUE(ran);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();

  // The watcher ended with the session, though its host lives on.
  EXPECT_TRUE(qv::testing::eventually([] { return qv::testing::threads_named("qv-resize") == 0; },
                                      "the resize watcher to end with its session", 5s));
  // The first snapshot shows the host's size; the watcher started from it.
  auto first = std::find_if(app.received.begin(), app.received.end(),
                            [](const PlainMsg& m) { return std::holds_alternative<proto::TerminalSnapshotV2>(m); });
  ASSERT_NE(first, app.received.end());
  EXPECT_EQ(std::get<proto::TerminalSnapshotV2>(*first).cols, 120);
  EXPECT_EQ(std::get<proto::TerminalSnapshotV2>(*first).rows, 40);
  ASSERT_TRUE(host->watcher_start);
  EXPECT_EQ(host->watcher_start->cols, 120);
  EXPECT_EQ(host->watcher_start->rows, 40);
  // Only these GUI variables reach the child.
  std::vector<std::string> gui_rows;
  for (const auto& r : env_rows)
    if (r.rfind("QUORVANE_GUI_", 0) == 0) gui_rows.push_back(r);
  EXPECT_EQ(gui_rows,
            (std::vector<std::string>{"QUORVANE_GUI_SESSION_ID=s-1", "QUORVANE_GUI_WORKSPACE_TERMINAL_ADDR=127.0.0.1:9",
                                      "QUORVANE_GUI_WORKSPACE_TERMINAL_TOKEN=w"}));
}

// An applied app size and the switch to Local are reported to the host only in bridge mode.
TEST(PairedRunner, SizeReportsOnlyInBridgeMode) {
  for (bool bridge : {true, false}) {
    SCOPED_TRACE(bridge ? "bridge on" : "bridge off");
    ScopedEnv env;
    if (bridge) env.set("QUORVANE_GUI_BRIDGE", "1");
    auto host = std::make_shared<app::GuiBridgeHost>(qv::Env::process());
    // A real terminal as the local keyboard, so Ctrl+G works in both cases.
    auto kbd = platform::open_pty({80, 24});
    ASSERT_TRUE(kbd.ok());
    termios tio{};
    ::tcgetattr(kbd->slave.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(kbd->slave.get(), TCSANOW, &tio);
    auto kbd_writer = kbd->master.take_writer();
    ASSERT_TRUE(kbd_writer.ok());

    asio::io_context ctx;
    AppDriver app(kRoom, keys());
    qv::LaunchTarget target = shell_target();
    RunnerOptions opt = quiet_options();
    opt.observer = host;
    opt.gui = host;
    opt.console_in = kbd->slave.get();
    ConsoleRecord console;
    opt.console = console.writer();
    std::optional<Result<platform::ExitStatus>> result;
    bool ran = run_paired(ctx, target, app_link(app), opt, result, app, [&]() -> asio::awaitable<bool> {
      app.send(proto::ResumeV2{});
      if (!co_await app.until([&] { return app.model.snapshots > 0 && app.prompt_shown(); }, "the shell's prompt"))
        co_return false;
      app.send(proto::ResizeEventV2{1, 100, 30, "app", 0});
      if (!co_await app.until(
              [&] {
                return std::any_of(app.received.begin(), app.received.end(), [](const PlainMsg& m) {
                  auto* s = std::get_if<proto::TerminalSnapshotV2>(&m);
                  return s && s->cols == 100;
                });
              },
              "the resync snapshot at 100 columns"))
        co_return false;
      EXPECT_TRUE((*kbd_writer).write_all(std::string_view("\x07")).ok());
      if (!co_await app.until([&] { return console.has("Local/App off"); }, "the Local banner")) co_return false;
      EXPECT_TRUE((*kbd_writer).write_all(std::string_view("exit\r")).ok());
      co_return true;
    });
    ASSERT_TRUE(ran);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok()) << result->error().message();
    const std::string text = console.get();
    const std::string app_size = bytes_of_hex("1b5d393738303b3130303b333007");
    const std::string local_size = bytes_of_hex("1b5d393738303b303b3007");
    if (bridge) {
      auto at = text.find(app_size);
      ASSERT_NE(at, std::string::npos);
      EXPECT_NE(text.find(local_size, at), std::string::npos);
    } else {
      EXPECT_EQ(text.find("\x1b]9780"), std::string::npos);
    }
  }
}

// The children this process forked and has not reaped yet.
std::set<pid_t> unreaped_children() {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  return out;
}

// A start that fails once the child runs (here the project, the current directory, is gone) ends
// with that failure and leaves no child behind: it is killed and its waiter reaps it. The child
// ignores the hangup that closing its pseudo terminal sends.
TEST(PairedRunner, AStartThatFailsAfterTheLaunchLeavesNoChildRunning) {
  const auto before = unreaped_children();
  const auto cwd = std::filesystem::current_path();
  {
    testing::TempDir gone;
    ASSERT_EQ(::chdir(gone.path().c_str()), 0);
  }
  qv::LaunchTarget target = shell_target({});
  target.args = {"-c", "trap '' HUP; exec sleep 600"};
  std::optional<Result<platform::ExitStatus>> result;
  asio::io_context ctx;  // may be gone before the child's waiter, left behind, reaps it
  AppDriver app(kRoom, keys());
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> { result = co_await run_paired_session(target, app_link(app), quiet_options()); },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  bool ended =
      testing::run_loop(ctx, kSessionLimit, "the failed session to end", [] { testing::kill_child_processes(); });
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_NE(result->error().message().find("failed to read current directory"), std::string::npos)
      << result->error().message();

  testing::Watchdog deadline(30s, "the child of the failed start to be reaped",
                             [] { testing::kill_child_processes(); });
  auto left = [&] {
    auto now = unreaped_children();
    for (pid_t pid : before) now.erase(pid);
    return now;
  };
  while (!left().empty() && !deadline.fired()) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(left().empty());
}

}  // namespace paired_runner_test
}  // namespace qv::session
