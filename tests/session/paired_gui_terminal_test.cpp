// The GUI host's workspace terminal through a whole paired session over the loopback relay: the
// host's commands drive a real workspace shell (the app's, or one attach starts), and the shell's
// events reach the host's connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/gui_host.hpp"
#include "gui_bridge/terminal_connection.hpp"
#include "gui_bridge/terminal_protocol.hpp"
#include "session/relay_harness.hpp"
#include "workspace/dispatch.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/line_host.hpp"
#include "support/relay_test_util.hpp"
#include "support/sh_env.hpp"

namespace qv::session {
namespace paired_gui_terminal_test {

using namespace std::chrono_literals;
namespace gb = qv::gui_bridge;

const proto::WorkspaceResponseEnvelope* answer(const std::vector<proto::PlainMsg>& received, const std::string& id) {
  for (const auto& m : received)
    if (auto* r = std::get_if<proto::WorkspaceResponseEnvelope>(&m); r && r->request_id == id) return r;
  return nullptr;
}

std::string command_line(std::string_view payload) {
  return R"({"token":"w","message":{"direction":"command","payload":)" + std::string(payload) + "}}\n";
}
std::string input_line(std::string_view typed) {
  return command_line(R"({"kind":"input","bytes":")" +
                      gb::encode_gui_base64(std::vector<std::uint8_t>(typed.begin(), typed.end())) + "\"}");
}

// What the host has been told, heartbeats left out; a line the host cannot decode
// fails the test.
std::vector<gb::GuiWorkspaceTerminalEvent> host_events(const qv::testing::LineHost& host, std::size_t conn = 0) {
  std::vector<gb::GuiWorkspaceTerminalEvent> out;
  const auto lines = host.lines(conn);
  for (const auto& line : lines) {
    auto env = gb::decode_gui_terminal_envelope(line.text);
    if (!env) {
      ADD_FAILURE() << "the host cannot decode " << line.text;
      continue;
    }
    EXPECT_EQ(env->token, "w");
    auto* event = std::get_if<gb::GuiWorkspaceTerminalEvent>(&env->message.body);
    if (event == nullptr) {
      ADD_FAILURE() << "a command line sent to the host: " << line.text;
      continue;
    }
    if (!std::holds_alternative<gb::gui_event::Heartbeat>(*event)) out.push_back(*event);
  }
  return out;
}

std::string host_output(const std::vector<gb::GuiWorkspaceTerminalEvent>& events, const std::string& shell_id) {
  std::string text;
  for (const auto& e : events)
    if (auto* o = std::get_if<gb::gui_event::Output>(&e); o && o->shell_id == shell_id)
      text.append(o->bytes.begin(), o->bytes.end());
  return text;
}

// Waits for what the host has been told to satisfy `done`; on a time-out, shows what it got.
// On the host's connection `conn`.
bool host_until(const qv::testing::LineHost& host,
                const std::function<bool(const std::vector<gb::GuiWorkspaceTerminalEvent>&)>& done, const char* what,
                std::size_t conn = 0) {
  if (qv::testing::eventually([&] { return done(host_events(host, conn)); }, what, 10s, 10ms)) return true;
  std::string seen;
  const auto lines = host.lines(conn);
  for (const auto& line : lines) seen += "\n  " + line.text;
  ADD_FAILURE() << "the host got:" << seen;
  return false;
}

// A session whose GUI bridge's workspace terminal connects to `host`, with real workspace shells.
RunnerOptions bridged_to(const qv::testing::LineHost& host) {
  RunnerOptions options;
  options.gui =
      std::make_shared<app::GuiBridgeHost>(qv::Env::fixed({{"QUORVANE_GUI_BRIDGE", "1"},
                                                           {"QUORVANE_GUI_WORKSPACE_TERMINAL_ADDR", host.addr()},
                                                           {"QUORVANE_GUI_WORKSPACE_TERMINAL_TOKEN", "w"}}));
  options.workspace_shells = workspace::ShellOptions{[] { return qv::testing::sh_environment(); }};
  return options;
}

// The app types `exit` into the session's shell, which ends the session without an error.
void exit_session(test::RelaySessionHarness& s) {
  s.send(proto::InputEventV2{"app", 1, {'e', 'x', 'i', 't', '\r'}});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
}

// A paired session over the loopback relay, its shell /bin/sh in `project`, whose GUI bridge's
// workspace terminal connects to `host`.
class PairedGuiTerminal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.listening()); }

  qv::testing::LineHost host;
  qv::testing::TempDir project;
  test::RelaySessionHarness s{qv::LaunchTarget{"/bin/sh", {}, "shell", project.path(), std::nullopt}, bridged_to(host)};
};

