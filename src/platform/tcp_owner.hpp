#pragma once
// Who owns the other end of a TCP connection on this machine, from /proc/net/tcp and tcp6: a
// client that hands a secret to a local listener checks first that the listener is its own user's.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::platform {

// An address as IPv6 bytes (IPv4 as ::ffff:a.b.c.d, the form dual-stack sockets list it in) and
// a port.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

TcpEndpoint tcp_endpoint_v4(std::array<std::uint8_t, 4> addr, std::uint16_t port);
TcpEndpoint tcp_endpoint_v6(std::array<std::uint8_t, 16> addr, std::uint16_t port);

// Whether the other end of our connection `local` -> `peer` belongs to `uid`, judged from the texts
// of /proc/net/tcp and /proc/net/tcp6: the socket whose local end is `peer` and remote end is
// `local` (the listener's side of this very connection, accepted or still half-open) decides;
// when neither text lists it, every listening socket on `peer`'s port bound to `peer`'s address
// or to the any-address must be `uid`'s, and there must be one. An IPv6 socket serves IPv4 peers
// too, so both texts are searched whatever the family.
bool peer_socket_owned_by(std::string_view tcp_text, std::string_view tcp6_text, const TcpEndpoint& local,
                          const TcpEndpoint& peer, std::uint32_t uid);

// The same over this machine's own tables.
bool peer_socket_owned_by(const TcpEndpoint& local, const TcpEndpoint& peer, std::uint32_t uid);

std::uint32_t effective_uid();

}  // namespace qv::platform
