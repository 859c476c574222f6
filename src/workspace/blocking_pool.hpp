#pragma once
// Threads for blocking work, so that workspace requests never run on the relay loop. Threads
// start on demand up to the limit and then stay; jobs beyond the idle threads wait in order.
//
// Threading: submit() may be called from any thread. The destructor stops taking jobs, lets the
// threads finish every job already submitted, and joins them; it waits at most kPoolJoinLimit for
// that (the program's exit must not wait on a job stuck in the file system), and leaves the
// threads still working to finish alone. Run from one of the pool's own threads (a job that drops
// the last owner), it leaves that thread to finish alone too.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qv::workspace {

// At least as many threads as requests a session serves at once (16), so none waits for a thread.
inline constexpr size_t kBlockingPoolThreads = 16;
// How long the pool's end waits for its jobs. A cancelled request stops within milliseconds.
inline constexpr std::chrono::seconds kPoolJoinLimit{2};

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = kBlockingPoolThreads,
                        std::chrono::milliseconds join_limit = kPoolJoinLimit);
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
