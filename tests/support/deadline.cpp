/*
 * Bounds how long tests wait. A watchdog thread sleeps on a condition variable that disarm()
 * signals; on timeout it records the failure and calls its callbacks in two stages. run_loop()
 * puts one around an io_context, while eventually() polls on the calling thread with no watchdog.
 */
#include "support/deadline.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::testing {

int kill_child_processes() {
  // Each thread lists the children it forked itself, so every task of this process is read.
  int killed = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    // Children are signalled but not reaped here, so the code that forked them still has to wait
    // for them.
    for (pid_t pid; in >> pid;)
      if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string what, std::function<void()> stop,
                   std::function<void()> force, std::chrono::milliseconds grace) {
  thread_ = std::thread([this, limit, what = std::move(what), stop = std::move(stop), force = std::move(force), grace] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return disarmed_; })) return;
    fired_ = true;
    // The callbacks run without the lock, so disarm() and fired() can take it while stop() is
    // busy.
    lock.unlock();
    ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what;
    if (stop) stop();
    lock.lock();
    if (cv_.wait_for(lock, grace, [&] { return disarmed_; }) || !force) return;
    lock.unlock();
    ADD_FAILURE() << what << ": still running " << grace.count() << " ms after it was stopped";
    force();
  });
}

void Watchdog::disarm() {
  {
    std::lock_guard lock(mu_);
    disarmed_ = true;
  }
  cv_.notify_all();
  // Joined after mu_ is released, since the thread needs it to wake; the joinable check lets the
  // destructor call this again.
  if (thread_.joinable()) thread_.join();
}

bool Watchdog::fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

bool eventually(const std::function<bool()>& done, const std::string& what, std::chrono::milliseconds limit,
                std::chrono::milliseconds pause) {
  for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(pause)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) {
      ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what;
      return false;
    }
  }
}

bool run_loop(boost::asio::io_context& ctx, std::chrono::milliseconds limit, const std::string& what,
              std::function<void()> stop) {
  Watchdog dog(limit, what, std::move(stop), [&ctx] { ctx.stop(); });
  ctx.run();
  // Joining first settles fired(), so the deadline can't pass between the loop's end and the
  // answer.
  dog.disarm();
  return !dog.fired();
}

}  // namespace qv::testing