struct AppShell {
  std::string project_id;
  std::string shell_id;
};

// The app joins and starts a workspace shell, and the host hears of its start: with the shell's id,
// as its first event.
void start_app_shell(test::RelaySessionHarness& s, const qv::testing::LineHost& host, AppShell* shell = nullptr) {
  s.send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  s.send(proto::ResumeV2{});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::CliMetadata>() && s.model.snapshots > 0; }, "cli_metadata"));
  const std::string project_id = *std::get<proto::CliMetadata>(s.received.front()).project_id;
  s.send(proto::WorkspaceRequestEnvelope{"create", project_id, ~0ULL, std::nullopt, proto::req::ShellCreate{80, 24}});
  ASSERT_TRUE(s.read_until([&] { return answer(s.received, "create") != nullptr; }, "the shell_create answer"));
  const auto& created = std::get<proto::WorkspaceResponse>(answer(s.received, "create")->result);
  const std::string id = std::get<workspace::answer_kind::kShellCreated>(created).descriptor.shell_id;
  const gb::GuiWorkspaceTerminalEvent started = gb::gui_event::Started{id};
  ASSERT_TRUE(host_until(
      host, [&](const auto& ev) { return std::find(ev.begin(), ev.end(), started) != ev.end(); }, "the shell's start"));
  if (shell) *shell = {project_id, id};
}

TEST_F(PairedGuiTerminal, HostCommandsDriveARealWorkspaceShellAndItsEventsReachTheHost) {
  // The host hears of the workspace terminal with the shell's first event: the app starts one.
  AppShell shell;
  ASSERT_NO_FATAL_FAILURE(start_app_shell(s, host, &shell));
  const std::string& project_id = shell.project_id;
  const std::string& shell_id = shell.shell_id;
  EXPECT_EQ(host.lines(0).front().text, R"({"token":"w","message":{"direction":"event","payload":{"kind":"ready"}}})"
                                        "\n");

  // attach reuses the app's shell; input types into it; resize sizes its terminal.
  host.send(0, command_line(R"({"kind":"attach"})") + input_line("echo gui-$((6*7))\r") +
                   command_line(R"({"kind":"resize","cols":100,"rows":30})"));
  ASSERT_TRUE(host_until(
      host, [&](const auto& ev) { return host_output(ev, shell_id).find("gui-42") != std::string::npos; },
      "the shell's answer gui-42"));
  host.send(0, input_line("stty size\r"));
  ASSERT_TRUE(host_until(
      host, [&](const auto& ev) { return host_output(ev, shell_id).find("30 100") != std::string::npos; },
      "the shell's size 30 100"));

  // close ends the shell, and the host hears of its end.
  host.send(0, command_line(R"({"kind":"close"})"));
  const gb::GuiWorkspaceTerminalEvent exited = gb::gui_event::Exit{shell_id, std::nullopt};
  ASSERT_TRUE(host_until(
      host, [&](const auto& ev) { return !ev.empty() && ev.back() == exited; }, "the shell's exit"));
  const auto events = host_events(host);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return std::holds_alternative<gb::gui_event::Started>(e); }),
            1)
      << "attach must reuse the app's shell";
  s.send(proto::WorkspaceRequestEnvelope{"list", project_id, ~0ULL, std::nullopt, proto::req::ShellList{}});
  ASSERT_TRUE(s.read_until([&] { return answer(s.received, "list") != nullptr; }, "the shell_list answer"));
  EXPECT_TRUE(std::get<workspace::answer_kind::kShellList>(
                  std::get<proto::WorkspaceResponse>(answer(s.received, "list")->result))
                  .empty());

  // With no shell left, attach starts one of 80 x 24, and the host hears of it.
  host.send(0, command_line(R"({"kind":"attach"})") + input_line("stty size\r"));
  std::string second;
  ASSERT_TRUE(host_until(
      host,
      [&](const auto& ev) {
        for (const auto& e : ev)
          if (auto* st = std::get_if<gb::gui_event::Started>(&e); st && st->shell_id != shell_id) second = st->shell_id;
        return !second.empty() && host_output(ev, second).find("24 80") != std::string::npos;
      },
      "a new shell of 24 80"));
  host.send(0, command_line(R"({"kind":"close"})"));
  const gb::GuiWorkspaceTerminalEvent second_exited = gb::gui_event::Exit{second, std::nullopt};
  ASSERT_TRUE(host_until(
      host, [&](const auto& ev) { return !ev.empty() && ev.back() == second_exited; }, "the new shell's exit"));

  ASSERT_NO_FATAL_FAILURE(exit_session(s));
}

