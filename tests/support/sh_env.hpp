#pragma once
// The environment of a test shell: this process's own with /bin/sh as $SHELL, no start-up file,
// the prompt "$ " (also for root), and `extra` (NAME=VALUE) in place of the variables it names.
#include <string>
#include <vector>

extern char** environ;

namespace qv::testing {

inline std::vector<std::string> sh_environment(std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(), {"SHELL=/bin/sh", "ENV=", "PS1=$ "});
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (auto& x : extra) {
    std::erase_if(env, [&](const std::string& e) { return name(e) == name(x); });
    env.push_back(std::move(x));
  }
  return env;
}

}  // namespace qv::testing
