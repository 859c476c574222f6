// The workspace shell as the session mirrors it: the output task's handling of the
// workspace_shell stream against a real shell, and the whole road over the loopback relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/output_task.hpp"
#include "session/relay_harness.hpp"
#include "session/workspace_tasks.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/sh_env.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/shells.hpp"

namespace qv::session {
namespace workspace_shell_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::testing::eventually;
const SessionClock::time_point T0 = SessionClock::time_point{} + 1000s;

workspace::ShellOptions sh_options() {
  return workspace::ShellOptions{[] { return qv::testing::sh_environment(); }};
}

proto::TerminalStreamV2 to_shell(proto::TerminalStreamMessageV2 m) {
  return proto::TerminalStreamV2{mirror::kWorkspaceShellStreamId, std::move(m)};
}
proto::TerminalStreamInput typed(uint64_t seq, std::string_view text) {
  return proto::TerminalStreamInput{"app-shell", seq, std::vector<uint8_t>(text.begin(), text.end())};
}

// What the app holds of the workspace_shell stream, built from the messages it receives.
struct ShellView {
  mirror::test::AppModel model;
  std::vector<proto::TerminalStreamMessageV2> messages;

  void take(const proto::PlainMsg& m) {
    auto* ts = std::get_if<proto::TerminalStreamV2>(&m);
    if (!ts || ts->stream_id != mirror::kWorkspaceShellStreamId) return;
    messages.push_back(ts->message);
    if (auto* s = std::get_if<proto::TerminalSnapshotV2>(&ts->message)) model.apply(proto::PlainMsg(*s));
    if (auto* p = std::get_if<proto::TerminalPatchV2>(&ts->message)) model.apply(proto::PlainMsg(*p));
  }
  void take_all(const Batch& b) {
    for (const auto& m : b) take(m);
  }
  bool shows(const std::function<bool(const std::string&)>& row) const {
    for (const auto& r : model.screen)
      if (row(mirror::test::row_text(r))) return true;
    return false;
  }
  bool shows_row(const std::string& text) const {
    return shows([&](const std::string& r) { return r == text; });
  }
  // The last message when it is an input acknowledgement.
  std::optional<proto::InputAckV2> last_ack() const {
    if (messages.empty()) return std::nullopt;
    auto* ack = std::get_if<proto::InputAckV2>(&messages.back());
    return ack ? std::optional<proto::InputAckV2>(*ack) : std::nullopt;
  }
  // The highest input acknowledged so far, 0 before any.
  uint64_t acked() const {
    uint64_t high = 0;
    for (const auto& m : messages)
      if (auto* a = std::get_if<proto::InputAckV2>(&m)) high = std::max(high, a->highest_contiguous_input_seq);
    return high;
  }
  // Rows ending in `text`: the output of typed input may follow the prompt on its row.
  int rows_ending(const std::string& text) const {
    int n = 0;
    for (const auto& r : model.screen) n += mirror::test::row_text(r).ends_with(text);
    return n;
  }
  // The number in a row "{tag}={digits}." (the typed command shows no digits there).
  std::optional<long> number(const std::string& tag) const {
    const std::regex re(tag + "=([0-9]+)\\.");
    for (const auto& r : model.screen) {
      std::smatch m;
      auto text = mirror::test::row_text(r);
      if (std::regex_search(text, m, re)) return std::stol(m[1]);
    }
    return std::nullopt;
  }
  template <class T>
  int count() const {
    int n = 0;
    for (const auto& m : messages) n += std::holds_alternative<T>(m);
    return n;
  }
};

bool process_gone(long pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The size of the terminal a process reads from, as the kernel holds it: cols x rows.
std::optional<std::pair<int, int>> terminal_size_of(long pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  winsize ws{};
  int r = ::ioctl(fd, TIOCGWINSZ, &ws);
  ::close(fd);
  if (r != 0) return std::nullopt;
  return std::pair<int, int>(ws.ws_col, ws.ws_row);
}

// Opens the fifo `gate` for writing and writes a line: a shell reading it goes on.
bool open_gate(const fs::path& gate) {
  return eventually(
      [&] {
        int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ::write(fd, "go\n", 3) == 3;
        ::close(fd);
        return ok;
      },
      "the shell to read the gate");
}

// The output task's engine with a workspace service whose shells are real.
struct ShellStream : ::testing::Test {
  qv::testing::TempDir project;
  std::shared_ptr<workspace::WorkspaceService> service = [&] {
    auto config = workspace::workspace_config_for(project.path().string());
    EXPECT_TRUE(config.ok());
    workspace::WorkspaceServiceOptions options;
    options.shells = sh_options();
    return workspace::new_workspace_service(std::move(*config), 1, std::move(options));
  }();
  std::shared_ptr<AppLinkState> app = [] {
    auto a = std::make_shared<AppLinkState>();
    a->terminal_streams.store(true);
    return a;
  }();
  OutputEngine engine{[&] {
                        OutputConfig c;
                        c.metadata = proto::CliMetadata{project.path().string(), std::string("id")};
                        c.workspace = service;
                        return c;
                      }(),
                      app, std::make_shared<SharedPtyMaster>(), T0};
  ShellView view;

  ~ShellStream() override { (void)service->shells().close_all_shells(); }

  void send(proto::TerminalStreamMessageV2 m) {
    auto b = engine.on_event(TerminalStreamEvent{to_shell(std::move(m))}, T0);
    ASSERT_TRUE(b.ok()) << b.error().message();
    view.take_all(*b);
  }
  // Moves the shells' events into the engine as the pump does, until `done`.
  bool pump_until(const std::function<bool()>& done, const std::string& what) {
    return eventually(
        [&] {
          for (auto& e : service->shells().poll_shell_events()) {
            auto b = engine.on_shell_event(to_mirror_shell_event(std::move(e)));
            EXPECT_TRUE(b.ok()) << b.error().message();
            if (b) view.take_all(*b);
          }
          return done();
        },
        what);
  }
  // As pump_until, and offers the input that waits for the shell's room again, as the task does
  // when its recheck falls due.
  bool pump_and_offer_until(const std::function<bool()>& done, const std::string& what) {
    return pump_until(
        [&] {
          later += kShellInputRecheck;
          auto b = engine.on_shell_input_deadline(later);
          EXPECT_TRUE(b.ok()) << b.error().message();
          if (b) view.take_all(*b);
          return done();
        },
        what);
  }
  workspace::ShellManager& shells() { return service->shells(); }
  SessionClock::time_point later = T0;
};

TEST_F(ShellStream, TheAppDrivesTheFirstListedShellAndRefusedActionsAreDropped) {
  auto created = shells().create_shell(80, 24);
  ASSERT_TRUE(created.ok());
  // The app asks before any shell event reached the task: the stream shows the listed shell.
  send(proto::RequestSnapshotV2{});
  ASSERT_EQ(view.count<proto::TerminalSnapshotV2>(), 1);
  EXPECT_EQ(view.model.cols, 80);
  ASSERT_TRUE(pump_until([&] { return view.shows_row("$"); }, "the prompt"));

  send(typed(1, "echo hi\r"));
  EXPECT_EQ(std::get<proto::InputAckV2>(view.messages.back()), (proto::InputAckV2{"app-shell", 1}));
  ASSERT_TRUE(pump_until([&] { return view.shows_row("hi"); }, "hi"));

  // The app's size reaches the terminal, 0 made 1.
  send(proto::ResizeEventV2{1, 0, 0, "app-shell", 1});
  EXPECT_EQ(shells().list_shells().front().cols, 1);
  EXPECT_EQ(shells().list_shells().front().rows, 1);
  send(proto::ResizeEventV2{2, 100, 30, "app-shell", 1});
  EXPECT_EQ(shells().list_shells().front().cols, 100);
  EXPECT_EQ(view.count<proto::ResizeAckV2>(), 2);

  // The shell goes before its exit reaches the task: the stream still stands, the shell's refusals
  // are logged and dropped (input that never reached a shell is not acknowledged), and the app's
  // messages are still answered.
  ASSERT_TRUE(shells().close_shell(created->descriptor.shell_id).ok());
  send(typed(2, "echo late\r"));
  EXPECT_EQ(view.acked(), 1u);
  send(typed(2, "echo late\r"));
  EXPECT_EQ(std::get<proto::InputAckV2>(view.messages.back()), (proto::InputAckV2{"app-shell", 1}));
  send(proto::ResizeEventV2{3, 90, 20, "app-shell", 2});
  EXPECT_EQ(view.count<proto::ResizeAckV2>(), 3);
  send(proto::TerminalStreamExit{});
  ASSERT_TRUE(pump_until([&] { return view.count<proto::TerminalStreamExit>() == 1; }, "the stream's exit"));
}

// The app's first input reaches the task before the new shell's start event: the start keeps
// the stream the input made, so the next input follows on and a resent one is not written again.
TEST_F(ShellStream, InputBeforeTheShellsStartIsCountedOnce) {
  ASSERT_TRUE(shells().create_shell(80, 24).ok());
  send(typed(1, "echo one=$((2-1)).\r"));
  EXPECT_EQ(view.last_ack(), (proto::InputAckV2{"app-shell", 1}));
  // Typed ahead of the prompt, the output may follow the prompt on its row.
  ASSERT_TRUE(pump_until([&] { return view.model.snapshots > 0 && view.rows_ending("one=1.") == 1; },
                         "the first input's output"));

  send(typed(2, "echo two=$((1+1)).\r"));
  EXPECT_EQ(view.last_ack(), (proto::InputAckV2{"app-shell", 2}));
  send(typed(1, "echo one=$((2-1)).\r"));
  EXPECT_EQ(view.last_ack(), (proto::InputAckV2{"app-shell", 2}));
  send(typed(3, "echo three=$((1+2)).\r"));
  ASSERT_TRUE(pump_until([&] { return view.rows_ending("three=3.") == 1; }, "the third input's output"));
  EXPECT_EQ(view.rows_ending("one=1."), 1);
  EXPECT_EQ(view.rows_ending("two=2."), 1);
}

// The app closes its shell and types into a new one before the old one's exit reached the task:
// the input makes the new shell's stream, so the old exit ends nothing and the count goes on.
TEST_F(ShellStream, InputForANewShellBeforeTheOldOnesExitKeepsItsStream) {
  auto old_shell = shells().create_shell(80, 24);
  ASSERT_TRUE(old_shell.ok());
  ASSERT_TRUE(pump_until([&] { return view.model.snapshots > 0 && view.shows_row("$"); }, "the old shell's prompt"));
  ASSERT_TRUE(shells().close_shell(old_shell->descriptor.shell_id).ok());
  ASSERT_TRUE(shells().create_shell(80, 24).ok());

  send(typed(1, "echo one=$((2-1)).\r"));
  EXPECT_EQ(view.last_ack(), (proto::InputAckV2{"app-shell", 1}));
  ASSERT_TRUE(pump_until([&] { return view.rows_ending("one=1.") == 1; }, "the first input's output"));
  EXPECT_EQ(view.count<proto::TerminalStreamExit>(), 0);

  send(typed(2, "echo two=$((1+1)).\r"));
  EXPECT_EQ(view.last_ack(), (proto::InputAckV2{"app-shell", 2}));
  ASSERT_TRUE(pump_until([&] { return view.rows_ending("two=2.") == 1; }, "the second input's output"));
  EXPECT_EQ(view.count<proto::TerminalStreamExit>(), 0);
}

// Input for a shell that reads nothing never holds the task, and no acknowledgement runs ahead of
// what the shell's queue took: the rest waits unacknowledged, and input beyond what may wait is
// refused unacknowledged. Once the shell reads, what waited goes in order; the app sends the
// refused input again, and every input reaches the shell once, in order.
TEST_F(ShellStream, InputForAShellThatReadsNothingWaitsUnacknowledged) {
  ASSERT_TRUE(shells().create_shell(80, 24).ok());
  send(proto::RequestSnapshotV2{});
  ASSERT_TRUE(pump_until([&] { return view.shows_row("$"); }, "the prompt"));
  const fs::path gate = project.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  send(typed(1, "stty -echo; read g < gate\r"));
  EXPECT_EQ(view.acked(), 1u);

  // Pastes of comment lines, each counting itself into a file at its end.
  const std::string line = "#" + std::string(1022, 'x') + "\r";
  auto paste = [&](uint64_t seq) {
    std::string p;
    while (p.size() < 65536) p += line;
    return p + fmt::format("echo {} >> typed\r", seq);
  };
  const uint64_t size = paste(99).size();
  const uint64_t queue_takes = (workspace::kShellInputBacklogBytes + size - 1) / size;
  // The terminal's own buffers (64 KiB, and the line discipline's 4 KiB) take some paste too.
  const uint64_t terminal_takes = (68 * 1024 + size - 1) / size;
  const uint64_t last = 1 + queue_takes + terminal_takes + kHeldShellInputBytes / size + 8;
  {
    qv::testing::Watchdog dog(30s, "pastes into a busy shell", [&] { (void)shells().close_all_shells(); });
    for (uint64_t seq = 2; seq <= last; ++seq) send(typed(seq, paste(seq)));
  }
  const uint64_t acked = view.acked();
  EXPECT_LE(acked, 1 + queue_takes + terminal_takes) << "acknowledged beyond what the shell's queue took";
  EXPECT_GE(engine.held_shell_input_bytes(), kHeldShellInputBytes);
  ASSERT_TRUE(engine.shell_input_deadline().has_value());

  ASSERT_TRUE(open_gate(gate));
  ASSERT_TRUE(pump_and_offer_until([&] { return engine.held_shell_input_bytes() == 0; }, "the waiting input queued"));
  EXPECT_FALSE(engine.shell_input_deadline().has_value());
  const uint64_t taken = view.acked();
  EXPECT_GT(taken, acked);
  EXPECT_LT(taken, last) << "nothing was refused";
  for (uint64_t seq = taken + 1; seq <= last; ++seq) send(typed(seq, paste(seq)));
  ASSERT_TRUE(pump_and_offer_until([&] { return view.acked() == last; }, "the resent input acknowledged"));

  std::string expected;
  for (uint64_t seq = 2; seq <= last; ++seq) expected += fmt::format("{}\n", seq);
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(project.path() / "typed") && qv::testing::read_file(project.path() / "typed") == expected;
      },
      "every paste counted once, in order", 30s));
}

