// Relay addresses as the user types them: the check, the endpoint a connection goes to, the room's
// WebSocket URL and the health check's URL. Whatever the text, an address the check accepts gives,
// through both URLs, an endpoint with a host the resolver can take and a port from 1 to 65535.
#include <string>

#include "fuzz_check.hpp"
#include "link/relay_url.hpp"

namespace {

void check_endpoint(const std::string& url) {
  auto ep = qv::link::parse_relay_endpoint(url);
  QV_FUZZ_CHECK(ep.ok(), "an accepted address gives an endpoint");
  QV_FUZZ_CHECK(!ep->host.empty() && ep->host.find('\0') == std::string::npos, "the endpoint has a host");
  QV_FUZZ_CHECK(ep->port >= 1, "the endpoint has a port");
  QV_FUZZ_CHECK(!ep->target.empty() && ep->target.front() == '/', "the target is a path");
  QV_FUZZ_CHECK(ep->host_header.front() != '[' || ep->host_header.find('%') == std::string::npos,
                "an IPv6 zone id stays out of the Host header");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)qv::link::parse_relay_endpoint(text);
  auto health = qv::link::health_url(text);
  if (!qv::link::check_relay_address(text)) return 0;
  check_endpoint(qv::link::relay_ws_url(text, "room", "cli"));
  QV_FUZZ_CHECK(health.ok(), "an accepted address has a health URL");
  check_endpoint(*health);
  return 0;
}
