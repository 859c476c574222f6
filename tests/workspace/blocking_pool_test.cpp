// The blocking pool runs sixteen jobs at once and finishes what it was given before it goes,
// waiting for a stuck job only up to its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "workspace/blocking_pool.hpp"

namespace qv::workspace {
namespace blocking_pool_test {

using namespace std::chrono_literals;

TEST(BlockingPool, SixteenJobsRunAtTheSameTime) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  {
    BlockingPool pool;
    // Each job waits (at most 10 s) until all sixteen are running: only concurrent threads get there.
    for (int i = 0; i < 16; ++i) {
      pool.submit([&] {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        if (cv.wait_for(lock, 10s, [&] { return arrived == 16; })) ++met;
      });
    }
  }
  EXPECT_EQ(met.load(), 16) << "jobs did not all run at once";
}

TEST(BlockingPool, QueuedJobsRunBeforeTheDestructorReturns) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(2);
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
    pool.submit([] { throw std::runtime_error("a throwing job leaves the pool working"); });
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
    EXPECT_LE(pool.thread_count(), 2u);
  }
  EXPECT_EQ(done.load(), 100);
}

// A job stuck past the pool's end (in a hung file system, say) does not hold the end, and so the
// program's exit: it waits up to its bound, then leaves the thread to finish the job alone.
TEST(BlockingPool, TheEndWaitsForAStuckJobOnlyUpToItsBound) {
  std::promise<void> release;
  auto held = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto job_done = finished->get_future();
  const auto start = std::chrono::steady_clock::now();
  {
    BlockingPool pool(2, 200ms);
    pool.submit([held, finished] {
      held.wait_for(30s);
      finished->set_value();
    });
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 10s) << "the pool's end waited for its stuck job";
  EXPECT_EQ(job_done.wait_for(0s), std::future_status::timeout) << "the job was stopped instead of left alone";
  release.set_value();
  EXPECT_EQ(job_done.wait_for(10s), std::future_status::ready) << "the job left alone never finished";
}

// A job may hold the last owner of its pool (a request task that outlived its session): the pool
// goes from inside its own thread without joining it.
TEST(BlockingPool, ThePoolMayBeDroppedFromItsOwnJob) {
  struct LastOwner {
    std::shared_ptr<BlockingPool> pool;
    std::promise<void> gone;
    ~LastOwner() {
      pool.reset();
      gone.set_value();
    }
  };
  auto owner = std::make_shared<LastOwner>();
  owner->pool = std::make_shared<BlockingPool>(1);
  auto gone = owner->gone.get_future();
  BlockingPool& pool = *owner->pool;
  pool.submit([owner = std::move(owner)]() mutable {});
  EXPECT_EQ(gone.wait_for(10s), std::future_status::ready) << "the pool was not released by its job";
}

}  // namespace blocking_pool_test
}  // namespace qv::workspace
