/*
 * Looks a variable up in the fixed map when one was given, else in the process environment, and
 * returns a copy.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace qv {

const Env& Env::process() {
  static const Env env;
  return env;
}

std::optional<std::string> Env::get(std::string_view name) const {
  if (fixed_) {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace qv
