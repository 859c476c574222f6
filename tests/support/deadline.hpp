#pragma once
// Deadlines for tests that run a loop, a child or a peer, so none can hang: a watchdog thread
// fails the test naming what it waited for, stops what the test started and, when that is not
// enough, stops the loop outright.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qv::testing {

using namespace std::chrono_literals;

// Kills (SIGKILL) every child process of this test process that is still running: what the
// code under test started (a session's shell, a local run's child). Returns how many there were.
int kill_child_processes();

class Watchdog {
 public:
  // Unless disarmed within `limit`: the test fails with "timed out after {limit} waiting for
  // {what}", `stop` runs (on the watchdog's thread) and, `grace` later, `force`.
  Watchdog(std::chrono::milliseconds limit, std::string what, std::function<void()> stop,
           std::function<void()> force = {}, std::chrono::milliseconds grace = 15s);
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Joins the watchdog; after it no callback runs any more.
  void disarm();
  bool fired();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Checks `done` every `pause` until it holds. After `limit` the test fails with "timed out after
// {limit} ms waiting for {what}" and the answer is false.
bool eventually(const std::function<bool()>& done, const std::string& what, std::chrono::milliseconds limit = 30s,
                std::chrono::milliseconds pause = 2ms);

// Runs `ctx` on this thread until it runs out of work. When that takes longer than `limit`, the
// test fails naming `what`, `stop` runs (kill the child, close the channels) and, if the loop has
// still not ended after a grace period, it is stopped. False when the deadline was hit.
bool run_loop(boost::asio::io_context& ctx, std::chrono::milliseconds limit, const std::string& what,
              std::function<void()> stop = {});

}  // namespace qv::testing
