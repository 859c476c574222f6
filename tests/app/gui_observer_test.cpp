/*
 * Checks the two ways a relay error or link state leaves the program: a log line, and a JSON line
 * sent to a GUI state host when the observer has one. The tests that read from the host share one
 * LineHost, so they count the lines already there, report, and then wait for the line at that
 * index. Revisions are expected to run on across observers, so a line's revision is its index plus
 * one.
 */
#include "app/gui_observer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "link/relay_errors.hpp"
#include "session/link_status.hpp"
#include "state_host.hpp"
#include "support/relay_test_util.hpp"

namespace qv::app {
namespace {

using proto::RelayErrorCode;
using qv::app::testing::state_host;
using qv::app::testing::state_host_vars;

// Leaves the JSON open after the number, so the caller appends the state fields and closes both
// objects. The raw string keeps the backslash, as the host must receive the token's quote escaped.
std::string revision_prefix(size_t revision) {
  return R"({"token":"a\"b","snapshot":{"revision":)" + std::to_string(revision);
}

TEST(SessionRelayErrors, AreLoggedCleanAndReportedToTheGuiHost) {
  qv::link::testing::relay_test_log();
  qv::testing::LineHost& host = state_host();
  auto vars = state_host_vars();
  // emplace does not replace an existing key, so the erase is needed for the "1" below to take
  // effect. bridge_off is built between the two, while the key is absent.
  vars.erase("QUORVANE_GUI_BRIDGE");
  // The space in the id must be gone from the log, which is expected to show gui_session=g1.
  vars.emplace("QUORVANE_GUI_SESSION_ID", "g 1");
  const qv::Env bridge_off = qv::Env::fixed(vars);
  vars.emplace("QUORVANE_GUI_BRIDGE", "1");
  const qv::Env env = qv::Env::fixed(vars);
  GuiBridgeObserver off(bridge_off);
  GuiBridgeObserver on(env);
  const size_t before = host.lines(0).size();  // 0 on the first run
  const size_t mark = qv::link::testing::log_mark();
  // With the bridge off the error is only logged: nothing reaches the host, no revision is used.
  link::report_relay_error("off", RelayErrorCode::RateLimited, off);
  // Holds a newline, an escape byte and the UTF-8 form of the control character U+0085. All of
  // them must vanish, leaving slowdown! on a single line.
  link::report_relay_error("slow\ndown\x1b\xc2\x85!", RelayErrorCode::RateLimited, on);
  // With 4 lines already present this reads index 4 and expects revision 5. A line sent by the
  // report through `off` would take this place and fail the comparison.
  EXPECT_EQ(host.wait_line(0, before).text,
            revision_prefix(before + 1) +
                R"(,"state":"error","code":"rate_limited","retryable":true,"message":"slowdown!"}})"
                "\n");
  // A missing code becomes unknown and not retryable, and an empty message still yields a complete
  // line.
  link::report_relay_error("", std::nullopt, on);
  EXPECT_EQ(host.wait_line(0, before + 1).text,
            revision_prefix(before + 2) + R"(,"state":"error","code":"unknown","retryable":false,"message":""}})"
                                          "\n");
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
  qv::testing::LineHost& host = state_host();
  auto vars = state_host_vars();
  vars.emplace("QUORVANE_GUI_SESSION_ID", "s-2");
  const qv::Env env = qv::Env::fixed(vars);
  GuiBridgeObserver observer(env);
  // The host's words differ from the log's: disconnected is sent as wait and live as paired.
  const struct {
    link::LinkState state;
    std::string_view log;
    std::string_view host;
  } cases[] = {
      {link::LinkState::Disconnected, "INFO quorvane: app terminal disconnected gui_session=s-2\n", "wait"},
      {link::LinkState::Syncing, "INFO quorvane: app terminal syncing gui_session=s-2\n", "syncing"},
      {link::LinkState::Live, "INFO quorvane: app terminal live gui_session=s-2\n", "paired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const size_t before = host.lines(0).size();
    const size_t mark = qv::link::testing::log_mark();
    session::report_app_terminal_status(c.state, observer);
    // A status line has no code, retryable or message keys; the object closes right after the
    // state.
    EXPECT_EQ(host.wait_line(0, before).text,
              revision_prefix(before + 1) + R"(,"state":")" + std::string(c.host) + "\"}}\n");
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
  // The newline directly after live is what shows that no gui_session field follows.
  EXPECT_NE(log.find("INFO quorvane: app terminal live\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::app