// Each tick sends the shells' events before the queued workspace events; once the output task
// has gone, the next tick ends the pump, also when there is nothing to send.
TEST_F(ShellStream, ThePumpSendsShellEventsFirstAndEndsWithTheOutputTask) {
  ASSERT_TRUE(shells().create_shell(80, 24).ok());
  service->emit_workspace_event(proto::GitStatusChangedEvent{"f"});
  boost::asio::io_context ctx;
  auto outbound = std::make_shared<Channel<OutboundItem>>(kOutboundCapacity);
  std::optional<Result<void>> ended;
  boost::asio::co_spawn(ctx, pump_workspace_events(service, Sender<OutboundItem>(outbound)),
                        [&](std::exception_ptr, Result<void> r) { ended = std::move(r); });
  std::vector<OutboundItem> items;
  auto got_event = [&] {
    ctx.poll();
    while (auto item = outbound->try_receive()) items.push_back(std::move(*item));
    return !items.empty() && std::holds_alternative<OutboundMessage>(items.back());
  };
  ASSERT_TRUE(eventually(got_event, "the first tick's workspace event"));
  ASSERT_GE(items.size(), 2u);
  auto* started = std::get_if<ShellEventItem>(&items.front());
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->event.kind, mirror::WorkspaceShellEvent::Kind::Start);
  for (size_t i = 0; i + 1 < items.size(); ++i) EXPECT_TRUE(std::holds_alternative<ShellEventItem>(items[i])) << i;
  EXPECT_TRUE(std::holds_alternative<proto::WorkspaceEventEnvelope>(*std::get<OutboundMessage>(items.back()).message));

  // The shell stays quiet from here: nothing to send, the pump still ends.
  (void)shells().close_all_shells();
  (void)shells().poll_shell_events();
  outbound->close();
  ASSERT_TRUE(qv::testing::run_loop(ctx, 10s, "the pump to end after the output task"));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->ok());
}

