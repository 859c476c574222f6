#pragma once
// Read access to environment variables, either the process's own or a fixed set (tests, the
// in-process entry point).
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Env {
 public:
  // The process environment, read afresh on every lookup.
  Env() = default;
  explicit Env(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)), fixed_(true) {}

  static const Env& process();
  // A fixed set of variables; nothing else is set.
  static Env fixed(std::map<std::string, std::string, std::less<>> vars) { return Env(std::move(vars)); }

  // The raw bytes of the variable, or nothing when it is not set.
  std::optional<std::string> get(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
  bool fixed_ = false;
};

}  // namespace qv
