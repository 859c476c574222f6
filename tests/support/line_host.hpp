#pragma once
// A stand-in GUI host: a loopback TCP listener that keeps every line each accepted connection
// sends, and can answer with bytes of its own, stop listening and listen again on the same port.
// Every wait has a deadline and fails the test naming what it waited for; the destructor stops
// and joins everything it started.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

using namespace std::chrono_literals;

class LineHost {
 public:
  struct Line {
    std::string text;  // LF included
    std::chrono::steady_clock::time_point at;
  };

  // Listens on 127.0.0.1 (or ::1) at `port`, 0 for any free port.
  explicit LineHost(std::uint16_t port = 0, bool v6 = false) : v6_(v6) { listen_on(port); }
  ~LineHost() { stop(); }
  LineHost(const LineHost&) = delete;
  LineHost& operator=(const LineHost&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return v6_ ? "[::1]:" + std::to_string(port_) : "127.0.0.1:" + std::to_string(port_); }

  // Closes the listener and every connection; listen() opens the same port again.
  void stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : readers_) t.join();
    readers_.clear();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c->fd >= 0) ::close(c->fd);
      c->fd = -1;
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  void listen() {
    stop();
    listen_on(port_);
  }

  std::size_t accepted() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  // Waits for line `index` of connection `conn` (both counted from 0).
  Line wait_line(std::size_t conn, std::size_t index, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, limit, [&] { return conn < conns_.size() && index < conns_[conn]->lines.size(); });
    if (!ok) {
      ADD_FAILURE() << "timed out waiting for line " << index << " of host connection " << conn;
      return {};
    }
    return conns_[conn]->lines[index];
  }
  void wait_accepted(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return conns_.size() >= n; })) {
      ADD_FAILURE() << "timed out waiting for " << n << " host connections";
    }
  }
  // Waits for the program to end connection `conn` (the host reads its end).
  bool wait_ended(std::size_t conn, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return conn < conns_.size() && conns_[conn]->ended; })) return true;
    ADD_FAILURE() << "timed out waiting for the end of host connection " << conn;
    return false;
  }
  std::vector<Line> lines(std::size_t conn) const {
    std::lock_guard lock(mu_);
    return conn < conns_.size() ? conns_[conn]->lines : std::vector<Line>{};
  }
  std::size_t bytes_received() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : conns_) n += c->received;
    return n;
  }

  // Bytes sent on connection `conn` that the program's side has not acknowledged yet: 0 once its
  // kernel holds all of them, whether or not the program has read them.
  std::size_t unsent(std::size_t conn) const {
    std::lock_guard lock(mu_);
    int n = 0;
    if (conn >= conns_.size() || conns_[conn]->fd < 0 || ::ioctl(conns_[conn]->fd, SIOCOUTQ, &n) != 0) {
      return SIZE_MAX;
    }
    return static_cast<std::size_t>(n);
  }

  // Sends raw bytes on connection `conn`, waiting at most `limit` for the program to take them.
  // False when the program has ended the connection (a reset or a broken pipe).
  bool send(std::size_t conn, std::string_view bytes, std::chrono::milliseconds limit = 10000ms) {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      if (conn < conns_.size()) fd = conns_[conn]->fd;
    }
    if (fd < 0) {
      ADD_FAILURE() << "no host connection " << conn;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ADD_FAILURE() << "timed out waiting for the program to read " << bytes.size()
                        << " more bytes on host connection " << conn;
          return false;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
      if (n <= 0) {
        ADD_FAILURE() << "host send failed: " << std::strerror(errno);
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  struct Conn {
    int fd = -1;
    std::string partial;
    std::vector<Line> lines;
    std::size_t received = 0;
    bool ended = false;  // the program ended the connection
  };

  void listen_on(std::uint16_t port) {
    stop_ = false;
    int fd = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      len = sizeof(*a);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ =
        ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    listen_fd_ = fd;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        conns_.push_back(std::make_unique<Conn>());
        conns_.back()->fd = fd;
        index = conns_.size() - 1;
      }
      cv_.notify_all();
      readers_.emplace_back([this, fd, index] { read_loop(fd, index); });
    }
  }

  void read_loop(int fd, std::size_t index) {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        {
          std::lock_guard lock(mu_);
          conns_[index]->ended = true;
        }
        cv_.notify_all();
        return;
      }
      std::lock_guard lock(mu_);
      Conn& c = *conns_[index];
      c.received += static_cast<std::size_t>(n);
      c.partial.append(buf, static_cast<std::size_t>(n));
      for (auto lf = c.partial.find('\n'); lf != std::string::npos; lf = c.partial.find('\n')) {
        c.lines.push_back({c.partial.substr(0, lf + 1), std::chrono::steady_clock::now()});
        c.partial.erase(0, lf + 1);
      }
      cv_.notify_all();
    }
  }

  bool v6_ = false;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> readers_;  // touched by the acceptor only, joined after it
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// A free loopback port with nobody listening on it.
inline std::uint16_t unused_port() {
  LineHost probe;
  return probe.port();
}

}  // namespace qv::testing