TEST_F(PairedGuiTerminal, EveryLineOfABurstOfInputCommandsReachesTheShell) {
  // A burst of more commands than the program queues waits in the host's connection rather than
  // being dropped: every line typed into `cat > FILE` lands in the file, as with a short burst.
  ASSERT_NO_FATAL_FAILURE(start_app_shell(s, host));
  if (HasFatalFailure()) return;

  for (std::size_t lines : {std::size_t{500}, std::size_t{3000}}) {
    const auto file = project.path() / ("burst-" + std::to_string(lines) + ".txt");
    ASSERT_TRUE(host.send(0, input_line("cat > " + file.string() + "\r")));
    ASSERT_TRUE(qv::testing::eventually([&] { return std::filesystem::exists(file); }, "cat to open " + file.string()));
    std::string burst;
    for (std::size_t i = 0; i < lines; ++i) burst += input_line("k\n");
    ASSERT_TRUE(host.send(0, burst));
    std::string expected;
    for (std::size_t i = 0; i < lines; ++i) expected += "k\n";
    const bool all = qv::testing::eventually([&] { return qv::testing::read_file(file).size() >= expected.size(); },
                                             "all " + std::to_string(lines) + " lines in the file", 20s, 10ms);
    ASSERT_TRUE(host.send(0, input_line("\x04")));
    const std::string got = qv::testing::read_file(file);
    EXPECT_TRUE(all) << "the file holds " << std::count(got.begin(), got.end(), '\n') << " of " << lines << " lines";
    EXPECT_EQ(got, expected) << lines << " lines";
  }
  ASSERT_TRUE(host.send(0, command_line(R"({"kind":"close"})")));

  ASSERT_NO_FATAL_FAILURE(exit_session(s));
}

