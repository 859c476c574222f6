#include "link/relay_url.hpp"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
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
std::string written_port(const boost::urls::url& url) {
  std::string port(url.port());
  std::string_view path = url.encoded_path();
  if (!path.empty() && path.front() != '/') port += path.substr(0, path.find('/'));
  return port;
}

// 1 to 65535 in decimal digits, after any number of leading zeros (as the WHATWG URL parser reads
// a port); nothing otherwise.
std::optional<uint16_t> port_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<uint16_t>(n);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An IPv6 zone id as RFC 6874 writes it after "%25": unreserved characters and percent-escapes.
// Decoded, it names an interface: printable ASCII. Nothing otherwise.
std::optional<std::string> decode_zone(std::string_view written) {
  std::string out;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (c == '%') {
      if (i + 2 >= written.size()) return std::nullopt;
      const int hi = hex_digit(written[i + 1]), lo = hex_digit(written[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  if (out.empty()) return std::nullopt;
  for (char c : out) {
    if (c <= ' ' || c >= 0x7F) return std::nullopt;
  }
  return out;
}

// A URL as the URL library reads it, once an IPv6 zone id ("[fe80::1%25eth0]", RFC 6874) is
// taken out of its host: the library knows no zone ids.
struct ParsedUrl {
  boost::urls::url url;
  std::string zone;          // decoded; empty when there is none
  std::string zone_written;  // as written, "%25" included
};

boost::system::result<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl out;
  std::string stripped(text);
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = std::min(text.find_first_of("/?#", authority), text.size());
    const std::size_t at = text.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    const std::size_t host = at != std::string_view::npos && at >= authority ? at + 1 : authority;
    const std::size_t close = text.find(']', host);
    const std::size_t zone = text.find("%25", host);
    if (host < authority_end && text[host] == '[' && close < authority_end && zone < close) {
      auto decoded = decode_zone(text.substr(zone + 3, close - zone - 3));
      if (!decoded) return boost::system::error_code(boost::urls::grammar::error::mismatch);
      out.zone = std::move(*decoded);
      out.zone_written = std::string(text.substr(zone, close - zone));
      stripped = std::string(text.substr(0, zone)) + std::string(text.substr(close));
    }
  }
  auto parsed = boost::urls::parse_uri(stripped);
  if (!parsed) return parsed.error();
  // A zone belongs to an IPv6 address only.
  if (!out.zone.empty() && parsed->host_type() != boost::urls::host_type::ipv6) {
    return boost::system::error_code(boost::urls::grammar::error::mismatch);
  }
  out.url = *parsed;
  return out;
}

// The host as a resolver would be given it. Nothing when there is none: an empty host, or a name
// that decodes to a character no host name has (WHATWG's forbidden domain code points).
std::optional<std::string> host_of(const ParsedUrl& parsed) {
  const boost::urls::url& url = parsed.url;
  if (!url.has_authority()) return std::nullopt;
  std::string host = url.host_address();
  if (host.empty()) return std::nullopt;
  if (url.host_type() == boost::urls::host_type::name) {
    for (unsigned char c : host) {
      if (c <= ' ' || c == 0x7F ||
          std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) {
        return std::nullopt;
      }
    }
  }
  if (!parsed.zone.empty()) host += "%" + parsed.zone;
  return host;
}

constexpr std::string_view kHidden = "***";

// Where a password the user wrote with a raw "/", "?" or "#" lies, as [first, second): a URL
// parser ends the authority there ("ws://user:p/w@host" is the host "user" with the port "p"),
// but the user meant it up to the "@" before the real host. It starts after the authority's first
// ":" and ends at the last "@" before the "/", "?" or "#" that follows the first "@" past the
// authority. A port followed by a path or query holding "@" reads the same way: that is hidden
// too, as nothing can tell the two apart, and showing less is the safe side. Nothing when the
// authority holds its own "@" (the usual reading applies) or no ":" precedes such an "@".
std::optional<std::pair<std::size_t, std::size_t>> raw_password_span(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(address.find_first_of("/?#", authority), address.size());
  if (address.substr(authority, authority_end - authority).find('@') != std::string_view::npos) return std::nullopt;
  const std::size_t first_at = address.find('@', authority_end);
  if (first_at == std::string_view::npos) return std::nullopt;
  const std::size_t host_end = std::min(address.find_first_of("/?#", first_at), address.size());
  const std::size_t at = address.substr(0, host_end).rfind('@');
  const std::size_t colon = address.find(':', authority);
  if (colon >= authority_end) return std::nullopt;
  return std::pair{colon + 1, at};
}

}  // namespace

