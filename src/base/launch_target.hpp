#pragma once
// What one run starts: program, arguments, session kind, project directory and, for a mirrored
// run, the relay address.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"

namespace qv {

struct LaunchTarget {
  std::string program;             // never split into words
  std::vector<std::string> args;   // passed as separate arguments
  std::string kind;                // session kind
  std::filesystem::path project;   // working directory of the child
  std::optional<std::string> relay;  // absent: local run without pairing

  bool operator==(const LaunchTarget&) const = default;
};

// Session kinds: 1 to 32 bytes of [a-z0-9] then [a-z0-9._-]. Errors name the first broken rule.
Result<void> validate_session_kind(std::string_view kind);

// Arguments every codex launch gets.
std::vector<std::string> build_codex_args();

struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};
// The shell started when `shell` has no --cmd: $SHELL when set and non-empty, else /bin/sh.
ShellCommand build_default_shell_command(const Env& env);
inline ShellCommand build_default_shell_command() { return build_default_shell_command(Env::process()); }

// The relay address of a target built from a recent record.
Result<std::string> take_recent_relay(const LaunchTarget& target);

}  // namespace qv