// A paired session over the loopback relay whose app speaks terminal streams, with a view of
// every workspace shell stream it got.
struct PairedShells {
  qv::testing::TempDir project;
  test::RelaySessionHarness s{qv::LaunchTarget{"/bin/sh", {}, "shell", project.path(), std::nullopt}, options()};
  ShellView view;
  size_t seen = 0;
  std::string project_id;

  static RunnerOptions options() {
    RunnerOptions o;
    o.workspace_shells = sh_options();
    return o;
  }
  // The app's hello and resume, then the project's id from cli_metadata.
  bool started() {
    s.send(proto::HelloV2{{2},
                          {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery,
                           proto::ProtocolCapability::TerminalStreams}});
    s.send(proto::ResumeV2{});
    if (!s.read_until([&] { return s.got<proto::CliMetadata>() && s.model.snapshots > 0; }, "cli_metadata"))
      return false;
    project_id = *std::get<proto::CliMetadata>(s.received.front()).project_id;
    return true;
  }
  // Reads until `done`, feeding the view what came.
  bool read(const std::function<bool()>& done, const char* what) {
    return s.read_until(
        [&] {
          for (; seen < s.received.size(); ++seen) view.take(s.received[seen]);
          return done();
        },
        what);
  }
};

// The whole road: a shell_create request, the stream's snapshot, typing, a resize and the
// stream's exit over the loopback relay; the session's end closes a shell still open.
TEST(PairedWorkspaceShell, OverTheLoopbackRelay) {
  PairedShells paired;
  ASSERT_TRUE(paired.started());
  auto& s = paired.s;
  auto& view = paired.view;
  const std::string& project_id = paired.project_id;
  auto read = [&](const std::function<bool()>& done, const char* what) { return paired.read(done, what); };
  auto request = [&](std::string id, proto::WorkspaceRequest op) {
    s.send(proto::WorkspaceRequestEnvelope{id, project_id, ~0ULL, std::nullopt, std::move(op)});
    const proto::WorkspaceResponseEnvelope* answer = nullptr;
    read(
        [&] {
          for (const auto& m : s.received)
            if (auto* r = std::get_if<proto::WorkspaceResponseEnvelope>(&m); r && r->request_id == id) answer = r;
          return answer != nullptr;
        },
        "a workspace answer");
    return answer ? answer->result : proto::WorkspaceResult(proto::WorkspaceError{});
  };

  auto created = request("create", proto::req::ShellCreate{80, 24});
  ASSERT_TRUE(std::holds_alternative<proto::WorkspaceResponse>(created));
  auto shell = std::get<12>(std::get<proto::WorkspaceResponse>(created)).descriptor;
  ASSERT_TRUE(read([&] { return view.model.snapshots > 0 && view.shows_row("$"); }, "the shell's snapshot and prompt"));
  EXPECT_EQ(view.model.cols, 80);

  s.send(to_shell(typed(1, "echo shell=$$.\r")));
  ASSERT_TRUE(read([&] { return view.number("shell").has_value(); }, "the shell's pid"));
  const long first_pid = *view.number("shell");
  s.send(to_shell(typed(2, "echo hi\r")));
  ASSERT_TRUE(read([&] { return view.shows_row("hi"); }, "hi in the app's view of the shell"));

  s.send(to_shell(proto::ResizeEventV2{1, 0, 0, "app-shell", 2}));
  ASSERT_TRUE(read([&] { return view.count<proto::ResizeAckV2>() == 1; }, "the resize ack"));
  EXPECT_EQ(terminal_size_of(first_pid), (std::pair<int, int>(1, 1)));
  auto listed = request("list", proto::req::ShellList{});
  ASSERT_TRUE(std::holds_alternative<proto::WorkspaceResponse>(listed));
  auto& shells = std::get<std::vector<proto::ShellDescriptor>>(std::get<proto::WorkspaceResponse>(listed));
  ASSERT_EQ(shells.size(), 1u);
  EXPECT_EQ(shells[0].shell_id, shell.shell_id);
  EXPECT_EQ(shells[0].cols, 1);
  EXPECT_EQ(shells[0].rows, 1);

  s.send(to_shell(proto::TerminalStreamExit{}));
  ASSERT_TRUE(read([&] { return view.count<proto::TerminalStreamExit>() == 1; }, "the stream's exit"));
  EXPECT_TRUE(eventually([&] { return process_gone(first_pid); }, "the closed shell to go"));

  // A second shell is still open when the session ends.
  auto again = request("again", proto::req::ShellCreate{80, 24});
  ASSERT_TRUE(std::holds_alternative<proto::WorkspaceResponse>(again));
  EXPECT_NE(std::get<12>(std::get<proto::WorkspaceResponse>(again)).descriptor.shell_id, shell.shell_id);
  ASSERT_TRUE(read([&] { return view.model.snapshots > 1; }, "the second shell's snapshot"));
  s.send(to_shell(typed(1, "echo second=$$.\r")));
  ASSERT_TRUE(read([&] { return view.number("second").has_value(); }, "the second shell's pid"));
  const long second_pid = *view.number("second");

  s.send(proto::InputEventV2{"app", 1, {'e', 'x', 'i', 't', '\r'}});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
  EXPECT_TRUE(eventually([&] { return process_gone(second_pid); }, "the session's end to close the open shell"));
}

