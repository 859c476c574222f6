/*
 * Checks the reporting of link states to a GUI host over a loopback TCP connection: the exact
 * bytes of a line, which addresses are accepted, whose listener may be connected to, and the
 * stream that uses all three. In the stream tests a report gets the next revision, counted from 1,
 * and is written as one JSON line to a LineHost. The host is asked for lines by connection and
 * then by line, both counted from 0 and kept across stop() and listen(). Revisions are what show
 * which reports were replaced by newer ones before they could be sent.
 */
#include "gui_bridge/state_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "gui_bridge/bridge_env.hpp"
#include "support/line_host.hpp"
#include "platform/tcp_owner.hpp"

namespace qv::gui_bridge {
namespace state_stream_test {

using namespace std::chrono_literals;
using testing::LineHost;

// The result is dereferenced unchecked, so the host must have an address the parser accepts.
GuiSocketAddr addr_of(const LineHost& host) { return *parse_gui_socket_addr(host.addr()); }

// Short pauses so reconnects show quickly; the connect limit stays real.
StateStreamOptions quick() {
  StateStreamOptions o;
  // The 100 ms sleeps below span about five of these pauses; a longer pause here needs longer
  // sleeps there.
  o.retry_pause = 20ms;
  return o;
}

TEST(GuiStateLine, LiteralBytes) {
  struct Case {
    std::string token;
    GuiStateSnapshot snap;
    std::string want;
  };
  // Whole lines are compared, so key order and the closing LF are fixed too. Code, retryable and
  // message appear in the error state alone, even when false or empty. The last row holds the
  // largest 64-bit revision, which must not be rounded, and a message where the quote, LF, 0x01
  // and backslash are escaped while the two UTF-8 bytes pass unchanged.
  const std::vector<Case> cases = {
      {"a\"b",
       {1, GuiLinkState::Syncing, {}, {}, {}},
       R"({"token":"a\"b","snapshot":{"revision":1,"state":"syncing"}})"
       "\n"},
      {"t",
       {3, GuiLinkState::Paired, {}, {}, {}},
       R"({"token":"t","snapshot":{"revision":3,"state":"paired"}})"
       "\n"},
      {"t",
       {2, GuiLinkState::Wait, {}, {}, {}},
       R"({"token":"t","snapshot":{"revision":2,"state":"wait"}})"
       "\n"},
      {"t",
       {4, GuiLinkState::Error, "room_expired", false, ""},
       R"({"token":"t","snapshot":{"revision":4,"state":"error","code":"room_expired","retryable":false,"message":""}})"
       "\n"},
      {"t",
       {18446744073709551615u, GuiLinkState::Error, "rate_limited", true, "say \"hi\"\n\x01\\\xc3\xa9"},
       "{\"token\":\"t\",\"snapshot\":{\"revision\":18446744073709551615,\"state\":\"error\",\"code\":\"rate_limited\","
       "\"retryable\":true,\"message\":\"say \\\"hi\\\"\\n\\u0001\\\\\xc3\xa9\"}}\n"},
  };
  for (const auto& c : cases) {
    auto got = encode_gui_state_line(c.token, c.snap);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The byte 0xff cannot occur in UTF-8, so encoding reports an error instead of giving a line.
  GuiStateSnapshot bad{1, GuiLinkState::Error, "x", false, "\xff"};
  EXPECT_FALSE(encode_gui_state_line("t", bad).ok());
}

TEST(GuiStateStream, FirstReportOpensTheConnectionWithRevisionOne) {
  LineHost host;
  StateStream stream(addr_of(host), "a\"b", quick());
  stream.report(GuiLinkState::Syncing);
  EXPECT_EQ(host.wait_line(0, 0).text, R"({"token":"a\"b","snapshot":{"revision":1,"state":"syncing"}})"
                                       "\n");
  // The connection is kept across reports; an empty code goes out as "unknown".
  stream.report_error("", false, "");
  EXPECT_EQ(
      host.wait_line(0, 1).text,
      R"({"token":"a\"b","snapshot":{"revision":2,"state":"error","code":"unknown","retryable":false,"message":""}})"
      "\n");
  EXPECT_EQ(host.accepted(), 1u);
}

TEST(GuiStateStream, ReportsWhileTheHostIsDownArriveAsTheNewestLine) {
  // The port is chosen before anything listens on it, so the first connects fail and the host can
  // take the same port later.
  const auto port = testing::unused_port();
  GuiSocketAddr addr = *parse_gui_socket_addr("127.0.0.1:" + std::to_string(port));
  StateStream stream(addr, "t", quick());
  // These use up revisions 1 to 9 though none is delivered, so the report after them is number 10.
  for (int i = 0; i < 9; ++i) stream.report(GuiLinkState::Wait);
  stream.report(GuiLinkState::Paired);
  std::this_thread::sleep_for(100ms);  // a few failed connects
  LineHost host(port);
  ASSERT_TRUE(host.listening());
  EXPECT_EQ(host.wait_line(0, 0).text, R"({"token":"t","snapshot":{"revision":10,"state":"paired"}})"
                                       "\n");
  // Nothing older follows: the next line is the next report.
  stream.report(GuiLinkState::Wait);
  EXPECT_EQ(host.wait_line(0, 1).text, R"({"token":"t","snapshot":{"revision":11,"state":"wait"}})"
                                       "\n");

  // The host goes away and comes back: the newest report is sent on the new connection.
  host.stop();
  // Revision 12. The kernel can accept a write after the peer has closed, and the error shows only
  // on a later write, which is why another report follows the pause.
  stream.report(GuiLinkState::Syncing);  // may vanish into the closed connection
  std::this_thread::sleep_for(100ms);
  stream.report(GuiLinkState::Wait);  // this write fails and the stream reconnects
  stream.report(GuiLinkState::Paired);
  std::this_thread::sleep_for(100ms);
  // Listening starts only after revisions 13 and 14 were reported, so 14 is the newest when the
  // stream gets through.
  host.listen();
  ASSERT_TRUE(host.listening());
  EXPECT_EQ(host.wait_line(1, 0).text, R"({"token":"t","snapshot":{"revision":14,"state":"paired"}})"
                                       "\n");
  stream.report(GuiLinkState::Wait);
  EXPECT_EQ(host.wait_line(1, 1).text, R"({"token":"t","snapshot":{"revision":15,"state":"wait"}})"
                                       "\n");
}

