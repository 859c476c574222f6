#pragma once
// A TCP proxy on 127.0.0.1 in front of a relay, for a relay that falls behind: what the program
// sends through it can be throttled to short bursts (a few bytes, twice a second), slow enough
// that nothing gets through in bulk yet the connection never goes quiet. What the relay sends
// back always passes at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::session::test {

class ThrottledProxy {
 public:
  explicit ThrottledProxy(std::uint16_t upstream_port);
  ~ThrottledProxy();
  ThrottledProxy(const ThrottledProxy&) = delete;
  ThrottledProxy& operator=(const ThrottledProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // From now on the program's bytes pass `burst` at a time, one burst per `period` (held or not).
  void throttle(std::size_t burst, std::chrono::milliseconds period);
  // From now on nothing the program sends is read: its socket's send queue fills and stays full.
  void hold();
  // Full speed again.
  void release();

 private:
  void accept_loop();
  void forward(int from, int to, bool throttled_side);

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<std::size_t> burst_{0};  // 0: not throttled
  std::atomic<std::int64_t> period_ms_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qv::session::test
