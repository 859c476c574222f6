#pragma once
// The process's resident set as the kernel reports it, for benchmarks that measure memory.
#include <cstdlib>
#include <fstream>
#include <string>

namespace qv::testing {

// Resets the resident high-water mark to the current size; false where the kernel cannot.
inline bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// A size field of /proc/self/status ("VmRSS", "VmHWM") in MiB; 0 where it is missing.
inline double status_mib(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = field + ":";
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return 0;
}

inline double peak_rss_mib() { return status_mib("VmHWM"); }

}  // namespace qv::testing
