#include "app/gui_host.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link/relay_errors.hpp"
#include "session/link_status.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/line_host.hpp"
#include "support/relay_test_util.hpp"

namespace qv::app {
namespace gui_host_test {

using namespace std::chrono_literals;
using proto::RelayErrorCode;
using Vars = std::map<std::string, std::string, std::less<>>;

// Bridge on, the state host's address and the token "a\"b".
Vars state_vars(const qv::testing::LineHost& host) {
  return {{"QUORVANE_GUI_BRIDGE", "1"}, {"QUORVANE_GUI_STATE_ADDR", host.addr()}, {"QUORVANE_GUI_STATE_TOKEN", "a\"b"}};
}

std::string revision_prefix(size_t revision) {
  return R"({"token":"a\"b","snapshot":{"revision":)" + std::to_string(revision);
}

TEST(SessionRelayErrors, AreLoggedCleanAndReportedToTheGuiHost) {
  qv::link::testing::relay_test_log();
  qv::testing::LineHost host;
  auto vars = state_vars(host);
  vars.erase("QUORVANE_GUI_BRIDGE");
  vars.emplace("QUORVANE_GUI_SESSION_ID", "g 1");
  GuiBridgeHost off(qv::Env::fixed(vars));
  vars.emplace("QUORVANE_GUI_BRIDGE", "1");
  GuiBridgeHost on(qv::Env::fixed(vars));
  const size_t mark = qv::link::testing::log_mark();
  // With the bridge off the error is only logged: nothing reaches the host, no revision is used.
  link::report_relay_error("off", RelayErrorCode::RateLimited, off);
  link::report_relay_error("slow\ndown\x1b\xc2\x85!", RelayErrorCode::RateLimited, on);
  EXPECT_EQ(host.wait_line(0, 0).text,
            revision_prefix(1) + R"(,"state":"error","code":"rate_limited","retryable":true,"message":"slowdown!"}})"
                                 "\n");
  link::report_relay_error("", std::nullopt, on);
  EXPECT_EQ(host.wait_line(0, 1).text, revision_prefix(2) +
                                           R"(,"state":"error","code":"unknown","retryable":false,"message":""}})"
                                           "\n");
  EXPECT_EQ(host.accepted(), 1u);
  const std::string log = qv::link::testing::log_since(mark);
  EXPECT_NE(log.find("WARN quorvane: relay error gui_session=g1 code=rate_limited retryable=true message=slowdown!\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN quorvane: relay error gui_session=g1 code=unknown retryable=false message=\n"),
            std::string::npos)
      << log;
}

// Each link state of the app terminal is logged by its word and reaches the host as its state.
TEST(GuiLinkStates, FollowTheAppTerminalStatus) {
  qv::link::testing::relay_test_log();
  qv::testing::LineHost host;
  auto vars = state_vars(host);
  vars.emplace("QUORVANE_GUI_SESSION_ID", "s-2");
  GuiBridgeHost observer(qv::Env::fixed(vars));
  const struct {
    link::LinkState state;
    std::string_view log;
    std::string_view host;
  } cases[] = {
      {link::LinkState::Disconnected, "INFO quorvane: app terminal disconnected gui_session=s-2\n", "wait"},
      {link::LinkState::Syncing, "INFO quorvane: app terminal syncing gui_session=s-2\n", "syncing"},
      {link::LinkState::Live, "INFO quorvane: app terminal live gui_session=s-2\n", "paired"},
  };
  size_t revision = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const size_t mark = qv::link::testing::log_mark();
    session::report_app_terminal_status(c.state, observer);
    EXPECT_EQ(host.wait_line(0, revision).text,
              revision_prefix(revision + 1) + R"(,"state":")" + std::string(c.host) + "\"}}\n");
    ++revision;
    const std::string log = qv::link::testing::log_since(mark);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// Without an observer of the host's, the status is only logged, by its word and without an id.
TEST(GuiLinkStates, AQuietObserverOnlyLogs) {
  qv::link::testing::relay_test_log();
  session::SessionObserver quiet;
  const size_t mark = qv::link::testing::log_mark();
  session::report_app_terminal_status(link::LinkState::Live, quiet);
  const std::string log = qv::link::testing::log_since(mark);
  EXPECT_NE(log.find("INFO quorvane: app terminal live\n"), std::string::npos) << log;
}

// Stores `size` in the host's word the way the host does, through its resize file.
void give_size(GuiBridgeHost& host, const std::filesystem::path& file, platform::TermSize size) {
  qv::testing::write_file(file, std::to_string(size.cols) + " " + std::to_string(size.rows) + "\n");
  host.follow_resizes({1, 1});
  qv::testing::eventually([&] { return host.size() == size; }, "the watcher to store the host's size");
}

// One watcher per session: each session's is joined when it ends, and a new one replaces an old
// one, so a process that runs many sessions from the launcher keeps none behind. The size stays.
TEST(GuiResizeWatcher, EndsWithItsSession) {
  qv::testing::TempDir dir;
  GuiBridgeHost host(
      qv::Env::fixed({{"QUORVANE_GUI_BRIDGE", "1"}, {"QUORVANE_GUI_BRIDGE_RESIZE_FILE", (dir / "size").string()}}),
      5ms);
  ASSERT_EQ(qv::testing::threads_named("qv-resize"), 0);
  for (int session = 1; session <= 3; ++session) {
    give_size(host, dir / "size", {static_cast<std::uint16_t>(100 + session), 30});
    // A joined thread leaves /proc a moment after the join.
    EXPECT_TRUE(qv::testing::eventually([] { return qv::testing::threads_named("qv-resize") == 1; },
                                        "one watcher in session " + std::to_string(session), 5s));
    host.stop_following_resizes();
    EXPECT_TRUE(qv::testing::eventually([] { return qv::testing::threads_named("qv-resize") == 0; },
                                        "session " + std::to_string(session) + "'s watcher to end", 5s));
    EXPECT_EQ(host.size(), (platform::TermSize{static_cast<std::uint16_t>(100 + session), 30}));
  }
  host.follow_resizes({1, 1});
  host.follow_resizes({1, 1});
  EXPECT_TRUE(qv::testing::eventually([] { return qv::testing::threads_named("qv-resize") == 1; },
                                      "the replaced watcher to end", 5s));
}

TEST(GuiFirstSize, VariablesStoredOnlyInBridgeModeTheWordWinsThenClamped) {
  struct Case {
    std::string name;
    Vars vars;
    std::optional<platform::TermSize> word_before;
    std::uint32_t want_word;
    platform::TermSize want_pty;
    std::optional<platform::TermSize> want_stored;
  };
  const std::uint32_t w120x40 = (120u << 16) | 40u;
  const std::vector<Case> cases = {
      {"bridge",
       {{"QUORVANE_GUI_BRIDGE", "PiPe"}, {"QUORVANE_GUI_BRIDGE_COLS", " +120"}, {"QUORVANE_GUI_BRIDGE_ROWS", "040"}},
       std::nullopt,
       w120x40,
       {120, 40},
       platform::TermSize{120, 40}},
      {"no bridge",
       {{"QUORVANE_GUI_BRIDGE_COLS", "120"}, {"QUORVANE_GUI_BRIDGE_ROWS", "40"}},
       std::nullopt,
       w120x40,
       {120, 40},
       std::nullopt},
      {"clamped",
       {{"QUORVANE_GUI_BRIDGE", "1"}, {"QUORVANE_GUI_BRIDGE_COLS", "5000"}, {"QUORVANE_GUI_BRIDGE_ROWS", "100"}},
       std::nullopt,
       (5000u << 16) | 100u,
       {4096, 64},
       platform::TermSize{5000, 100}},
      {"a zero side",
       {{"QUORVANE_GUI_BRIDGE", "1"}, {"QUORVANE_GUI_BRIDGE_COLS", "120"}, {"QUORVANE_GUI_BRIDGE_ROWS", "0"}},
       std::nullopt,
       (80u << 16) | 24u,
       {80, 24},
       std::nullopt},
      {"nothing", {}, std::nullopt, (80u << 16) | 24u, {80, 24}, std::nullopt},
      {"word wins over the variables",
       {{"QUORVANE_GUI_BRIDGE_COLS", "120"}, {"QUORVANE_GUI_BRIDGE_ROWS", "40"}},
       platform::TermSize{100, 30},
       (100u << 16) | 30u,
       {100, 30},
       platform::TermSize{100, 30}},
      {"bridge stores the variables over an old word",
       {{"QUORVANE_GUI_BRIDGE", "1"}, {"QUORVANE_GUI_BRIDGE_COLS", "120"}, {"QUORVANE_GUI_BRIDGE_ROWS", "40"}},
       platform::TermSize{100, 30},
       w120x40,
       {120, 40},
       platform::TermSize{120, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    Vars vars = c.vars;
    if (c.word_before) vars.emplace("QUORVANE_GUI_BRIDGE_RESIZE_FILE", (dir / "size").string());
    GuiBridgeHost host(qv::Env::fixed(vars), 5ms);
    if (c.word_before) give_size(host, dir / "size", *c.word_before);
    session::FirstSize got = host.first_size();
    EXPECT_EQ(got.word, c.want_word);
    EXPECT_EQ(got.pty, c.want_pty);
    EXPECT_EQ(host.size(), c.want_stored);
  }
}

std::string command_line(std::string_view payload) {
  return R"({"token":"T","message":{"direction":"command","payload":)" + std::string(payload) + "}}\n";
}

// The host's workspace terminal: the shell's events set it up only in bridge mode, and with the
// bridge off it neither sends nor hands over commands.
TEST(GuiWorkspaceTerminal, TheHostsTerminalServesOnlyInBridgeMode) {
  qv::testing::LineHost terminal;
  Vars vars{{"QUORVANE_GUI_WORKSPACE_TERMINAL_ADDR", terminal.addr()}, {"QUORVANE_GUI_WORKSPACE_TERMINAL_TOKEN", "T"}};
  GuiBridgeHost off(qv::Env::fixed(vars));
  vars.emplace("QUORVANE_GUI_BRIDGE", "pipe");
  GuiBridgeHost on(qv::Env::fixed(vars));
  using K = mirror::WorkspaceShellEvent::Kind;
  off.shell_event({K::Start, "off", 80, 24, {}, std::nullopt});
  on.shell_event({K::Start, "on", 80, 24, {}, std::nullopt});
  EXPECT_EQ(terminal.wait_line(0, 0).text, R"({"token":"T","message":{"direction":"event","payload":{"kind":"ready"}}})"
                                           "\n");
  EXPECT_EQ(terminal.wait_line(0, 1).text,
            R"({"token":"T","message":{"direction":"event","payload":{"kind":"started","shell_id":"on"}}})"
            "\n");
  terminal.send(0, command_line(R"({"kind":"attach"})") + command_line(R"({"kind":"close"})"));
  std::vector<gui_bridge::GuiWorkspaceTerminalCommand> got;
  qv::testing::eventually(
      [&] {
        EXPECT_FALSE(off.take_command(true).has_value());
        if (auto c = on.take_command(true)) got.push_back(std::move(*c));
        return got.size() == 2;
      },
      "the two commands");
  EXPECT_EQ(got, (std::vector<gui_bridge::GuiWorkspaceTerminalCommand>{gui_bridge::gui_cmd::Attach{},
                                                                       gui_bridge::gui_cmd::Close{}}));
  EXPECT_EQ(terminal.accepted(), 1u);
}

}  // namespace gui_host_test
}  // namespace qv::app
