#pragma once
// Shell commands for tests that drive tmux and an interactive shell.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace qv::testing {

// `s` as one single-quoted shell word.
inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Output and exit status of a shell command.
inline std::pair<int, std::string> sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(("(" + command + ") 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace qv::testing
