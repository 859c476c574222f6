#pragma once
// Threads for blocking work, so that workspace requests never run on the relay loop. Threads
// start on demand up to the limit and then stay; jobs beyond the idle threads wait in order.
//
// Threading: submit() may be called from any thread. The destructor stops taking jobs, lets the
// threads finish every job already submitted (each is bounded), and joins them; run from one of
// the pool's own threads (a job that drops the last owner), it leaves that thread to finish alone.
#include <cstddef>
#include <functional>
#include <memory>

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
  size_t thread_count() const;

 private:
  struct State;
  static void run_worker(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace qv::workspace
