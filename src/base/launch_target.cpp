#include "base/launch_target.hpp"

namespace qv {

namespace {
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

Result<void> validate_session_kind(std::string_view kind) {
  if (kind.empty()) return fail("session kind cannot be empty");
  if (!is_lower_or_digit(kind[0])) return fail("session kind must start with a lowercase letter or digit");
  if (kind.size() > 32) return fail("session kind must be at most 32 bytes");
  for (char c : kind.substr(1)) {
    if (!is_lower_or_digit(c) && c != '-' && c != '.' && c != '_') {
      return fail("session kind contains unsupported characters");
    }
  }
  return {};
}

std::vector<std::string> build_codex_args() { return {"--no-alt-screen", "--no-daemon"}; }

ShellCommand build_default_shell_command(const Env& env) {
  auto shell = env.get("SHELL");
  if (shell && !shell->empty()) return {*shell, {}};
  return {"/bin/sh", {}};
}

Result<std::string> take_recent_relay(const LaunchTarget& target) {
  if (!target.relay) return fail("recent target is missing relay configuration");
  return *target.relay;
}

}  // namespace qv
