#include "link/relay_url.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <optional>

#include "base/text.hpp"
#include "link/qr.hpp"

namespace qv::link {

namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool ends_with_ws(std::string_view s) { return s.size() >= 3 && s.substr(s.size() - 3) == "/ws"; }

// The port as written: the URL library ends the port at its first non-digit and takes the rest
// (up to the next "/") as a path, so "h:18765ws://x" has port "18765" and path "ws://x". Joined
// back, the text is what the user sees as the port.
std::string written_port(const boost::urls::url_view& url) {
  std::string port(url.port());
  std::string_view path = url.encoded_path();
  if (!path.empty() && path.front() != '/') port += path.substr(0, path.find('/'));
  return port;
}

// 1 to 65535 in decimal digits (leading zeros allowed); nothing otherwise.
std::optional<uint16_t> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

}  // namespace

std::string relay_ws_url(std::string_view relay, std::string_view room_id, std::string_view role) {
  std::string_view base = relay;
  std::string_view fragment;
  if (auto hash = relay.find('#'); hash != std::string_view::npos) {
    base = relay.substr(0, hash);
    fragment = relay.substr(hash + 1);
  }
  std::string_view path = base;
  std::string_view query;
  if (auto q = base.find('?'); q != std::string_view::npos) {
    path = base.substr(0, q);
    query = base.substr(q + 1);
  }
  std::string out(strip_trailing_slashes(path));
  if (!ends_with_ws(out)) out += "/ws";
  out += '?';
  if (!query.empty()) {
    out += query;
    out += '&';
  }
  out += "room_id=";
  out += percent_encode_component(room_id);
  out += "&role=";
  out += percent_encode_component(role);
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

Result<std::string> health_url(std::string_view relay) {
  auto parsed = boost::urls::parse_uri(relay);
  if (!parsed) return fail(parsed.error().message());
  const boost::urls::url_view& url = *parsed;
  std::string scheme = to_lower_ascii(url.scheme());
  std::string mapped;
  if (scheme == "ws" || scheme == "http") {
    mapped = "http";
  } else if (scheme == "wss" || scheme == "https") {
    mapped = "https";
  } else {
    return fail(fmt::format("unsupported relay URL scheme {}", scheme));
  }
  if (!url.has_authority()) return fail("failed to map relay URL scheme");
  std::string path(strip_trailing_slashes(url.encoded_path()));
  if (ends_with_ws(path)) path.resize(path.size() - 3);
  path = path.empty() ? "/" : path + "/";
  // Put together by hand: the URL library's path setter adds "./" to some paths.
  std::string out = mapped + "://" + std::string(url.encoded_authority()) + path;
  if (url.has_query()) {
    out += '?';
    out += url.encoded_query();
  }
  return out;
}

Result<RelayEndpoint> parse_relay_endpoint(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(fmt::format("invalid relay URL: {}", parsed.error().message()));
  const boost::urls::url_view& url = *parsed;
  std::string scheme = to_lower_ascii(url.scheme());
  RelayEndpoint ep;
  if (scheme == "ws" || scheme == "http") {
    ep.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    ep.tls = true;
  } else {
    return fail(fmt::format("unsupported relay URL scheme {}", scheme));
  }
  if (!url.has_authority() || url.host_address().empty()) return fail("relay URL has no host");
  ep.host = url.host_address();
  ep.host_header = url.encoded_host_and_port();
  if (url.has_port()) {
    auto port = port_number(written_port(url));
    if (!port) return fail(fmt::format("invalid relay URL port {}", written_port(url)));
    ep.port = *port;
  } else {
    ep.port = ep.tls ? 443 : 80;
  }
  if (!url.encoded_path().empty() && url.encoded_path().front() != '/') {
    return fail(fmt::format("invalid relay URL path {}", url.encoded_path()));
  }
  ep.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    ep.target += '?';
    ep.target += url.encoded_query();
  }
  return ep;
}

Result<void> check_relay_address(std::string_view relay) {
  if (relay.empty()) return fail("the relay address is empty; give a ws:// or wss:// URL");
  const std::string lower = to_lower_ascii(relay.substr(0, 6));
  if (!lower.starts_with("ws://") && !lower.starts_with("wss://")) {
    return fail(fmt::format("relay address `{}` must start with ws:// or wss://", relay));
  }
  auto parsed = boost::urls::parse_uri(relay);
  if (!parsed) return fail(fmt::format("relay address `{}` is not a valid URL", relay));
  const boost::urls::url_view& url = *parsed;
  if (url.host_address().empty()) return fail(fmt::format("relay address `{}` has no host", relay));
  if (url.has_port()) {
    const std::string port = written_port(url);
    if (port.empty()) return fail(fmt::format("relay address `{}` has no port number after \":\"", relay));
    if (!port_number(port)) {
      return fail(fmt::format("relay address `{}` has the port `{}`; a port is a number from 1 to 65535", relay, port));
    }
  } else if (!url.encoded_path().empty() && url.encoded_path().front() != '/') {
    return fail(
        fmt::format("relay address `{}` has `{}` after the host; only a port and a path starting with "
                    "\"/\" may follow it",
                    relay, url.encoded_path()));
  }
  return {};
}

}  // namespace qv::link
