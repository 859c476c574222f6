#include "workspace/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::workspace {

// Shared with the threads, so a thread left to finish alone never touches freed memory.
struct BlockingPool::State {
  size_t max_threads = 1;
  std::chrono::milliseconds join_limit{0};
  size_t running = 0;  // threads that have not returned yet
  std::condition_variable ended;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds join_limit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads ? max_threads : 1;
  state_->join_limit = join_limit;
}

BlockingPool::~BlockingPool() {
  State& s = *state_;
  std::vector<std::thread> threads;
  bool ended = false;
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    threads.swap(s.threads);
    s.wake.notify_all();
    // Not from one of its own threads, which cannot end while this runs.
    const bool own = std::any_of(threads.begin(), threads.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (!own) ended = s.ended.wait_for(lock, s.join_limit, [&] { return s.running == 0; });
  }
  for (auto& t : threads) {
    if (ended && t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else {
      t.detach();  // it holds the state and finishes alone
    }
  }
}

void BlockingPool::submit(std::function<void()> job) {
  // Held to the notify: the job may drop the pool's last owner and its thread end before that.
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  {
    std::lock_guard lock(s.mu);
    s.jobs.push_back(std::move(job));
    if (s.idle < s.jobs.size() && s.threads.size() < s.max_threads) {
      s.threads.emplace_back([keep] { run_worker(keep); });
      ++s.running;
    }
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
    if (s.jobs.empty()) {  // stopping, and nothing left to run
      --s.running;
      s.ended.notify_all();
      return;
    }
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
