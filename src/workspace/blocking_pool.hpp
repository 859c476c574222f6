#pragma once
// Threads for blocking work, so that workspace requests never run on the relay loop. Threads
// start on demand up to the limit and then stay; jobs beyond the idle threads wait in order.
//
// Threading: submit() may be called from any thread. The destructor stops taking jobs, lets the
// threads finish every job already submitted (each is bounded), and joins them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::workspace {

// At least as many threads as requests a session serves at once (16), so none waits for a thread.
inline constexpr size_t kBlockingPoolThreads = 16;

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = kBlockingPoolThreads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. An exception it throws is dropped, so the job must report its
  // own outcome.
  void submit(std::function<void()> job);
  size_t thread_count();

 private:
  void worker();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qv::workspace