// The app types into a workspace shell that reads nothing for a while (a command waits on a
// fifo) several pastes of 512 KiB, beside input the shell and the session's own child read at
// once. Nothing else on the link waits behind the pastes: the child's input is written and
// acknowledged meanwhile. No acknowledgement runs ahead of what the shell's queue took; once the
// shell reads, every input reaches it once, in order, and all are acknowledged.
TEST(PairedWorkspaceShell, InputBehindAShellThatReadsNothingIsAcknowledgedOnlyOnceQueued) {
  PairedShells paired;
  ASSERT_TRUE(paired.started());
  auto& s = paired.s;
  auto& view = paired.view;
  auto read = [&](const std::function<bool()>& done, const char* what) { return paired.read(done, what); };
  s.send(proto::WorkspaceRequestEnvelope{"create", paired.project_id, ~0ULL, std::nullopt,
                                         proto::req::ShellCreate{80, 24}});
  ASSERT_TRUE(read([&] { return view.model.snapshots > 0 && view.shows_row("$"); }, "the shell's snapshot and prompt"));
  const fs::path gate = paired.project.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path marks = paired.project.path() / "wmarks";
  auto marked = [&](const std::string& text) {
    return eventually([&] { return fs::exists(marks) && qv::testing::read_file(marks) == text; },
                      "the shell's marks to read " + text, 30s);
  };

  s.send(to_shell(typed(1, "stty -echo; echo WA >> wmarks\r")));
  ASSERT_TRUE(read([&] { return view.acked() == 1; }, "the first input's ack"));
  ASSERT_TRUE(marked("WA\n"));

  s.send(to_shell(typed(2, "read g < gate; echo WB >> wmarks\r")));
  const std::string line = "#" + std::string(1022, 'x') + "\r";
  auto paste = [&](int n) {
    std::string p;
    while (p.size() < 512 * 1024) p += line;
    return p + fmt::format("echo WT{} >> wmarks\r", n);
  };
  for (int n = 0; n < 6; ++n) s.send(to_shell(typed(3 + static_cast<uint64_t>(n), paste(n))));

  // The session's own child reads at once, acknowledged while the pastes wait.
  s.type(1, "echo main=$((40+2)).\r");
  auto main_acked = [&] {
    for (const auto& m : s.received)
      if (auto* a = std::get_if<proto::InputAckV2>(&m); a && a->highest_contiguous_input_seq == 1) return true;
    return false;
  };
  auto main_shown = [&] {
    return std::any_of(s.model.screen.begin(), s.model.screen.end(),
                       [](const auto& r) { return mirror::test::row_text(r).ends_with("main=42."); });
  };
  ASSERT_TRUE(read([&] { return main_acked() && main_shown() && view.acked() >= 2; },
                   "the child's input written and acknowledged"));
  const uint64_t size = paste(0).size();
  // What the shell's queue and the terminal's own buffers (68 KiB) can take of the pastes.
  const uint64_t takes = (workspace::kShellInputBacklogBytes + size - 1) / size + (68 * 1024 + size - 1) / size;
  EXPECT_LE(view.acked(), 2 + takes) << "acknowledged beyond what the shell's queue took";
  EXPECT_FALSE(fs::exists(marks) && qv::testing::read_file(marks) != "WA\n") << "the shell did not wait";

  ASSERT_TRUE(open_gate(gate));
  ASSERT_TRUE(read([&] { return view.acked() == 8; }, "every paste acknowledged"));
  ASSERT_TRUE(marked("WA\nWB\nWT0\nWT1\nWT2\nWT3\nWT4\nWT5\n"));

  s.send(proto::InputEventV2{"app", 2, {'e', 'x', 'i', 't', '\r'}});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
}