TEST_F(PairedGuiTerminal, HostInputWaitsForAShellThatIsNotReadingAndArrivesOnceInOrder) {
  // The shell's input queue fills while it reads nothing: the host's commands then wait, in
  // order, and the host's writes wait with them, rather than being dropped. A line sent in two
  // commands, as a host chunking a paste sends it, arrives whole and joined to nothing else.
  struct Case {
    const char* name;
    bool held;  // the shell reads nothing until the host's commands wait for it
    bool split;
  };
  const Case cases[] = {{"a shell that reads at once", false, false},
                        {"a shell that reads nothing until they wait", true, false},
                        {"a shell that reads nothing until they wait, each line in two", true, true}};
  constexpr std::size_t kLines = 3000;
  ASSERT_NO_FATAL_FAILURE(start_app_shell(s, host));
  if (HasFatalFailure()) return;

  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const auto file = project.path() / ("lines-" + std::to_string(n) + ".txt");
    const auto gate = project.path() / ("let-" + std::to_string(n));
    const std::string wait = c.held ? "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done; " : "";
    ASSERT_TRUE(host.send(0, input_line(wait + "cat > " + file.string() + "\r")));
    // About 1 KiB a line, numbered, so a line lost, doubled, moved or joined to another shows.
    std::string burst, expected;
    for (std::size_t i = 0; i < kLines; ++i) {
      std::string line = "L" + std::to_string(i) + "_";
      line += std::string(1023 - line.size(), static_cast<char>('a' + i % 26)) + "\n";
      expected += line;
      if (c.split) {
        burst += input_line(line.substr(0, line.size() / 2)) + input_line(line.substr(line.size() / 2));
      } else {
        burst += input_line(line);
      }
    }
    // The host's writes wait while the shell reads nothing; its read of them then takes a few seconds.
    const auto mark = link::testing::log_mark();
    bool sent = false;
    std::thread sender([&] { sent = host.send(0, burst, 60s); });
    if (c.held) {
      // The case guarded: the host's commands wait for the shell before it reads any.
      EXPECT_TRUE(qv::testing::eventually(
          [&] { return link::testing::log_since(mark).find("GUI terminal input waits") != std::string::npos; },
          "the host's commands to wait for the shell", 30s, 20ms));
      EXPECT_FALSE(std::filesystem::exists(file)) << "the shell read before the test let it";
      std::ofstream(gate).put('\n');
    }
    sender.join();
    ASSERT_TRUE(sent) << "the host's burst was not taken";
    const bool all = qv::testing::eventually(
        [&] {
          std::error_code ec;
          const auto size = std::filesystem::file_size(file, ec);
          return !ec && size >= expected.size();
        },
        "all " + std::to_string(kLines) + " lines in the file", 60s, 20ms);
    ASSERT_TRUE(host.send(0, input_line("\x04")));
    const std::string got = qv::testing::read_file(file);
    EXPECT_TRUE(all) << "the file holds " << std::count(got.begin(), got.end(), '\n') << " of " << kLines << " lines";
    if (got != expected) {
      // The first line that differs, not 3 MiB of text.
      std::size_t at = 0;
      while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
      const std::size_t line_start = expected.rfind('\n', at == 0 ? 0 : at - 1);
      const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
      ADD_FAILURE() << "the file differs from line " << std::count(expected.begin(), expected.begin() + from, '\n')
                    << ": it has " << got.substr(from, 40) << "... where the host sent " << expected.substr(from, 40)
                    << "...";
    }
  }
  ASSERT_TRUE(host.send(0, command_line(R"({"kind":"close"})")));

  ASSERT_NO_FATAL_FAILURE(exit_session(s));
}

// `count` lines of `size` bytes, LF included, numbered from `from` after `tag`, so a line lost,
// doubled, moved or spliced into another shows.
std::string numbered_lines(char tag, std::size_t from, std::size_t count, std::size_t size) {
  std::string out;
  for (std::size_t i = from; i < from + count; ++i) {
    std::string line = tag + std::to_string(i) + "_";
    out += line + std::string(size - 1 - line.size(), static_cast<char>('a' + i % 26)) + "\n";
  }
  return out;
}

