#pragma once
// The system's process table from /proc.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;   // 0 when none
  std::uint32_t group = 0;  // process group
  std::uint32_t session = 0;
  bool exited = false;             // a zombie, not reaped yet
  std::uint64_t memory_bytes = 0;  // resident set size
  std::uint64_t cpu_ticks = 0;     // user + system time, in clock ticks
  std::string name;
};

// Parses the contents of /proc/<pid>/stat. `page_size` converts the resident pages to bytes.
std::optional<ProcessInfo> parse_proc_stat(std::string_view text, std::uint64_t page_size);

// Every process that could be read; processes that vanish while reading are skipped.
std::vector<ProcessInfo> read_process_table();

// Whether the process group `group` is orphaned, by the kernel's rule: none of its live members
// has a parent (other than init) in another group of the same session. The kernel discards a
// stop signal at its default action sent to such a group (no shell is there to continue it).
bool group_orphaned(const std::vector<ProcessInfo>& table, std::uint32_t group);
// That for this process's own group, now.
bool own_group_orphaned();

std::uint64_t clock_ticks_per_second();
std::uint32_t current_pid();

}  // namespace qv::platform
