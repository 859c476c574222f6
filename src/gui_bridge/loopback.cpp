/*
 * Turns an address text into loopback bytes and a port, and opens and drives a TCP socket to it. A
 * connection goes through fixed steps: create, set non-blocking, connect, wait for the outcome,
 * compare the listener's owner, and only then hand the socket out. Because the descriptor does not
 * block, reads and writes wait in wait_fd, which is where time limits and stop checks take effect.
 * An adopted duplicate uses the same code, so a reader and a writer can each hold a handle on one
 * connection.
 */
#include "gui_bridge/loopback.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gui_bridge/bridge_env.hpp"
#include "platform/tcp_owner.hpp"

namespace qv::gui_bridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::uint32_t> parse_decimal_u32(std::string_view s, std::uint32_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so `v` is at most one step past `max` and 64 bits cannot overflow:
    // for a port, 65535 passes and 65536 ends here. Leading zeros are accepted.
    if (v > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Waits for `events` on `fd` for at most `timeout`; the revents, or 0 on time-out, -1 on error.
int wait_fd(int fd, short events, milliseconds timeout) {
  // Fixed once, so a poll restarted after a signal waits only for what is left of the limit.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // A negative time-out would make poll wait without end.
    if (left.count() < 0) left = milliseconds(0);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // May be POLLERR or POLLHUP without the event asked for; callers take either as ready and
    // learn the error from their next socket call.
    if (rc > 0) return p.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

tcp::endpoint to_endpoint(const GuiSocketAddr& a) {
  if (!a.v6) {
    asio::ip::address_v4::bytes_type b{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.bytes.data(), 16);
  return {asio::ip::address_v6(b, a.scope_id), a.port};
}

platform::TcpEndpoint owner_endpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v4()) return platform::tcp_endpoint_v4(addr.to_v4().to_bytes(), ep.port());
  auto b = addr.to_v6().to_bytes();
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), b.data(), 16);
  return platform::tcp_endpoint_v6(bytes, ep.port());
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::optional<GuiSocketAddr> parse_gui_socket_addr(std::string_view text) {
  GuiSocketAddr out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A colon must follow the bracket directly: `[::1]` and `[::1]7000` both fail.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    // Split at the last colon, so an IPv6 address without brackets leaves colons in the host,
    // `::1:7000` giving `::1`, and is refused below.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto port_value = parse_decimal_u32(port, 65535);
  if (!port_value) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*port_value);
  boost::system::error_code ec;
  if (out.v6) {
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      // The scope is a number, not an interface name: `%2` passes, `%lo` and a bare `%` give none.
      auto scope = parse_decimal_u32(host.substr(pct + 1), UINT32_MAX);
      if (!scope) return std::nullopt;
      out.scope_id = *scope;
      host = host.substr(0, pct);
    }
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec || !a.is_loopback()) return std::nullopt;
    auto b = a.to_bytes();
    std::memcpy(out.bytes.data(), b.data(), 16);
  } else {
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    auto a = asio::ip::make_address_v4(std::string(host), ec);
    if (ec || !a.is_loopback()) return std::nullopt;
    auto b = a.to_bytes();
    std::memcpy(out.bytes.data(), b.data(), 4);
  }
  return out;
}

std::optional<GuiEndpoint> read_gui_endpoint(const Env& env, std::string_view addr_var, std::string_view token_var) {
  auto addr_text = read_unicode_var(addr_var, env);
  if (!addr_text) return std::nullopt;
  auto addr = parse_gui_socket_addr(*addr_text);
  if (!addr) return std::nullopt;
  auto token = read_unicode_var(token_var, env);
  if (!token || token->empty()) return std::nullopt;
  return GuiEndpoint{*addr, std::move(*token)};
}

// The socket never runs the context: waits are poll(2) calls, so no thread of ours sits inside
// the event loop machinery when the process exits.
struct LoopbackSocket::Impl {
  asio::io_context ctx;
  // Built on `ctx`, so it must stay declared after it: members are destroyed in reverse order and
  // the socket has to go first.
  tcp::socket sock{ctx};
};

LoopbackSocket::LoopbackSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, where Impl is incomplete and unique_ptr could not delete
// it.
LoopbackSocket::LoopbackSocket(LoopbackSocket&&) noexcept = default;
LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&&) noexcept = default;
LoopbackSocket::~LoopbackSocket() = default;

namespace {
bool ended_by_listener(int err) { return err == ECONNRESET || err == ECONNABORTED || err == EPIPE; }
}  // namespace