// Each line typed by an input command of its own.
std::string as_input_commands(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    out += input_line(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

// Empty when equal; else the first line that differs, not megabytes of text.
std::string first_difference(const std::string& got, const std::string& expected) {
  if (got == expected) return {};
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  const std::size_t line_start = at == 0 ? std::string::npos : expected.rfind('\n', at - 1);
  const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
  return "line " + std::to_string(std::count(expected.begin(), expected.begin() + from, '\n')) + " is " +
         got.substr(from, 24) + "... where the host sent " + expected.substr(from, 24) + "... (" +
         std::to_string(got.size()) + " of " + std::to_string(expected.size()) + " bytes)";
}

// A pseudo terminal holds this much input its reader does not read, at most: the line
// discipline's 4 KiB and the kernel's 64 KiB of buffers before it.
constexpr std::size_t kPtyHoldsBytes = 68 * 1024;
// Lines of `size` bytes the program's side can hold, at most, without the host's connection:
// the shell's queue and its terminal, then the session's commands.
std::size_t session_holds_lines(std::size_t size) {
  return (workspace::kShellInputBacklogBytes + kPtyHoldsBytes) / size + 1 +
         std::min(kGuiCommandsInFlight, kGuiCommandBytesInFlight / size + 1);
}
// ... and the bridge's queue and the line its reader has in hand.
std::size_t program_holds_lines(std::size_t size) {
  return session_holds_lines(size) + std::min(gb::kGuiMaxQueuedCommands, gb::kGuiMaxQueuedCommandBytes / size + 1) + 1;
}

// The bytes of connection `conn` the program's side has not taken once it takes no more: none
// when all were taken, else as many as do not fit while its reader waits with a line in hand.
std::optional<std::size_t> settled_unsent(const qv::testing::LineHost& host, std::size_t conn) {
  std::size_t last = host.unsent(conn);
  auto since = std::chrono::steady_clock::now();
  if (!qv::testing::eventually(
          [&] {
            const std::size_t now = host.unsent(conn);
            if (now != last) {
              last = now;
              since = std::chrono::steady_clock::now();
            }
            return now == 0 || std::chrono::steady_clock::now() - since >= 1s;
          },
          "the program's side to take what it will on host connection " + std::to_string(conn), 60s, 10ms)) {
    return std::nullopt;
  }
  return last;
}

// The host closes its connection once the program's side takes no more of it, and waits for the
// program's next one. What was not taken at the close; none (and a failure) when the program does
// not connect again.
std::optional<std::size_t> host_reconnects(qv::testing::LineHost& host, std::size_t& conn) {
  const auto last = settled_unsent(host, conn);
  if (!last) return std::nullopt;
  host.stop();
  host.listen();
  ++conn;
  if (!host.listening() || !qv::testing::eventually([&] { return !host.lines(conn).empty(); },
                                                    "the program to connect to the host again", 30s, 10ms)) {
    return std::nullopt;
  }
  return last;
}

// Empty when `got` is the first `k` lines of `first` (every line the program had taken at least,
// `taken` bytes of it) and then all of `second`; else what differs.
std::string prefix_then_all(const std::string& got, const std::string& first, std::size_t taken,
                            const std::string& second) {
  const std::size_t split = got.size() >= second.size() ? got.size() - second.size() : 0;
  if (got.compare(0, split, first, 0, split) == 0 && (split == 0 || first[split - 1] == '\n') && split >= taken &&
      got.compare(split, std::string::npos, second) == 0) {
    return {};
  }
  // The likeliest fault: lines out of order, which the plain comparison shows best.
  return first_difference(got, first + second) + "; the program had taken " + std::to_string(taken) +
         " bytes of the first connection's lines";
}

TEST_F(PairedGuiTerminal, HostCommandsFromBeforeAndAfterAReconnectRunOnceInTheOrderSent) {
  // The host types numbered lines into `cat > FILE` on one connection, closes it once the
  // program's side takes no more of them, and types more on the next one. With a shell that reads
  // at once that is an ordinary reconnect, all lines taken. With one that reads nothing until the
  // test lets it, the first connection's reader waits with lines in hand (more come than the
  // program holds in its queues, so some are not even taken) when the second one's come: every
  // line the program took must still reach the shell once, in the order sent, before the second
  // connection's, the two unmixed.
  constexpr std::size_t kLineBytes = 256;
  struct Case {
    const char* name;
    bool busy;
    std::size_t first;
    std::size_t second;
  };
  const Case cases[] = {
      {"nothing waits", false, 200, 200},
      {"the first connection's lines wait for a busy shell", true, program_holds_lines(kLineBytes) + 200, 100}};
  ASSERT_NO_FATAL_FAILURE(start_app_shell(s, host));
  if (HasFatalFailure()) return;

  std::size_t conn = 0;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const auto file = project.path() / ("order-" + std::to_string(n) + ".txt");
    const auto gate = project.path() / ("gate-" + std::to_string(n));
    if (c.busy) {
      ASSERT_TRUE(host.send(conn, input_line("while [ ! -e " + gate.string() + " ]; do sleep 0.05; done; cat > " +
                                             file.string() + "\r")));
    } else {
      ASSERT_TRUE(host.send(conn, input_line("cat > " + file.string() + "\r")));
      ASSERT_TRUE(qv::testing::eventually([&] { return std::filesystem::exists(file); }, "cat to open the file"));
    }
    std::string first = numbered_lines('A', 0, c.first, kLineBytes);
    const std::string second = numbered_lines('B', 0, c.second, kLineBytes);
    std::string first_sent = as_input_commands(first);
    ASSERT_TRUE(host.send(conn, first_sent, 60s)) << "the first connection's lines were not sent";
    // A program's side whose kernel buffers take all of them as well gets more, until not all fit.
    for (std::size_t count = c.first; c.busy && settled_unsent(host, conn) == std::size_t{0} && count < 20 * c.first;
         count += 200) {
      const std::string more = numbered_lines('A', count, 200, kLineBytes);
      first += more;
      first_sent += as_input_commands(more);
      ASSERT_TRUE(host.send(conn, as_input_commands(more), 60s)) << "more of the first connection's lines";
    }
    const auto unsent = host_reconnects(host, conn);
    ASSERT_TRUE(unsent);
    // Lines the program had taken whole at the close: each is as long on the wire.
    const std::size_t lines_sent = first.size() / kLineBytes;
    const std::size_t taken = (first_sent.size() - *unsent) / (first_sent.size() / lines_sent) * kLineBytes;
    ASSERT_TRUE(host.send(conn, as_input_commands(second), 60s)) << "the second connection's lines were not sent";
    if (c.busy) {
      ASSERT_TRUE(qv::testing::eventually([&] { return host.unsent(conn) == 0; },
                                          "the program's side to take the second connection's lines", 30s, 10ms));
      // The case guarded: the shell has carried out nothing, the first connection's reader waits
      // with lines in hand (the program's side took no more of them), and the second one's wait.
      EXPECT_GT(*unsent, 0u) << "the program's side took every line of the first connection";
      EXPECT_FALSE(std::filesystem::exists(file)) << "the shell read before the test let it";
      std::ofstream(gate).put('\n');
    } else {
      EXPECT_EQ(*unsent, 0u);
    }
    // Every line the program took, then the second connection's last one.
    const std::string last = second.substr(second.size() - kLineBytes);
    const bool all = qv::testing::eventually(
        [&] {
          const std::string got = qv::testing::read_file(file);
          return got.size() >= taken + second.size() && got.ends_with(last);
        },
        "every line in the file", 60s, 20ms);
    ASSERT_TRUE(host.send(conn, input_line("\x04")));
    EXPECT_TRUE(all);
    EXPECT_EQ(prefix_then_all(qv::testing::read_file(file), first, taken, second), "");
  }

  ASSERT_NO_FATAL_FAILURE(exit_session(s));
}

// Whether a process whose command line has `arg` as an argument runs.
bool process_runs_with(const std::string& arg) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(std::string(1, '\0') + arg + std::string(1, '\0')) != std::string::npos) return true;
  }
  return false;
}