// The app types into a new shell the moment the answer to shell_create is read, often before the
// shell's start event has reached the session, or only once the shell's screen came. Either way,
// run after run, each input is written once and in order.
TEST(PairedWorkspaceShell, InputSentWithTheCreateAnswerIsWrittenOnceInOrder) {
  PairedShells paired;
  ASSERT_TRUE(paired.started());
  auto& s = paired.s;
  auto& view = paired.view;
  const std::string& project_id = paired.project_id;
  auto read = [&](const std::function<bool()>& done, const char* what) { return paired.read(done, what); };
  // Of the stream's messages from `from` on: the highest input acknowledged, and how many of `T`.
  auto acked = [&](size_t from) {
    uint64_t high = 0;
    for (size_t i = from; i < view.messages.size(); ++i)
      if (auto* a = std::get_if<proto::InputAckV2>(&view.messages[i]))
        high = std::max(high, a->highest_contiguous_input_seq);
    return high;
  };
  auto count_from = [&](size_t from, bool (*is)(const proto::TerminalStreamMessageV2&)) {
    return std::count_if(view.messages.begin() + static_cast<std::ptrdiff_t>(from), view.messages.end(), is);
  };
  auto screens = [&](size_t from) {
    return count_from(from, [](const auto& m) { return std::holds_alternative<proto::TerminalSnapshotV2>(m); });
  };
  auto exits = [&](size_t from) {
    return count_from(from, [](const auto& m) { return std::holds_alternative<proto::TerminalStreamExit>(m); });
  };

  struct Mode {
    const char* name;
    bool at_once;
    int runs;
  } modes[] = {{"input at once", true, 20}, {"input after the screen", false, 3}};
  int run = 0;
  for (const auto& mode : modes) {
    for (int i = 0; i < mode.runs; ++i, ++run) {
      SCOPED_TRACE(fmt::format("{}, run {}", mode.name, run));
      const size_t from = view.messages.size();
      const std::string id = fmt::format("create{}", run);
      s.send(proto::WorkspaceRequestEnvelope{id, project_id, ~0ULL, std::nullopt, proto::req::ShellCreate{80, 24}});
      const proto::WorkspaceResponseEnvelope* answer = nullptr;
      ASSERT_TRUE(read(
          [&] {
            for (const auto& m : s.received)
              if (auto* r = std::get_if<proto::WorkspaceResponseEnvelope>(&m); r && r->request_id == id) answer = r;
            return answer != nullptr;
          },
          "the answer to shell_create"));
      ASSERT_TRUE(std::holds_alternative<proto::WorkspaceResponse>(answer->result));
      if (!mode.at_once) {
        ASSERT_TRUE(read([&] { return screens(from) > 0; }, "the new shell's screen"));
      }

      const std::string file = fmt::format("typed{}", run);
      s.send(to_shell(typed(1, fmt::format("echo 1 >> {}\r", file))));
      ASSERT_TRUE(read([&] { return screens(from) > 0 && acked(from) >= 1; }, "the screen and the first input's ack"));
      s.send(to_shell(typed(2, fmt::format("echo 2 >> {}\r", file))));
      ASSERT_TRUE(read([&] { return acked(from) >= 2; }, "the second input's ack"));
      ASSERT_TRUE(eventually(
          [&] {
            return fs::exists(paired.project.path() / file) &&
                   qv::testing::read_file(paired.project.path() / file) == "1\n2\n";
          },
          "both inputs written"));

      s.send(to_shell(proto::TerminalStreamExit{}));
      ASSERT_TRUE(read([&] { return exits(from) == 1; }, "the stream's exit"));
      EXPECT_EQ(qv::testing::read_file(paired.project.path() / file), "1\n2\n");
    }
  }

  s.send(proto::InputEventV2{"app", 1, {'e', 'x', 'i', 't', '\r'}});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
}

}  // namespace workspace_shell_test
}  // namespace qv::session
