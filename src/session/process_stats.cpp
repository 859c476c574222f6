/*
 * Measures CPU and memory by reading the process table twice around a sleep. CPU comes from each
 * pid's tick difference, while memory and parent links come from the second reading alone. The
 * rows are then summed over the program and the child's tree. The steady clock times the interval,
 * so a change of the wall clock does not distort the rate.
 */
#include "session/process_stats.hpp"

#include <cmath>
#include <limits>
#include <thread>
#include <unordered_map>

#include "platform/proc.hpp"

namespace qv::session {

UsageTotals sum_process_usage(const std::vector<ProcessUsage>& table, std::uint32_t own,
                              std::optional<std::uint32_t> child) {
  std::unordered_map<std::uint32_t, std::uint32_t> parent;
  for (const auto& p : table) parent[p.pid] = p.ppid;
  auto included = [&](std::uint32_t pid) {
    if (pid == own) return true;
    if (!child) return false;
    if (pid == *child) return true;
    std::uint32_t cur = pid;
    // Climbs the parent links towards the child: with child 20, pid 40 under 30 under 20 is
    // counted after two steps. The table's size bounds the climb, so a loop in the links still
    // ends it.
    for (std::size_t steps = 0; steps < table.size(); ++steps) {
      auto it = parent.find(cur);
      if (it == parent.end() || it->second == 0 || it->second == cur) return false;
      cur = it->second;
      if (cur == *child) return true;
    }
    return false;
  };
  std::uint64_t mem = 0;
  std::uint32_t cpu = 0;
  for (const auto& p : table) {
    if (!included(p.pid)) continue;
    // Tests for room before adding, so a sum sticks at its maximum instead of wrapping.
    mem = (std::numeric_limits<std::uint64_t>::max() - mem < p.memory) ? std::numeric_limits<std::uint64_t>::max()
                                                                       : mem + p.memory;
    cpu = (std::numeric_limits<std::uint32_t>::max() - cpu < p.cpu_x10) ? std::numeric_limits<std::uint32_t>::max()
                                                                        : cpu + p.cpu_x10;
  }
  return {mem, static_cast<std::uint16_t>(cpu > 65535 ? 65535 : cpu)};
}

std::uint16_t cpu_x10_from_ticks(std::uint64_t before, std::uint64_t after, std::uint64_t ticks_per_sec,
                                 std::chrono::nanoseconds elapsed) {
  // Ticks that went back, as when a pid is reused, count as no use.
  if (after <= before || ticks_per_sec == 0 || elapsed.count() <= 0) return 0;
  double secs = static_cast<double>(after - before) / static_cast<double>(ticks_per_sec);
  // 10 ticks at 100 per second are 0.1 s; over 0.2 s that gives 500, or 50.0% of one core. Several
  // busy threads can pass 1000.
  double x10 = std::round(secs / std::chrono::duration<double>(elapsed).count() * 1000.0);
  if (x10 >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(x10);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

proto::CliStatus sample_process_stats(const std::string& process_name, std::optional<std::uint32_t> child,
                                      std::chrono::milliseconds window) {
  auto first = platform::read_process_table();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  auto second = platform::read_process_table();
  auto elapsed = std::chrono::steady_clock::now() - t0;
  std::unordered_map<std::uint32_t, std::uint64_t> ticks;
  for (const auto& p : first) ticks[p.pid] = p.cpu_ticks;
  std::uint64_t hz = platform::clock_ticks_per_second();
  std::vector<ProcessUsage> table;
  table.reserve(second.size());
  for (const auto& p : second) {
    auto it = ticks.find(p.pid);
    // A process missing from the first reading has no baseline: its CPU counts as 0, its memory in
    // full.
    std::uint16_t cpu = it == ticks.end() ? 0 : cpu_x10_from_ticks(it->second, p.cpu_ticks, hz, elapsed);
    table.push_back({p.memory_bytes, p.pid, p.ppid, cpu});
  }
  auto totals = sum_process_usage(table, platform::current_pid(), child);
  return proto::make_cli_status(totals.cpu_percent_x10, totals.memory_bytes, 0, 0, process_name,
                                unix_millis(std::chrono::system_clock::now()));
}

}  // namespace qv::session
