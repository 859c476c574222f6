#pragma once
// CPU and memory of the program and the child's process tree, sampled for cli_status.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/stream_records.hpp"

namespace qv::session {

struct ProcessUsage {
  std::uint64_t memory = 0;
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;  // 0 when none
  std::uint16_t cpu_x10 = 0;
};

struct UsageTotals {
  std::uint64_t memory_bytes = 0;
  std::uint16_t cpu_percent_x10 = 0;
  bool operator==(const UsageTotals&) const = default;
};

// The program itself, plus, with a child, the child and everything below it.
UsageTotals sum_process_usage(const std::vector<ProcessUsage>& table, std::uint32_t own,
                              std::optional<std::uint32_t> child);

// CPU use in tenths of a percent between two readings of a process's clock ticks.
std::uint16_t cpu_x10_from_ticks(std::uint64_t before, std::uint64_t after, std::uint64_t ticks_per_sec,
                                 std::chrono::nanoseconds elapsed);

std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

// Reads the process table twice, `window` apart, and builds the sample. Blocking.
proto::CliStatus sample_process_stats(const std::string& process_name, std::optional<std::uint32_t> child,
                                      std::chrono::milliseconds window = std::chrono::milliseconds(200));

}  // namespace qv::session
