#include "workspace/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::workspace {

// Shared with the threads, so a thread left to finish alone never touches freed memory.
struct BlockingPool::State {
  size_t max_threads = 1;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads ? max_threads : 1;
}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void BlockingPool::submit(std::function<void()> job) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.jobs.push_back(std::move(job));
    if (s.idle < s.jobs.size() && s.threads.size() < s.max_threads)
      s.threads.emplace_back([keep = state_] { run_worker(keep); });
  }
  s.wake.notify_one();
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size();
}

void BlockingPool::run_worker(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  for (;;) {
    ++s.idle;
    s.wake.wait(lock, [&] { return s.stopping || !s.jobs.empty(); });
    --s.idle;
    if (s.jobs.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(s.jobs.front());
    s.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // The job reports its own outcome; a throw must not take the pool down.
    }
    job = nullptr;
    lock.lock();
  }
}

}  // namespace qv::workspace