// The shell runs `sleep ARG` (found by its argument) and `lines` lines of `size` bytes the host
// types on connection `conn` wait for it. The log's mark from before that input; none, and a
// failure, when the sleep does not start or the input is not seen waiting.
std::optional<std::size_t> input_waits_behind_sleep(qv::testing::LineHost& host, std::size_t conn,
                                                    const std::string& sleep_arg, std::size_t lines, std::size_t size) {
  if (!host.send(conn, input_line("sleep " + sleep_arg + "\r")) ||
      !qv::testing::eventually([&] { return process_runs_with(sleep_arg); }, "the shell's sleep", 30s, 20ms)) {
    ADD_FAILURE() << "the shell's sleep " << sleep_arg << " did not start";
    return std::nullopt;
  }
  const auto mark = link::testing::log_mark();
  if (lines == 0) return mark;
  if (!host.send(conn, as_input_commands(numbered_lines('F', 0, lines, size)), 60s)) {
    ADD_FAILURE() << "the host's input was not taken up to where it waits";
    return std::nullopt;
  }
  // The case guarded: the host's input waits for the shell.
  if (!qv::testing::eventually(
          [&] { return link::testing::log_since(mark).find("GUI terminal input waits") != std::string::npos; },
          "the host's input to wait for the shell", 30s, 20ms)) {
    return std::nullopt;
  }
  return mark;
}

