#pragma once
// The waiting screen's keys: one reader thread decodes the console (kept in a raw mode that still
// turns LF into a new line, so the screen's text prints normally) and queues Esc and Ctrl+C;
// SIGINT queues Ctrl+C too. Waiting for a key never takes it, so a wait that loses a race loses
// nothing.
//
// Threading: create, use and stop on the event loop's thread; the reader thread only queues and
// rings the loop. stop() (also run by the destructor) joins the reader and gives the console
// mode back; call it before the loop is destroyed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/pairing_flow.hpp"
#include "base/result.hpp"
#include "platform/event.hpp"

namespace qv::launcher {

// Keys queued beyond this are dropped: far more than anyone presses before the wait looks again.
inline constexpr std::size_t kMaxQueuedKeys = 64;

class PairingKeys : public app::ControlKeys {
 public:
  PairingKeys(boost::asio::any_io_executor ex, int in_fd);
  ~PairingKeys() override { stop(); }
  PairingKeys(const PairingKeys&) = delete;
  PairingKeys& operator=(const PairingKeys&) = delete;

  boost::asio::awaitable<void> ready() override;
  Result<app::PairingControl> next() override;
  // Completes once a Ctrl+C is at the front of the queue (it stays there); Esc keys before it are
  // dropped. The pairing's start watches only this.
  boost::asio::awaitable<void> ctrl_c();

  void stop();

 private:
  void read_keys();
  void push(std::optional<app::PairingControl> key, std::optional<Error> error);
  void watch_signal();
  bool has_item();

  boost::asio::any_io_executor ex_;
  int in_fd_;
  boost::asio::steady_timer bell_;  // cancelled to wake waiters
  boost::asio::signal_set signals_;
  std::mutex mu_;
  std::deque<app::PairingControl> queue_;
  std::optional<Error> error_;
  std::unique_ptr<platform::WakeEvent> wake_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  bool raw_ = false;
  bool stopped_ = false;
};

}  // namespace qv::launcher
