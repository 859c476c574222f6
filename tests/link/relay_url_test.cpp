#include <gtest/gtest.h>

#include "link/relay_url.hpp"

namespace qv::link {
namespace {

struct WsCase {
  std::string relay;
  std::string room;
  std::string expected;
};

TEST(RelayWsUrl, PathQueryAndFragmentRules) {
  const WsCase cases[] = {
      {"ws://h", "R", "ws://h/ws?room_id=R&role=cli"},
      {"ws://h/relay/", "R", "ws://h/relay/ws?room_id=R&role=cli"},
      {"ws://h/relay//", "R", "ws://h/relay/ws?room_id=R&role=cli"},
      {"ws://h/ws", "R", "ws://h/ws?room_id=R&role=cli"},
      {"ws://h/ws/", "R", "ws://h/ws?room_id=R&role=cli"},
      {"ws://h/news", "R", "ws://h/news/ws?room_id=R&role=cli"},
      {"wss://h:8443/ws?a=1", "R", "wss://h:8443/ws?a=1&room_id=R&role=cli"},
      {"ws://h/ws?", "R", "ws://h/ws?room_id=R&role=cli"},
      {"ws://h/x#frag", "R", "ws://h/x/ws?room_id=R&role=cli#frag"},
      {"ws://h/x?q=2#frag", "R", "ws://h/x/ws?q=2&room_id=R&role=cli#frag"},
      {"ws://h/x#", "R", "ws://h/x/ws?room_id=R&role=cli"},
      // Everything after the first "#" is the fragment, even a "?".
      {"ws://h/x#a?b", "R", "ws://h/x/ws?room_id=R&role=cli#a?b"},
      {"ws://h", "Az09-_xY", "ws://h/ws?room_id=Az09-_xY&role=cli"},
      {"ws://h", "a b/c", "ws://h/ws?room_id=a%20b%2Fc&role=cli"},
      {"ws://h", "\xc3\xa9", "ws://h/ws?room_id=%C3%A9&role=cli"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_ws_url(c.relay, c.room, "cli"), c.expected) << c.relay << " room " << c.room;
  }
}

TEST(RelayWsUrl, RoleIsEncodedToo) { EXPECT_EQ(relay_ws_url("ws://h", "R", "a&b"), "ws://h/ws?room_id=R&role=a%26b"); }

TEST(HealthUrl, MapsSchemeAndTrimsToTheBase) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://relay.example/ws", "https://relay.example/"},
      {"ws://relay.example", "http://relay.example/"},
      {"ws://relay.example/ws/", "http://relay.example/"},
      {"ws://h/base/ws/", "http://h/base/"},
      {"ws://h/base", "http://h/base/"},
      {"ws://h/base/", "http://h/base/"},
      {"ws://h/news", "http://h/news/"},
      {"https://h:9/ws?x=1", "https://h:9/?x=1"},
      {"http://user:pw@h/ws#frag", "http://user:pw@h/"},
      {"WSS://h/ws", "https://h/"},
  };
  for (const auto& [relay, expected] : cases) {
    auto url = health_url(relay);
    ASSERT_TRUE(url) << relay << ": " << url.error().message();
    EXPECT_EQ(*url, expected) << relay;
  }
}

TEST(HealthUrl, RefusesOtherSchemesAndNonUrls) {
  auto ftp = health_url("ftp://h/ws");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), "unsupported relay URL scheme ftp");
  EXPECT_FALSE(health_url("not a url"));
  EXPECT_FALSE(health_url(""));
}

TEST(RelayEndpoint, HostPortTargetAndTls) {
  auto plain = parse_relay_endpoint("ws://127.0.0.1:9000/ws?room_id=R&role=cli#frag");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, 9000);
  EXPECT_EQ(plain->host_header, "127.0.0.1:9000");
  EXPECT_EQ(plain->target, "/ws?room_id=R&role=cli");

  auto tls = parse_relay_endpoint("wss://relay.example/ws");
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->port, 443);
  EXPECT_EQ(tls->host_header, "relay.example");

  auto v6 = parse_relay_endpoint("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->host_header, "[::1]:8080");
  EXPECT_EQ(v6->target, "/");
  EXPECT_EQ(v6->port, 8080);

  EXPECT_FALSE(parse_relay_endpoint("ftp://h/"));
  EXPECT_FALSE(parse_relay_endpoint("ws:///nohost"));
  EXPECT_FALSE(parse_relay_endpoint("ws://h:0/"));
}

}  // namespace
}  // namespace qv::link