TEST(GuiStateStream, UnusableVariablesStartNothing) {
  LineHost host;
  const std::string good = host.addr();
  struct Case {
    std::optional<std::string> addr;
    std::optional<std::string> token;
  };
  // Each row spoils one variable and keeps the other usable, so a null result can be traced to
  // that variable.
  const std::vector<Case> cases = {
      {"localhost:" + std::to_string(host.port()), "t"},
      {"10.0.0.1:" + std::to_string(host.port()), "t"},  // not loopback
      {good, ""},
      {good, std::nullopt},
      {good, "\xff"},
      {std::nullopt, "t"},
      {good + "\xff", "t"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // An unset variable is left out of the map, which is a different case from one set to an empty
    // string.
    if (c.addr) vars.emplace(std::string(kStateAddrVar), *c.addr);
    if (c.token) vars.emplace(std::string(kStateTokenVar), *c.token);
    EXPECT_EQ(StateStream::from_env(Env::fixed(vars), quick()), nullptr) << c.addr.value_or("<unset>");
  }
  // The same address and token unspoiled do give a stream, so the nulls above are not caused by
  // the host or the options.
  std::map<std::string, std::string, std::less<>> vars{{std::string(kStateAddrVar), good},
                                                       {std::string(kStateTokenVar), "t"}};
  auto stream = StateStream::from_env(Env::fixed(vars), quick());
  ASSERT_NE(stream, nullptr);
  stream->report(GuiLinkState::Wait);
  EXPECT_EQ(host.wait_line(0, 0).text, R"({"token":"t","snapshot":{"revision":1,"state":"wait"}})"
                                       "\n");
}

TEST(GuiSocketAddress, NumericLoopbackOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7000", true},
      {"127.255.3.9:1", true},
      {"[::1]:7000", true},
      {"[::1%1]:7000", true},
      {"127.0.0.1:0", true},
      {"127.0.0.1:65535", true},
      {"localhost:7000", false},
      {"10.0.0.1:7000", false},
      {"0.0.0.0:7000", false},
      {"[::]:7000", false},
      {"[::ffff:127.0.0.1]:7000", false},
      {"[::1%lo]:7000", false},
      {"::1:7000", false},
      {"[::1]7000", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:+1", false},
      {"127.0.0.1: 1", false},
      {"127.1:7000", false},
      {" 127.0.0.1:7000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gui_socket_addr(c.text).has_value(), c.ok) << c.text;
  // The scope is cut out of the brackets and the port read after them: "[::1%3]:80" gives scope 3
  // and port 80.
  auto v6 = parse_gui_socket_addr("[::1%3]:80");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(v6->scope_id, 3u);
  EXPECT_EQ(v6->port, 80);
}

TEST(GuiLoopbackSocket, ConnectsOnlyToAListenerOfTheExpectedUser) {
  for (bool v6 : {false, true}) {
    LineHost host(0, v6);
    if (!host.listening()) {
      ADD_FAILURE() << "cannot listen on loopback, v6=" << v6;
      // A machine without one address family fails the test but still has the other family
      // checked.
      continue;
    }
    ConnectPolicy own;
    EXPECT_TRUE(LoopbackSocket::connect(addr_of(host), own).ok()) << "v6=" << v6;
    // Whoever else holds the port gets a failed connect, never a byte.
    ConnectPolicy other;
    // Any uid but our own will do: the listener stays ours and the expectation changes, so no
    // second account is needed.
    other.owner_uid = platform::effective_uid() + 1;
    auto refused = LoopbackSocket::connect(addr_of(host), other);
    ASSERT_FALSE(refused.ok());
    // The exact message tells a refusal by the owner check from an ordinary failed connect.
    EXPECT_EQ(refused.error().message(), "failed to connect: the listener belongs to another user");
  }
  // Nobody listening: a plain failed connect.
  ConnectPolicy policy;
  EXPECT_FALSE(
      LoopbackSocket::connect(*parse_gui_socket_addr("127.0.0.1:" + std::to_string(testing::unused_port())), policy)
          .ok());
}

TEST(GuiStateStream, NoLineReachesAListenerOfAnotherUser) {
  LineHost host;
  StateStreamOptions o = quick();
  o.connect.owner_uid = platform::effective_uid() + 1;
  {
    // The inner scope destroys the stream before the bytes are counted, so no attempt is still
    // under way at the check.
    StateStream stream(addr_of(host), "secret", o);
    stream.report(GuiLinkState::Paired);
    // The host accepts these connections although the stream refuses them, since the TCP handshake
    // completes before the owner is compared. Three of them show that a refusal is retried.
    host.wait_accepted(3);  // it keeps trying, as after any failed connect
  }
  EXPECT_EQ(host.bytes_received(), 0u);
}

}  // namespace state_stream_test
}  // namespace qv::gui_bridge
