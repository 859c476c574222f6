#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link/relay_url.hpp"

namespace qv::link {
namespace relay_url_test {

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

TEST(RelayEndpoint, PortsOutOfRangeAndTextAfterThePortAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      // The URL parser reads 34463 here (99999 modulo 65536).
      {"ws://h:99999/ws", "invalid relay URL port 99999"},
      {"ws://h:65536/ws", "invalid relay URL port 65536"},
      // An address typed after a prefilled one: the rest would have become the request target.
      {"ws://127.0.0.1:18765ws://x.invalid:1/ws?room_id=R&role=cli", "invalid relay URL port 18765ws:"},
      {"ws://1.2.3.4.5/ws", "invalid relay URL path .5/ws"},
  };
  for (const auto& [url, expected] : cases) {
    auto ep = parse_relay_endpoint(url);
    ASSERT_FALSE(ep) << url << " gave target " << ep->target << " port " << ep->port;
    EXPECT_EQ(ep.error().message(), expected) << url;
  }
  auto top = parse_relay_endpoint("ws://h:65535/ws");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->port, 65535);
}

TEST(RelayAddress, AcceptsWsAndWssWithHostPortAndPathElseSaysWhatIsWrong) {
  const std::pair<std::string, std::string> cases[] = {
      // Accepted: nothing to say.
      {"ws://127.0.0.1:18765", ""},
      {"wss://relay.example.com", ""},
      {"wss://relay.example.com/relay/ws?a=1#frag", ""},
      {"WSS://Relay.Example:443/", ""},
      {"ws://[::1]:8080/ws", ""},
      {"ws://h:1", ""},
      {"ws://h:65535/x", ""},
      {"ws://user@h:8080", ""},
      {"ws://h?x=1", ""},
      // Refused, each with what is wrong.
      {"", "the relay address is empty; give a ws:// or wss:// URL"},
      {"relay.example", "relay address `relay.example` must start with ws:// or wss://"},
      {"https://relay.example", "relay address `https://relay.example` must start with ws:// or wss://"},
      {"ftp://h/", "relay address `ftp://h/` must start with ws:// or wss://"},
      {"ws:h", "relay address `ws:h` must start with ws:// or wss://"},
      {" ws://h", "relay address ` ws://h` must start with ws:// or wss://"},
      {"ws://h x", "relay address `ws://h x` is not a valid URL"},
      {"ws://h%", "relay address `ws://h%` is not a valid URL"},
      {"ws://", "relay address `ws://` has no host"},
      {"ws:///ws", "relay address `ws:///ws` has no host"},
      {"ws://:8080", "relay address `ws://:8080` has no host"},
      {"ws://h:/ws", "relay address `ws://h:/ws` has no port number after \":\""},
      {"ws://h:0", "relay address `ws://h:0` has the port `0`; a port is a number from 1 to 65535"},
      {"ws://h:65536", "relay address `ws://h:65536` has the port `65536`; a port is a number from 1 to 65535"},
      {"ws://h:99999", "relay address `ws://h:99999` has the port `99999`; a port is a number from 1 to 65535"},
      {"ws://h:1e3/ws", "relay address `ws://h:1e3/ws` has the port `1e3`; a port is a number from 1 to 65535"},
      {"ws://h:80:80/ws", "relay address `ws://h:80:80/ws` has the port `80:80`; a port is a number from 1 to 65535"},
      // The launcher's prefilled address with the same address typed after it.
      {"ws://127.0.0.1:18765ws://x.invalid:1",
       "relay address `ws://127.0.0.1:18765ws://x.invalid:1` has the port `18765ws:`; a port is a number from 1 to "
       "65535"},
      {"ws://1.2.3.4.5",
       "relay address `ws://1.2.3.4.5` has `.5` after the host; only a port and a path starting with \"/\" may "
       "follow it"},
      {"ws://[::1]x",
       "relay address `ws://[::1]x` has `x` after the host; only a port and a path starting with \"/\" may follow "
       "it"},
  };
  for (const auto& [relay, expected] : cases) {
    auto checked = check_relay_address(relay);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), expected) << relay;
  }
}

