#pragma once
// Relay addresses: the WebSocket URL of one room, the health endpoint, and the parts a client
// needs to connect.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qv::link {

// The address with trailing "/" removed and "/ws" appended unless already there, then
// "room_id={}&role={}" after the address's own query, then its fragment. Nothing else of the
// address is parsed or checked.
std::string relay_ws_url(std::string_view relay, std::string_view room_id, std::string_view role);

// The relay's base with ws/wss mapped to http/https, trailing slashes and a final /ws removed,
// one "/" appended and the fragment dropped.
Result<std::string> health_url(std::string_view relay);

// Where a client connects: host and port for the socket, the request target, and whether TLS is
// used. `host` is without IPv6 brackets (for the resolver and SNI), with an IPv6 zone id (RFC
// 6874's "%25eth0") as "%eth0"; `host_header` is as the URL writes it, without the zone id and
// with the port when the URL gives one.
struct RelayEndpoint {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string host_header;
  std::string target;  // path (at least "/") and query; never the fragment
};

// Accepts ws and http (plain) and wss and https (TLS) URLs with a host: an IP address, or a name
// that decodes to no character a host name cannot hold (WHATWG's forbidden domain code points).
Result<RelayEndpoint> parse_relay_endpoint(std::string_view url);

// The address (or a URL built from it) as it may be shown or logged: a password in its user
// information replaced by "***" ("ws://user:***@host/"); everything else as it is. An address the
// URL parser refuses is cut the same way at the last "@" of its authority.
std::string redact_relay_password(std::string_view address);

// Checks a relay address the user gave before anything is started with it: scheme ws:// or
// wss://, a host as above, a port (when one is written) that is a number from 1 to 65535 after
// any leading zeros, and a path that is empty or starts with "/". The error names the address
// (redacted) and what is wrong with it.
Result<void> check_relay_address(std::string_view relay);

}  // namespace qv::link