Result<LoopbackSocket> LoopbackSocket::connect(const GuiSocketAddr& addr, const ConnectPolicy& policy,
                                               ConnectFailure* why) {
  // Set first, so every failure that is not a reset, an abort or a broken pipe reports NotTaken.
  if (why != nullptr) *why = ConnectFailure::NotTaken;
  auto impl = std::make_unique<Impl>();
  tcp::endpoint ep = to_endpoint(addr);
  int fd = ::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("failed to create socket: " + errno_text(errno));
  boost::system::error_code ec;
  // Once this works the socket object owns `fd` and closes it on each later failure; only a failed
  // assign leaves it to be closed by hand.
  impl->sock.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("failed to create socket: " + ec.message());
  }
  impl->sock.non_blocking(true, ec);
  if (ec) return fail("failed to create socket: " + ec.message());
  int rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  // An interrupted connect goes on in the kernel just as one in progress does, so both are waited
  // for below and connect is not called again.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    if (why != nullptr && ended_by_listener(errno)) *why = ConnectFailure::EndedByListener;
    return fail("failed to connect: " + errno_text(errno));
  }
  if (rc != 0) {
    int ready = wait_fd(fd, POLLOUT, policy.timeout);
    if (ready == 0) return fail(std::string("failed to connect: timed out"));
    if (ready < 0) return fail("failed to connect: " + errno_text(errno));
    int err = 0;
    socklen_t len = sizeof(err);
    // Writable only means the attempt is over; SO_ERROR tells how it ended, with 0 for connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      if (why != nullptr && ended_by_listener(err)) *why = ConnectFailure::EndedByListener;
      return fail("failed to connect: " + errno_text(err));
    }
  }
  auto local = impl->sock.local_endpoint(ec);
  if (ec) return fail("failed to connect: " + ec.message());
  std::uint32_t uid = policy.owner_uid.value_or(platform::effective_uid());
  // Must come before the socket is returned, since a caller may write its token as soon as it has
  // one.
  if (!platform::peer_socket_owned_by(owner_endpoint(local), owner_endpoint(ep), uid)) {
    return fail(std::string("failed to connect: the listener belongs to another user"));
  }
  return LoopbackSocket(std::move(impl));
}

Result<LoopbackSocket> LoopbackSocket::adopt(platform::Fd fd) {
  auto impl = std::make_unique<Impl>();
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail("failed to adopt socket: " + errno_text(errno));
  }
  boost::system::error_code ec;
  // `fd` is released only after the assign has worked, so the descriptor has exactly one owner at
  // each point.
  impl->sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return fail("failed to adopt socket: " + ec.message());
  fd.release();
  impl->sock.non_blocking(true, ec);
  if (ec) return fail("failed to adopt socket: " + ec.message());
  return LoopbackSocket(std::move(impl));
}

void LoopbackSocket::set_nodelay() {
  boost::system::error_code ec;
  impl_->sock.set_option(tcp::no_delay(true), ec);
}

Result<platform::Fd> LoopbackSocket::dup_handle() const {
  int fd = ::fcntl(const_cast<tcp::socket&>(impl_->sock).native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail("failed to duplicate socket: " + errno_text(errno));
  return platform::Fd(fd);
}

void LoopbackSocket::shutdown() { ::shutdown(impl_->sock.native_handle(), SHUT_RDWR); }

// On failure part of `bytes` may already have gone out, so the connection cannot carry a fresh
// line; callers drop it.
Result<void> LoopbackSocket::write_all(std::string_view bytes, const std::atomic<bool>& stop, milliseconds stop_check) {
  while (!bytes.empty()) {
    if (stop.load()) return fail(std::string("stopped"));
    boost::system::error_code ec;
    std::size_t n = impl_->sock.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    // Usually a full send buffer: wait at most `stop_check` for room, then go round again with or
    // without it, since the top of the loop is where a stop is seen.
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
      int ready = wait_fd(impl_->sock.native_handle(), POLLOUT, stop_check);
      if (ready < 0) return fail("failed to write: " + errno_text(errno));
      continue;
    }
    if (ec) return fail("failed to write: " + ec.message());
    if (n == 0) return fail(std::string("failed to write: the socket took nothing"));
    bytes.remove_prefix(n);
  }
  return {};
}

ReadOutcome LoopbackSocket::read_some(std::span<char> buf, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    int ready = wait_fd(impl_->sock.native_handle(), POLLIN, left.count() > 0 ? left : milliseconds(0));
    if (ready < 0) return {ReadStatus::Failed, 0};
    if (ready == 0) return {ReadStatus::TimedOut, 0};
    boost::system::error_code ec;
    std::size_t n = impl_->sock.read_some(asio::buffer(buf.data(), buf.size()), ec);
    // A read of nothing without an error counts as the end too, so `buf` must not be empty.
    if (ec == asio::error::eof || ec == asio::error::shut_down || (!ec && n == 0)) return {ReadStatus::Ended, 0};
    // Ready but nothing to read after all: wait again under the same deadline.
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) continue;
    if (ec) return {ReadStatus::Failed, 0};
    return {ReadStatus::Data, n};
  }
}

}  // namespace qv::gui_bridge