// Ports written with leading zeros, IPv6 zone ids and percent-escaped hosts, through every reader
// of a relay address: the check of the address the user gave, the endpoint a connection goes to
// and the health check's URL.
TEST(RelayUrl, LeadingZerosZoneIdsAndEscapedHostsAreReadAlikeEverywhere) {
  struct Case {
    std::string url;
    std::string check;     // what check_relay_address says is wrong; empty when accepted
    std::string endpoint;  // "host port host_header target", or parse_relay_endpoint's error
    std::string health;    // health_url's answer; empty when not asked
  } cases[] = {
      // A port is its digits' number, however many zeros lead them.
      {"ws://h:00001/ws", "", "h 1 h:00001 /ws", "http://h:00001/"},
      {"ws://h:000001/ws", "", "h 1 h:000001 /ws", "http://h:000001/"},
      {"ws://h:00000000000000000000065535", "", "h 65535 h:00000000000000000000065535 /", ""},
      {"ws://h:000000", "relay address `ws://h:000000` has the port `000000`; a port is a number from 1 to 65535",
       "invalid relay URL port 000000", ""},
      {"ws://h:0065536", "relay address `ws://h:0065536` has the port `0065536`; a port is a number from 1 to 65535",
       "invalid relay URL port 0065536", ""},
      {"ws://h:18446744073709551617",
       "relay address `ws://h:18446744073709551617` has the port `18446744073709551617`; a port is a number from 1 "
       "to 65535",
       "invalid relay URL port 18446744073709551617", ""},
      // An IPv6 zone id (RFC 6874): the resolver gets it, the Host header does not.
      {"wss://[fe80::1%25eth0]:443/x", "", "fe80::1%eth0 443 [fe80::1]:443 /x", "https://[fe80::1%25eth0]:443/x/"},
      {"ws://[fe80::1%25en%30]/ws?a=1", "", "fe80::1%en0 80 [fe80::1] /ws?a=1", "http://[fe80::1%25en%30]/?a=1"},
      {"ws://user@[fe80::1%252]:9/", "", "fe80::1%2 9 [fe80::1]:9 /", ""},
      {"ws://[fe80::1%25]:1", "relay address `ws://[fe80::1%25]:1` is not a valid URL", "invalid relay URL: mismatch",
       ""},
      {"ws://[fe80::1%25a%20b]:1", "relay address `ws://[fe80::1%25a%20b]:1` is not a valid URL",
       "invalid relay URL: mismatch", ""},
      {"ws://[fe80::1%eth0]:1", "relay address `ws://[fe80::1%eth0]:1` is not a valid URL",
       "invalid relay URL: mismatch", ""},
      {"ws://[v1.x%25eth0]:1", "relay address `ws://[v1.x%25eth0]:1` is not a valid URL", "invalid relay URL: mismatch",
       ""},
      // A host name is what its escapes decode to; one that decodes to what no name holds is none.
      {"ws://%41:1", "", "A 1 %41:1 /", ""},
      {"ws://%00:1", "relay address `ws://%00:1` has no host", "relay URL has no host", ""},
      {"ws://a%00b:1", "relay address `ws://a%00b:1` has no host", "relay URL has no host", ""},
      {"ws://%20:1", "relay address `ws://%20:1` has no host", "relay URL has no host", ""},
      {"ws://a%2Fb:1/ws", "relay address `ws://a%2Fb:1/ws` has no host", "relay URL has no host", ""},
      {"ws://h%25eth0:1", "relay address `ws://h%25eth0:1` has no host", "relay URL has no host", ""},
  };
  for (const auto& c : cases) {
    auto checked = check_relay_address(c.url);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.check) << c.url;
    auto ep = parse_relay_endpoint(c.url);
    EXPECT_EQ(ep ? fmt::format("{} {} {} {}", ep->host, ep->port, ep->host_header, ep->target) : ep.error().message(),
              c.endpoint)
        << c.url;
    if (!c.health.empty()) {
      auto health = health_url(c.url);
      EXPECT_EQ(health ? *health : health.error().message(), c.health) << c.url;
    }
  }
}

