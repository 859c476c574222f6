/*
 * Relays TCP connections from a loopback port to an upstream one and can slow or stop the bytes
 * coming from the connecting side. The constructor listens and starts accept_loop, which gives
 * each connection two `forward` threads, one for each direction. throttle, hold and release just
 * set shared values that those threads read again on every pass, so they also act on open
 * connections.
 */
#include "session/throttled_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qv::session::test {

namespace {

// Small, so a stalled read backs the program up at once instead of after megabytes.
constexpr int kReceiveBuffer = 16 << 10;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// send may take fewer bytes than asked, so this goes on from where it stopped. MSG_NOSIGNAL makes
// a closed peer an error return instead of a SIGPIPE.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

ThrottledProxy::ThrottledProxy(std::uint16_t upstream_port) : upstream_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listening, because accepted sockets take their buffer size from the listener.
  int rcv = kReceiveBuffer;
  ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  auto a = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0)
    throw std::runtime_error("throttled proxy: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the listener is ready for the thread to use.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting the sockets down wakes threads blocked on them. The acceptor is joined first, since it
// adds to `threads_` and `fds_`; descriptors are closed last, when no thread can still use them.
ThrottledProxy::~ThrottledProxy() {
  stop_ = true;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listener_);
}

// The period is stored before the burst because `forward` reads them the other way round. A burst
// of 0 is raised to 1, since 0 stands for no throttling.
void ThrottledProxy::throttle(std::size_t burst, std::chrono::milliseconds period) {
  period_ms_ = period.count();
  burst_ = std::max<std::size_t>(burst, 1);
  held_ = false;
}

// A pass already beyond the check may still deliver one more chunk.
void ThrottledProxy::hold() { held_ = true; }

void ThrottledProxy::release() {
  burst_ = 0;
  held_ = false;
}

void ThrottledProxy::accept_loop() {
  while (!stop_) {
    // The 50 ms timeout lets the loop notice `stop_` when nobody connects.
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int down = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (down < 0) continue;
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(upstream_);
    // With no upstream to reach, this client is dropped and the loop goes on serving others.
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(down);
      ::close(up);
      continue;
    }
    int one = 1;
    ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(down, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    fds_.push_back(down);
    fds_.push_back(up);
    threads_.emplace_back([this, down, up] { forward(down, up, true); });
    threads_.emplace_back([this, down, up] { forward(up, down, false); });
  }
}

void ThrottledProxy::forward(int from, int to, bool throttled_side) {
  std::vector<char> buf(64 << 10);
  while (!stop_) {
    // Nothing is read while held, so the receive buffer fills and the sender stalls.
    if (throttled_side && held_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Read once per pass, so the sleep and the read size agree. With a burst of 100 and a period
    // of 200 ms, at most 100 bytes pass in each 200 ms.
    std::size_t burst = throttled_side ? burst_.load() : 0;
    if (burst != 0) std::this_thread::sleep_for(std::chrono::milliseconds(period_ms_.load()));
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    auto n = ::recv(from, buf.data(), burst != 0 ? std::min(burst, buf.size()) : buf.size(), 0);
    if (n <= 0 || !write_all(to, buf.data(), static_cast<std::size_t>(n))) break;
  }
  // Either side gone: the other sees the end too.
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

}  // namespace qv::session::test