// How often `text` stands in `log`.
std::size_t times_in(const std::string& log, std::string_view text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The id of a shell the host heard start other than `old`; empty while there is none.
std::string other_started(const std::vector<gb::GuiWorkspaceTerminalEvent>& events, const std::string& old) {
  std::string id;
  for (const auto& e : events)
    if (auto* st = std::get_if<gb::gui_event::Started>(&e); st && st->shell_id != old) id = st->shell_id;
  return id;
}

// The size the workspace gives shell `id`, as the app lists it; none when it is not listed.
std::optional<std::pair<std::uint16_t, std::uint16_t>> listed_size(test::RelaySessionHarness& s,
                                                                   const std::string& project_id,
                                                                   const std::string& id) {
  static int asked = 0;
  const std::string request = "list-" + std::to_string(++asked);
  s.send(proto::WorkspaceRequestEnvelope{request, project_id, ~0ULL, std::nullopt, proto::req::ShellList{}});
  if (!s.read_until([&] { return answer(s.received, request) != nullptr; }, "the shell_list answer")) return {};
  const auto& listed = std::get<workspace::answer_kind::kShellList>(
      std::get<proto::WorkspaceResponse>(answer(s.received, request)->result));
  for (const auto& d : listed)
    if (d.shell_id == id) return std::pair{d.cols, d.rows};
  return {};
}

TEST_F(PairedGuiTerminal, AHostsResizeAndCloseDoNotWaitBehindInputItsShellDoesNotRead) {
  // The shell sleeps and reads nothing. The host's resize and close must reach it at once: with
  // nothing waiting; with the host's input waiting in the session (the connection's reader still
  // reads, and they come on that connection); and with input waiting in the connection too (its
  // reader waits, so they come on the host's next connection). The close ends the shell and its
  // sleep and drops the input held for it, saying so once; the shell the host attaches next gets
  // none of it.
  constexpr std::size_t kLineBytes = 256;
  struct Case {
    const char* name;
    std::size_t lines;
    bool reconnect;
  };
  const Case cases[] = {
      {"nothing waits", 0, false},
      {"input waits in the session", session_holds_lines(kLineBytes) + 300, false},
      {"input waits in the connection too, and the host connects again", program_holds_lines(kLineBytes) + 200, true},
  };
  AppShell shell;
  ASSERT_NO_FATAL_FAILURE(start_app_shell(s, host, &shell));
  if (HasFatalFailure()) return;

  std::size_t conn = 0;
  std::string shell_id = shell.shell_id;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string sleep_arg = "1000." + std::to_string(n + 1);
    const auto mark = input_waits_behind_sleep(host, conn, sleep_arg, c.lines, kLineBytes);
    ASSERT_TRUE(mark);
    if (c.reconnect) {
      ASSERT_TRUE(host_reconnects(host, conn));
    }

    const std::uint16_t cols = static_cast<std::uint16_t>(100 + n);
    ASSERT_TRUE(host.send(conn, command_line(R"({"kind":"resize","cols":)" + std::to_string(cols) + R"(,"rows":30})")));
    const std::pair<std::uint16_t, std::uint16_t> sized{cols, 30};
    EXPECT_TRUE(qv::testing::eventually([&] { return listed_size(s, shell.project_id, shell_id) == sized; },
                                        "the host's resize to reach the shell", 30s, 50ms));
    ASSERT_TRUE(host.send(conn, command_line(R"({"kind":"close"})")));
    const gb::GuiWorkspaceTerminalEvent exited = gb::gui_event::Exit{shell_id, std::nullopt};
    ASSERT_TRUE(host_until(
        host, [&](const auto& ev) { return std::find(ev.begin(), ev.end(), exited) != ev.end(); },
        "the shell's exit after the host's close", conn));
    EXPECT_TRUE(qv::testing::eventually([&] { return !process_runs_with(sleep_arg); },
                                        "the sleep to end with its shell", 30s, 20ms));
    const std::string log = link::testing::log_since(*mark);
    EXPECT_EQ(times_in(log, "dropping GUI terminal commands"), c.lines > 0 ? 1u : 0u) << log;
    EXPECT_EQ(log.find("has read the input it was behind on"), std::string::npos) << log;

    // The next shell the host attaches gets nothing of what waited.
    ASSERT_TRUE(host.send(conn, command_line(R"({"kind":"attach"})") + input_line("echo fresh-$((6*7))\r")));
    std::string next;
    ASSERT_TRUE(host_until(
        host,
        [&](const auto& ev) {
          next = other_started(ev, shell_id);
          return !next.empty() && host_output(ev, next).find("fresh-42") != std::string::npos;
        },
        "a new shell's answer fresh-42", conn));
    const std::string fresh = host_output(host_events(host, conn), next);
    EXPECT_EQ(fresh.find('F'), std::string::npos) << "the new shell got input held for the closed one: " << fresh;
    shell_id = next;
  }

  ASSERT_NO_FATAL_FAILURE(exit_session(s));
}