// A password in the address is never shown or logged: it is replaced wherever the address (or a
// URL built from it) is written out, whether or not the URL parser reads the address, and the
// address is otherwise kept as typed.
TEST(RelayAddress, APasswordIsRedactedWhereverTheAddressIsShown) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://user:pw@relay.example/", "ws://user:***@relay.example/"},
      {"wss://u:p%40ss@relay.example:8443/base?x=1#f", "wss://u:***@relay.example:8443/base?x=1#f"},
      {"ws://u:pw@[fe80::1%25eth0]:8/ws", "ws://u:***@[fe80::1%25eth0]:8/ws"},
      {"ws://u:pw@h/ws?room_id=R&role=cli", "ws://u:***@h/ws?room_id=R&role=cli"},
      {"ws://u:p@ss@h:1/", "ws://u:***@h:1/"},          // an "@" the parser refuses
      {"ws://u:pw@h:99999x/", "ws://u:***@h:99999x/"},  // a port it refuses
      {"ws://user@relay.example/", "ws://user@relay.example/"},
      {"ws://user:@relay.example/", "ws://user:@relay.example/"},
      {"ws://relay.example/a:b@c", "ws://relay.example/a:b@c"},  // no user information
      {"ws://relay.example/?next=ws://x:y@z", "ws://relay.example/?next=ws://x:y@z"},
      {"relay.example", "relay.example"},
      // A raw "/", "?" or "#" in the password ends the authority for a URL parser; the password
      // still runs to the "@" before the host.
      {"ws://user:p/w@relay.example/ws", "ws://user:***@relay.example/ws"},
      {"ws://user:p?w@relay.example", "ws://user:***@relay.example"},
      {"wss://user:p#w@relay.example:8443/ws?x=1", "wss://user:***@relay.example:8443/ws?x=1"},
      {"ws://user:a/b?c#d@relay.example/ws?q=1#f", "ws://user:***@relay.example/ws?q=1#f"},
      {"ws://u:p/@w@h/x@y", "ws://u:***@h/x@y"},
      {"ws://user:p/w@[::1]:9/ws", "ws://user:***@[::1]:9/ws"},
      // An "@" in the query after a port reads the same way: hidden too, the safe side.
      {"ws://relay.example:8080/ws?mail=a@b", "ws://relay.example:***@b"},
      {"ws://relay.example/ws?mail=a@b", "ws://relay.example/ws?mail=a@b"},
      {"ws://relay.example/ws?t=1:2@b", "ws://relay.example/ws?t=1:2@b"},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(redact_relay_password(address), shown) << address;

  // The address checks name the address they refuse without its password; one whose password
  // holds a raw "/", "?" or "#" is told how to write them, and neither port nor path is named
  // (read as a URL, they are pieces of the password).
  const std::pair<std::string, std::string> refused[] = {
      {"ws://user:secret@h:0/",
       "relay address `ws://user:***@h:0/` has the port `0`; a port is a number from 1 to "
       "65535"},
      {"ws://user:secret@/", ""},
      {"http://user:secret@h/", ""},
      {"ws://user:se/cret@relay.example/ws",
       "relay address `ws://user:***@relay.example/ws` is not a valid URL: a \"/\", \"?\" or \"#\" in its user name "
       "or password must be written as %2F, %3F or %23"},
      {"ws://user:se?cret@relay.example", ""},
      {"ws://user:se#cret@relay.example", ""},
  };
  for (const auto& [bad, message] : refused) {
    auto checked = check_relay_address(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message().find("cret"), std::string::npos) << checked.error().message();
    EXPECT_NE(checked.error().message().find("user:***@"), std::string::npos) << checked.error().message();
    if (!message.empty()) {
      EXPECT_EQ(checked.error().message(), message);
    }
  }
  EXPECT_TRUE(check_relay_address("ws://user:pw@relay.example:8080/ws?mail=a@b"));
}

}  // namespace relay_url_test
}  // namespace qv::link
