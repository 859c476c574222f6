#pragma once
// Races calls as processes started together would: each body runs on a thread of its own, all
// released at one start line.
#include <barrier>
#include <thread>
#include <vector>

namespace qv::testing {

// Runs body(i) for every i in [0, n) at once and returns when all have returned.
template <class Body>
void run_at_once(int n, Body body) {
  std::barrier start_line(n);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      start_line.arrive_and_wait();
      body(i);
    });
  for (auto& t : threads) t.join();
}

}  // namespace qv::testing