TEST_F(PairedGuiTerminal, AHostThatClosesAttachesAndSizesAtOnceGetsANewShellOfItsSize) {
  // The shell sleeps and the host's input waits in the session. The host sends its close, an
  // attach and the new shell's size at once, as a host does that gives up on a shell: the close
  // passes the input that waits, but what follows it keeps its order, so the new shell has the
  // host's size.
  constexpr std::size_t kLineBytes = 256;
  AppShell shell;
  ASSERT_NO_FATAL_FAILURE(start_app_shell(s, host, &shell));
  if (HasFatalFailure()) return;

  // The case guarded: the session holds all the input it may.
  ASSERT_TRUE(input_waits_behind_sleep(host, 0, "1000.8", session_holds_lines(kLineBytes) + 300, kLineBytes));
  ASSERT_TRUE(settled_unsent(host, 0));

  ASSERT_TRUE(host.send(0, command_line(R"({"kind":"close"})") + command_line(R"({"kind":"attach"})") +
                               command_line(R"({"kind":"resize","cols":120,"rows":33})") +
                               input_line("echo sized-$(stty size)\r")));
  std::string next;
  ASSERT_TRUE(host_until(
      host,
      [&](const auto& ev) {
        next = other_started(ev, shell.shell_id);
        const std::string out = next.empty() ? std::string() : host_output(ev, next);
        for (auto at = out.find("sized-"); at != std::string::npos; at = out.find("sized-", at + 1))
          if (at + 6 < out.size() && out[at + 6] >= '0' && out[at + 6] <= '9') return true;
        return false;
      },
      "a new shell's answer sized-ROWS COLS"));
  const std::string out = host_output(host_events(host), next);
  EXPECT_NE(out.find("sized-33 120"), std::string::npos) << out;
  EXPECT_FALSE(process_runs_with("1000.8"));

  ASSERT_NO_FATAL_FAILURE(exit_session(s));
}

TEST_F(PairedGuiTerminal, InputHeldForAShellThatEndsIsDroppedAndLoggedOnce) {
  // The host's input waits for a shell that sleeps, and the app closes that shell. What waited is
  // dropped and the log says so once: not that the shell read it, and not again for input the
  // host types after a close of its own that found no shell.
  constexpr std::size_t kLineBytes = 256;
  AppShell shell;
  ASSERT_NO_FATAL_FAILURE(start_app_shell(s, host, &shell));
  if (HasFatalFailure()) return;

  const std::size_t lines = (workspace::kShellInputBacklogBytes + kPtyHoldsBytes) / kLineBytes + 200;
  const auto mark = input_waits_behind_sleep(host, 0, "1000.7", lines, kLineBytes);
  ASSERT_TRUE(mark);

  s.send(proto::WorkspaceRequestEnvelope{"close", shell.project_id, ~0ULL, std::nullopt,
                                         proto::req::ShellClose{shell.shell_id}});
  ASSERT_TRUE(s.read_until([&] { return answer(s.received, "close") != nullptr; }, "the shell_close answer"));
  // A close and input that find no shell, then a new shell: its answer shows all came through.
  ASSERT_TRUE(host.send(0, command_line(R"({"kind":"close"})") + input_line("echo lost\r") +
                               command_line(R"({"kind":"attach"})") + input_line("echo done-$((6*7))\r")));
  ASSERT_TRUE(host_until(
      host,
      [&](const auto& ev) {
        const std::string next = other_started(ev, shell.shell_id);
        return !next.empty() && host_output(ev, next).find("done-42") != std::string::npos;
      },
      "a new shell's answer done-42"));
  const std::string log = link::testing::log_since(*mark);
  EXPECT_EQ(times_in(log, "dropping GUI terminal commands"), 1u) << log;
  EXPECT_EQ(log.find("has read the input it was behind on"), std::string::npos) << log;

  ASSERT_NO_FATAL_FAILURE(exit_session(s));
}

}  // namespace paired_gui_terminal_test
}  // namespace qv::session
