// The GUI host's workspace terminal through a whole paired session over the loopback relay: the
// host's commands drive a real workspace shell (the app's, or one attach starts), and the shell's
// events reach the host's connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/gui_host.hpp"
#include "gui_bridge/terminal_protocol.hpp"
#include "session/relay_harness.hpp"
#include "workspace/dispatch.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/line_host.hpp"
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
std::vector<gb::GuiWorkspaceTerminalEvent> host_events(const qv::testing::LineHost& host) {
  std::vector<gb::GuiWorkspaceTerminalEvent> out;
  const auto lines = host.lines(0);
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
bool host_until(const qv::testing::LineHost& host,
                const std::function<bool(const std::vector<gb::GuiWorkspaceTerminalEvent>&)>& done, const char* what) {
  if (qv::testing::eventually([&] { return done(host_events(host)); }, what, 10s, 10ms)) return true;
  std::string seen;
  const auto lines = host.lines(0);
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

TEST(PairedGuiTerminal, HostCommandsDriveARealWorkspaceShellAndItsEventsReachTheHost) {
  qv::testing::LineHost host;
  ASSERT_TRUE(host.listening());
  qv::testing::TempDir project;

  RunnerOptions options = bridged_to(host);
  test::RelaySessionHarness s(qv::LaunchTarget{"/bin/sh", {}, "shell", project.path(), std::nullopt}, options);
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

  s.send(proto::InputEventV2{"app", 1, {'e', 'x', 'i', 't', '\r'}});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
}

TEST(PairedGuiTerminal, EveryLineOfABurstOfInputCommandsReachesTheShell) {
  // A burst of more commands than the program queues waits in the host's connection rather than
  // being dropped: every line typed into `cat > FILE` lands in the file, as with a short burst.
  qv::testing::LineHost host;
  ASSERT_TRUE(host.listening());
  qv::testing::TempDir project;
  RunnerOptions options = bridged_to(host);
  test::RelaySessionHarness s(qv::LaunchTarget{"/bin/sh", {}, "shell", project.path(), std::nullopt}, options);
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

  s.send(proto::InputEventV2{"app", 1, {'e', 'x', 'i', 't', '\r'}});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
}

TEST(PairedGuiTerminal, HostInputWaitsForAShellThatIsNotReadingAndArrivesOnceInOrder) {
  // The shell's input queue fills while it sleeps: the host's commands then wait, in order, and
  // the host's writes wait with them, rather than being dropped. A line sent in two commands, as
  // a host chunking a paste sends it, arrives whole and joined to nothing else.
  struct Case {
    const char* name;
    const char* before_cat;
    bool split;
  };
  const Case cases[] = {{"a shell that reads at once", "", false},
                        {"a shell that reads nothing for 3 s", "sleep 3; ", false},
                        {"a shell that reads nothing for 3 s, each line in two", "sleep 3; ", true}};
  constexpr std::size_t kLines = 3000;
  qv::testing::LineHost host;
  ASSERT_TRUE(host.listening());
  qv::testing::TempDir project;
  RunnerOptions options = bridged_to(host);
  test::RelaySessionHarness s(qv::LaunchTarget{"/bin/sh", {}, "shell", project.path(), std::nullopt}, options);
  ASSERT_NO_FATAL_FAILURE(start_app_shell(s, host));
  if (HasFatalFailure()) return;

  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const auto file = project.path() / ("lines-" + std::to_string(n) + ".txt");
    ASSERT_TRUE(host.send(0, input_line(std::string(c.before_cat) + "cat > " + file.string() + "\r")));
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
    // The host's writes wait while the shell sleeps; its read of them then takes a few seconds.
    ASSERT_TRUE(host.send(0, burst, 60s)) << "the host's burst was not taken";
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

  s.send(proto::InputEventV2{"app", 1, {'e', 'x', 'i', 't', '\r'}});
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
}

}  // namespace paired_gui_terminal_test
}  // namespace qv::session
