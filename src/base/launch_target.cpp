/*
 * Turns a tool choice into a LaunchTarget; nothing is started here, and nothing checks that the
 * program exists. The built-in and the custom builder both resolve the project directory first, so
 * a current directory that cannot be read is reported before a bad kind or name. Failures come
 * back as Result errors, with the broken naming rule kept as a cause under the custom builder's
 * own message.
 */
#include "base/launch_target.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"

namespace qv {

namespace {
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A given path is returned as it is, neither made absolute nor checked. The error_code overload
// keeps a deleted current directory from throwing; it becomes an ordinary error.
Result<std::filesystem::path> project_or_current(std::optional<std::filesystem::path> project) {
  if (project) return std::move(*project);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(describe_os_error(ec.value()));
  return cwd;
}
}  // namespace

Result<void> validate_session_kind(std::string_view kind) {
  if (kind.empty()) return fail("session kind cannot be empty");
  if (!is_lower_or_digit(kind[0])) return fail("session kind must start with a lowercase letter or digit");
  if (kind.size() > 32) return fail("session kind must be at most 32 bytes");
  // The tests above leave at least one byte, so substr(1) cannot throw; for the kind "a" it is
  // empty and the loop is skipped.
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
  // An empty SHELL counts as unset. The value is taken whole as the program, never split into
  // arguments.
  if (shell && !shell->empty()) return {*shell, {}};
  return {"/bin/sh", {}};
}

Result<LaunchTarget> build_tool_kind_target(std::string_view kind, std::optional<std::filesystem::path> project,
                                            std::optional<std::string> relay, const Env& env) {
  auto dir = project_or_current(std::move(project));
  if (!dir) return fail(std::move(dir).error());
  LaunchTarget t;
  if (kind == "shell") {
    auto sh = build_default_shell_command(env);
    t.program = std::move(sh.program);
    t.args = std::move(sh.args);
  } else if (kind == "codex") {
    t.program = "codex";
    t.args = build_codex_args();
  } else if (kind == "claude" || kind == "opencode" || kind == "gemini") {
    t.program = std::string(kind);
  } else {
    // A new kind needs a branch above, a place in this message and an entry in kToolKinds.
    return fail(fmt::format("unknown tool kind `{}`; use shell, claude, codex, opencode or gemini", kind));
  }
  t.kind = std::string(kind);
  t.project = std::move(*dir);
  t.relay = std::move(relay);
  return t;
}

Result<LaunchTarget> build_custom_tool_target(std::string_view name, std::string cmd, std::vector<std::string> args,
                                              std::optional<std::filesystem::path> project,
                                              std::optional<std::string> relay) {
  auto dir = project_or_current(std::move(project));
  if (!dir) return fail(std::move(dir).error());
  if (auto ok = validate_session_kind(name); !ok) {
    return fail(std::move(ok).error().context(fmt::format("invalid session kind `{}`", name)));
  }
  LaunchTarget t;
  t.program = std::move(cmd);
  t.args = std::move(args);
  t.kind = std::string(name);
  t.project = std::move(*dir);
  t.relay = std::move(relay);
  return t;
}

Result<std::string> take_recent_relay(const LaunchTarget& target) {
  if (!target.relay) return fail("recent target is missing relay configuration");
  return *target.relay;
}

}  // namespace qv
