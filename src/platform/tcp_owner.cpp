/*
 * Decides whether the far end of a local TCP connection belongs to a given user by scanning the
 * kernel's socket tables as text. Each line is parsed into two endpoints, a state and a uid, with
 * IPv4 addresses mapped into IPv6 form so that rows of both tables compare directly. A row for the
 * connection itself settles the answer at once; otherwise the listeners on the peer's port decide.
 */
#include "platform/tcp_owner.hpp"
#include "platform/proc_text.hpp"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::platform {

namespace {

constexpr std::string_view kListenState = "0A";

// `state` is a view, so a row must not outlive the text it was parsed from.
struct Row {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::string_view state;
  std::uint32_t uid = 0;
};

template <class T>
bool parse_hex(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  // The whole string has to be consumed, and a value too large for T fails: "10000" does not fit a
  // 16-bit port.
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F90" (one 32-bit word) or 32 hex digits (four words), each word printed as the
// kernel holds it in memory, then the port in plain hex.
std::optional<TcpEndpoint> parse_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, colon);
  std::uint16_t port = 0;
  if (!parse_hex(text.substr(colon + 1), port)) return std::nullopt;
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t w = 0; w < addr.size() / 8; ++w) {
    std::uint32_t word = 0;
    if (!parse_hex(addr.substr(w * 8, 8), word)) return std::nullopt;
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  if (addr.size() == 8) return tcp_endpoint_v4({bytes[0], bytes[1], bytes[2], bytes[3]}, port);
  return tcp_endpoint_v6(bytes, port);
}

// "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
std::optional<Row> parse_row(std::string_view line) {
  auto f = split_proc_fields(line);
  // Data rows start with a number and a colon, which the header's "sl" lacks. The uid is field 7,
  // counted from 0, and is decimal unlike the addresses.
  if (f.size() < 8 || f[0].empty() || f[0].back() != ':') return std::nullopt;
  auto local = parse_endpoint(f[1]);
  auto remote = parse_endpoint(f[2]);
  std::uint32_t uid = 0;
  auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
  if (!local || !remote || ec != std::errc() || p != f[7].data() + f[7].size()) return std::nullopt;
  return Row{*local, *remote, f[3], uid};
}

bool is_any_address(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> kAny6{};
  static constexpr std::array<std::uint8_t, 16> kAny4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  return a == kAny6 || a == kAny4;
}

// A file that cannot be opened gives an empty string, hence no rows.
std::string read_all(const char* path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TcpEndpoint tcp_endpoint_v4(std::array<std::uint8_t, 4> addr, std::uint16_t port) {
  TcpEndpoint e;
  e.addr[10] = 0xFF;
  e.addr[11] = 0xFF;
  std::memcpy(e.addr.data() + 12, addr.data(), 4);
  e.port = port;
  return e;
}

TcpEndpoint tcp_endpoint_v6(std::array<std::uint8_t, 16> addr, std::uint16_t port) { return TcpEndpoint{addr, port}; }

bool peer_socket_owned_by(std::string_view tcp_text, std::string_view tcp6_text, const TcpEndpoint& local,
                          const TcpEndpoint& peer, std::uint32_t uid) {
  bool listener_seen = false;
  bool listeners_ours = true;
  for (std::string_view text : {tcp_text, tcp6_text}) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      auto row = parse_row(text.substr(start, end - start));
      start = end + 1;
      if (!row) continue;  // the header line
      // The ends are swapped because this is the peer's own row: for a connection from port 50000
      // to 8080, it has 8080 as local and 50000 as remote. It overrides any listeners seen
      // earlier.
      if (row->local == peer && row->remote == local) return row->uid == uid;
      if (row->state == kListenState && row->local.port == peer.port &&
          (row->local.addr == peer.addr || is_any_address(row->local.addr))) {
        listener_seen = true;
        // One listener of another user makes this false for good, since several sockets can share
        // a port.
        listeners_ours = listeners_ours && row->uid == uid;
      }
    }
  }
  // Without `listener_seen`, tables with no matching row would count as ours.
  return listener_seen && listeners_ours;
}

bool peer_socket_owned_by(const TcpEndpoint& local, const TcpEndpoint& peer, std::uint32_t uid) {
  // The temporary strings live until the full expression ends, so the views into them stay valid
  // throughout the call.
  return peer_socket_owned_by(read_all("/proc/net/tcp"), read_all("/proc/net/tcp6"), local, peer, uid);
}

std::uint32_t effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace qv::platform
