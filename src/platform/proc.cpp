/*
 * Turns the text of /proc stat files into process records, gathers them into a snapshot, and
 * decides from it whether a process group is orphaned. The table reader passes each stat text to
 * the parser, which rejects a malformed record whole, so the snapshot holds no half-filled
 * entries. The check on our own group asks the kernel about the parent first and reads the whole
 * table only when that does not settle it.
 */
#include "platform/proc.hpp"
#include "platform/proc_text.hpp"

#include <charconv>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unistd.h>

namespace qv::platform {

namespace {

// The entire text must be one decimal number: a sign, a blank, a trailing letter or an overflow
// gives false. `out` may still have been written then, as "12a" stores 12.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// The views point into `text`, so its buffer must outlive them.
std::vector<std::string_view> split_proc_fields(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !blank(text[j])) ++j;
    // Trailing blanks end with j == i, which would otherwise add an empty field.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<ProcessInfo> parse_proc_stat(std::string_view text, std::uint64_t page_size) {
  // "pid (comm) state ppid ..."; comm may itself hold spaces and parentheses.
  auto open = text.find('(');
  // Searching from the end keeps a name with parentheses whole: "7 (a) b) S 1" gives the name "a)
  // b".
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessInfo info;
  std::uint64_t pid = 0;
  std::string_view pid_text = text.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!parse_u64(pid_text, pid) || pid > UINT32_MAX) return std::nullopt;
  info.pid = static_cast<std::uint32_t>(pid);
  info.name = std::string(text.substr(open + 1, close - open - 1));
  // Fields after the name, numbered as in proc(5) starting at 3 (state).
  std::vector<std::string_view> fields = split_proc_fields(text.substr(close + 1));
  // field(4) reads index 1, the parent's pid. Past the end it gives an empty view, which parse_u64
  // refuses, so a cut-off line is rejected.
  auto field = [&](std::size_t n) -> std::string_view {
    return n - 3 < fields.size() ? fields[n - 3] : std::string_view();
  };
  std::uint64_t ppid = 0, group = 0, session = 0, utime = 0, stime = 0, rss = 0;
  if (!parse_u64(field(4), ppid) || !parse_u64(field(5), group) || !parse_u64(field(6), session) ||
      !parse_u64(field(14), utime) || !parse_u64(field(15), stime))
    return std::nullopt;
  if (ppid > UINT32_MAX || group > UINT32_MAX || session > UINT32_MAX) return std::nullopt;
  std::string_view rss_text = field(24);
  // A negative count becomes zero, since parse_u64 would refuse the sign and lose the whole
  // process.
  if (!rss_text.empty() && rss_text.front() == '-') rss_text = "0";
  if (!parse_u64(rss_text, rss)) return std::nullopt;
  info.ppid = static_cast<std::uint32_t>(ppid);
  info.group = static_cast<std::uint32_t>(group);
  info.session = static_cast<std::uint32_t>(session);
  info.exited = field(3) == "Z" || field(3) == "X";
  info.cpu_ticks = utime + stime;
  info.memory_bytes = rss * page_size;
  return info;
}

std::vector<ProcessInfo> read_process_table() {
  std::vector<ProcessInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  while (dirent* ent = ::readdir(dir)) {
    std::uint64_t pid = 0;
    if (!parse_u64(ent->d_name, pid)) continue;
    std::ifstream in(std::string("/proc/") + ent->d_name + "/stat");
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto info = parse_proc_stat(ss.str(), page)) out.push_back(std::move(*info));
  }
  ::closedir(dir);
  return out;
}

// One live member with a qualifying parent settles it as not orphaned. A group with no live member
// in the table counts as orphaned.
bool group_orphaned(const std::vector<ProcessInfo>& table, std::uint32_t group) {
  std::unordered_map<std::uint32_t, const ProcessInfo*> by_pid;
  by_pid.reserve(table.size());
  for (const auto& p : table) by_pid.emplace(p.pid, &p);
  for (const auto& p : table) {
    // A parent of 1 is init, which never continues a stopped group; one of 0 is out of sight.
    if (p.group != group || p.exited || p.ppid <= 1) continue;
    // With a shell 100 in group 100 and its child 200 in group 200, both in session 100, group 200
    // is not orphaned.
    const auto parent = by_pid.find(p.ppid);
    if (parent != by_pid.end() && parent->second->group != group && parent->second->session == p.session) return false;
  }
  return true;
}

bool own_group_orphaned() {
  // Usually the parent alone answers: a shell that started the group in its own session.
  const pid_t group = ::getpgrp();
  const pid_t parent = ::getppid();
  // If the parent has gone meanwhile, getsid gives -1, which matches no session, and the table
  // decides.
  if (parent > 1 && ::getpgid(parent) != group && ::getsid(parent) == ::getsid(0)) return false;
  return group_orphaned(read_process_table(), static_cast<std::uint32_t>(group));
}

std::uint64_t clock_ticks_per_second() {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<std::uint64_t>(t) : 100;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace qv::platform
