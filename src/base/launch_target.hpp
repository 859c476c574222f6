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
  std::string program;               // never split into words
  std::vector<std::string> args;     // passed as separate arguments
  std::string kind;                  // session kind
  std::filesystem::path project;     // working directory of the child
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

// The five built-in tool kinds, in the launcher's order: shell, codex, claude, opencode, gemini.
inline constexpr std::string_view kToolKinds[] = {"shell", "codex", "claude", "opencode", "gemini"};

// A built-in kind (compared exactly) in `project`, or the current directory when none is given
// (its system error as it is, checked before the kind). "shell" runs
// build_default_shell_command(env), "codex" gets build_codex_args(), the others run their own
// name. Other kinds: "unknown tool kind `{}`; use shell, claude, codex, opencode or gemini".
Result<LaunchTarget> build_tool_kind_target(std::string_view kind, std::optional<std::filesystem::path> project,
                                            std::optional<std::string> relay, const Env& env = Env::process());

// A configured tool: `name` is the session kind ("invalid session kind `{}`" over the broken
// rule), `cmd` and `args` run as given, nothing added. Project as above.
Result<LaunchTarget> build_custom_tool_target(std::string_view name, std::string cmd, std::vector<std::string> args,
                                              std::optional<std::filesystem::path> project,
                                              std::optional<std::string> relay);

// The relay address of a target built from a recent record.
Result<std::string> take_recent_relay(const LaunchTarget& target);

}  // namespace qv