std::string redact_relay_password(std::string_view address) {
  std::string out(address);
  std::size_t from = std::string_view::npos;  // where the password starts
  if (auto parsed = parse_url(address)) {
    // The library's view holds where the password is written; a zone id taken out of the host
    // comes after it, so the offset is the address's own.
    const boost::urls::url& url = parsed->url;
    if (url.has_password()) from = static_cast<std::size_t>(url.encoded_password().data() - url.buffer().data());
  } else if (const std::size_t scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    // Not a URL the parser reads: user information is what precedes the authority's last "@".
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = std::min(address.find_first_of("/?#", authority), address.size());
    const std::size_t at = address.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
      const std::size_t colon = address.substr(0, at).find(':', authority);
      if (colon != std::string_view::npos) from = colon + 1;
    }
  }
  if (from == std::string_view::npos) {
    if (auto raw = raw_password_span(address)) return out.replace(raw->first, raw->second - raw->first, kHidden);
    return out;
  }
  // It ends at the authority's last "@", as browsers read it, also where the parser took an
  // earlier "@" for the end.
  const std::size_t authority_end = std::min(address.find_first_of("/?#", from), address.size());
  const std::size_t at = address.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at <= from) return out;
  return out.replace(from, at - from, kHidden);
}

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
  auto parsed = parse_url(relay);
  if (!parsed) return fail(parsed.error().message());
  const boost::urls::url& url = parsed->url;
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
  std::string authority(url.encoded_authority());
  if (!parsed->zone_written.empty()) authority.insert(authority.find(']'), parsed->zone_written);
  std::string out = mapped + "://" + authority + path;
  if (url.has_query()) {
    out += '?';
    out += url.encoded_query();
  }
  return out;
}

Result<RelayEndpoint> parse_relay_endpoint(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return fail(fmt::format("invalid relay URL: {}", parsed.error().message()));
  const boost::urls::url& url = parsed->url;
  std::string scheme = to_lower_ascii(url.scheme());
  RelayEndpoint ep;
  if (scheme == "ws" || scheme == "http") {
    ep.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    ep.tls = true;
  } else {
    return fail(fmt::format("unsupported relay URL scheme {}", scheme));
  }
  auto host = host_of(*parsed);
  if (!host) return fail("relay URL has no host");
  ep.host = std::move(*host);
  // Without the zone id, which means nothing beyond this machine (RFC 6874).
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
  const std::string shown = redact_relay_password(relay);
  const std::string lower = to_lower_ascii(relay.substr(0, 6));
  if (!lower.starts_with("ws://") && !lower.starts_with("wss://")) {
    return fail(fmt::format("relay address `{}` must start with ws:// or wss://", shown));
  }
  auto parsed = parse_url(relay);
  if (!parsed) return fail(fmt::format("relay address `{}` is not a valid URL", shown));
  const boost::urls::url& url = parsed->url;
  // Read as a URL, such a password is a port or a path: naming either would show it.
  const bool raw_password = !url.has_password() && raw_password_span(relay);
  auto refuse = [&](std::string message) -> Result<void> {
    if (!raw_password) return fail(std::move(message));
    return fail(
        fmt::format("relay address `{}` is not a valid URL: a \"/\", \"?\" or \"#\" in its user name or "
                    "password must be written as %2F, %3F or %23",
                    shown));
  };
  if (!host_of(*parsed)) return refuse(fmt::format("relay address `{}` has no host", shown));
  if (url.has_port()) {
    const std::string port = written_port(url);
    if (port.empty()) return refuse(fmt::format("relay address `{}` has no port number after \":\"", shown));
    if (!port_number(port)) {
      return refuse(
          fmt::format("relay address `{}` has the port `{}`; a port is a number from 1 to 65535", shown, port));
    }
  } else if (!url.encoded_path().empty() && url.encoded_path().front() != '/') {
    return refuse(
        fmt::format("relay address `{}` has `{}` after the host; only a port and a path starting with "
                    "\"/\" may follow it",
                    shown, url.encoded_path()));
  }
  return {};
}

}  // namespace qv::link
