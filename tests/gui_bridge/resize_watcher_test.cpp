/*
 * Checks how a terminal size read from a file reaches a store callback, from the single poll step
 * up to the running thread. The step gets the file's content and the last pair, the reader turns a
 * file into text or nothing, and resize_file_watcher joins them on a timer. The watcher tests
 * rewrite a real file while Stores collects the callbacks under its mutex and wakes the test. Each
 * jthread is declared after the directory, options and Stores it refers to, so it is stopped and
 * joined before they are destroyed.
 */
#include "gui_bridge/resize_watcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fs.hpp"

namespace qv::gui_bridge {
namespace resize_watcher_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ResizeWatchStep, StoresOnlyAChangedUsablePair) {
  // Polls in order, starting from the session's 80x24.
  struct Poll {
    std::optional<std::string> content;
    std::optional<TermSize> stored;
  };
  const std::vector<Poll> polls = {
      {"80 24\n", std::nullopt},                                    // the starting size: nothing new
      {std::nullopt, std::nullopt},                                 // unreadable
      {"100 30\n", TermSize{100, 30}}, {"100 30\n", std::nullopt},  // rewritten with the same pair
      {"0 30", std::nullopt},          {"120", std::nullopt},      {"90 20 extra", TermSize{90, 20}},
      {"100 30", TermSize{100, 30}},  // back to an earlier size is a change too
  };
  // One `last` runs through the whole table, so row order matters: "0 30" and "120" leave 100x30
  // in place, 90x20 replaces it, and only then does 100x30 count as new again.
  TermSize last{80, 24};
  for (std::size_t i = 0; i < polls.size(); ++i) {
    EXPECT_EQ(resize_watch_step(polls[i].content, last), polls[i].stored) << "poll " << i;
  }
  EXPECT_EQ(last, (TermSize{100, 30}));
}

TEST(ResizeWatchStep, UnusableFilesReadAsNothing) {
  testing::TempDir dir;
  EXPECT_EQ(read_resize_file(dir / "missing"), std::nullopt);
  testing::write_file(dir / "bad", "120 \xff 40");
  EXPECT_EQ(read_resize_file(dir / "bad"), std::nullopt);
  // The text starts with a good pair and is six bytes over the limit, so only its length can get
  // it refused.
  testing::write_file(dir / "big", "120 40" + std::string(kMaxResizeFileBytes, ' '));
  EXPECT_EQ(read_resize_file(dir / "big"), std::nullopt);
  testing::write_file(dir / "ok", "120 40\n");
  EXPECT_EQ(read_resize_file(dir / "ok"), "120 40\n");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A starting value other than nullopt, so the last check fails unless the read ran and assigned
  // its result.
  std::optional<std::string> from_fifo = "unread";
  EXPECT_TRUE(testing::returns_within(dir / "fifo", [&] { from_fifo = read_resize_file(dir / "fifo"); }))
      << "a FIFO blocked the watcher";
  EXPECT_EQ(from_fifo, std::nullopt);
}

// Records what the watcher stores and when.
struct Stores {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<TermSize, Clock::time_point>> seen;

  void add(TermSize s) {
    std::lock_guard lock(mu);
    seen.emplace_back(s, Clock::now());
    cv.notify_all();
  }
  // The count is checked before sleeping, so a store made before this call is not missed; false
  // means five seconds passed.
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return seen.size() >= n; });
  }
};

TEST(ResizeFileWatcher, FirstReadAfterOnePeriodThenEachNewPair) {
  testing::TempDir dir;
  const auto file = dir / "size";
  testing::write_file(file, "100 30\n");
  Stores stores;
  ResizeWatchOptions opts;  // the real 150 ms period: the first read must wait for it
  opts.store = [&](TermSize s) { stores.add(s); };
  const auto start = Clock::now();
  std::jthread watcher([&](std::stop_token stop) { resize_file_watcher(file, TermSize{80, 24}, opts, stop); });

  ASSERT_TRUE(stores.wait_count(1)) << "timed out waiting for the watcher to store 100x30";
  EXPECT_GE(stores.seen[0].second - start, 150ms);
  // The same pair again stores nothing; the next change does. Nothing may come between.
  testing::write_file(file, "100 30\n");
  // Two full 150 ms periods fit in here, so the rewritten pair is polled before it is replaced.
  std::this_thread::sleep_for(400ms);
  testing::write_file(file, "90 20\n");
  ASSERT_TRUE(stores.wait_count(2)) << "timed out waiting for the watcher to store 90x20";
  // Declared after the watcher, so the mutex is free again before the jthread joins; a thread
  // waiting in add() could not end otherwise.
  std::lock_guard lock(stores.mu);
  ASSERT_EQ(stores.seen.size(), 2u);
  EXPECT_EQ(stores.seen[0].first, (TermSize{100, 30}));
  EXPECT_EQ(stores.seen[1].first, (TermSize{90, 20}));
}

TEST(ResizeFileWatcher, AFileHoldingTheStartingSizeStoresNothing) {
  testing::TempDir dir;
  const auto file = dir / "size";
  testing::write_file(file, "80 24\n");
  Stores stores;
  ResizeWatchOptions opts;
  opts.period = 10ms;
  opts.store = [&](TermSize s) { stores.add(s); };
  std::jthread watcher([&](std::stop_token stop) { resize_file_watcher(file, TermSize{80, 24}, opts, stop); });
  std::this_thread::sleep_for(100ms);  // several polls of the starting size
  testing::write_file(file, "81 24\n");
  ASSERT_TRUE(stores.wait_count(1)) << "timed out waiting for the watcher to store 81x24";
  std::lock_guard lock(stores.mu);
  // Had 80x24 been stored by an earlier poll, it would be at the front.
  EXPECT_EQ(stores.seen.front().first, (TermSize{81, 24}));
}

}  // namespace resize_watcher_test
}  // namespace qv::gui_bridge
