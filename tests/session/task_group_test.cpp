// The runner's task group: aborting tasks that are completing at that moment, and tasks that wait.
#include "session/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace qv::session {
namespace task_group_test {

using namespace std::chrono_literals;

asio::awaitable<Result<void>> finishes_at_once() { co_return Result<void>{}; }

asio::awaitable<Result<void>> waits_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Result<void>{};
}

// The task has run and its completion is queued on its strand when the abort comes: the abort
// must still find its signal alive (AddressSanitizer reports the use after free otherwise).
TEST(TaskGroup, AbortRacingACompletingTaskIsSafeAndTheResultKept) {
  asio::io_context ctx;
  auto slot = std::make_shared<TaskSlot>();
  {
    TaskGroup group;
    group.spawn(asio::make_strand(ctx), finishes_at_once(), slot);
    ASSERT_EQ(ctx.run_one(), 1u) << "the task's first step";
    group.abort_all();
  }
  ctx.run_for(5s);
  ASSERT_TRUE(slot->finished()) << "the task's completion";
  EXPECT_TRUE(slot->result && slot->result->ok());
}

TEST(TaskGroup, LeavingAbortsAWaitingTask) {
  asio::io_context ctx;
  auto slot = std::make_shared<TaskSlot>();
  {
    TaskGroup group;
    group.spawn(asio::make_strand(ctx), waits_an_hour(), slot);
    ctx.run_for(20ms);
    EXPECT_FALSE(slot->finished());
  }
  ctx.run_for(5s);
  ASSERT_TRUE(slot->finished()) << "the aborted task's end";
  EXPECT_TRUE(slot->panicked) << "an aborted wait ends the task with an exception";
}

}  // namespace task_group_test
}  // namespace qv::session
