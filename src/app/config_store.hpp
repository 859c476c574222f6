#pragma once
// `config.json` in the user's configuration directory: the launcher's preferences.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/function_ref.hpp"
#include "base/store_io.hpp"
#include "base/ui_language.hpp"
#include "base/result.hpp"

namespace qv::app {

struct CustomTool {
  std::string name;
  std::optional<std::string> label;
  std::string cmd;
  std::vector<std::string> args;
  bool operator==(const CustomTool&) const = default;
};

struct Config {
  std::optional<std::string> default_relay;
  std::optional<std::string> default_tool;
  std::vector<std::filesystem::path> favorites;
  std::vector<CustomTool> tools;
  bool return_to_launcher = true;
  bool operator==(const Config&) const = default;
};

// `quorvane` in the user's configuration directory (platform::user_config_home: an absolute
// XDG_CONFIG_HOME, else HOME/.config), or that function's error.
Result<std::filesystem::path> resolve_config_dir(const Env& env);
inline Result<std::filesystem::path> resolve_config_dir() { return resolve_config_dir(Env::process()); }
Result<std::filesystem::path> resolve_config_path(const Env& env);
inline Result<std::filesystem::path> resolve_config_path() { return resolve_config_path(Env::process()); }

// Defaults when the file does not exist; "failed to read {}" / "failed to parse {}" otherwise.
Result<Config> load_config(const std::filesystem::path& path);
// The file's text (valid UTF-8) to a Config; the error is the parser's, without the file name.
Result<Config> parse_config(std::string_view text);
// Pretty JSON, two-space indent, members in file order, no trailing newline.
Result<std::string> serialize_config(const Config& config);
// Serialised JSON plus "\n", through the private atomic write.
Result<void> save_config(const Config& config, const std::filesystem::path& path);
// Never fails: without a path the defaults; on a load error one warning line on `err`, then the
// defaults.
Config load_config_or_warn(const std::optional<std::filesystem::path>& path, UiLanguage lang, std::ostream& err);
Config load_config_or_warn(const std::optional<std::filesystem::path>& path, UiLanguage lang);

// The configuration in effect and whether it came from the file: a missing file or no path
// gives the defaults as the file's own; a file that could not be read or parsed gives them after
// the warning of load_config_or_warn, and such a file must never be written over.
struct LoadedConfig {
  Config config;
  bool from_file = true;
};
LoadedConfig load_config_checked(const std::optional<std::filesystem::path>& path, UiLanguage lang, std::ostream& err);

// Why update_config wrote nothing: the file could not be read or parsed (left as it is), or
// the lock or the save failed.
struct ConfigUpdateError {
  bool unreadable = false;
  Error error;
};
// One load-change-save of config.json under its lock (lock_store_file), so that changes made at
// the same time by other processes are kept: `change` is applied to what the file holds now,
// which is then saved. Returns the saved configuration.
Result<Config, ConfigUpdateError> update_config(const std::filesystem::path& path, FunctionRef<void(Config&)> change);
// The same cycle while the caller holds the store's lock (taken with a StoreLockWaiter).
Result<Config, ConfigUpdateError> update_config_locked(const std::filesystem::path& path, const StoreLock& held,
                                                       FunctionRef<void(Config&)> change);

// Why a custom tool cannot start, or nothing: its name must be a session kind. "custom tool `{}`
// cannot start: {}" (the name escaped, the rule's message), in English or Chinese.
std::optional<std::string> custom_tool_problem(const CustomTool& tool, UiLanguage lang);

// The `config` subcommand. Each custom tool that cannot start gets a warning line on `err`.
Result<void> run_config_command(bool path_only, UiLanguage lang, const Env& env, std::ostream& out, std::ostream& err);
Result<void> run_config_command(bool path_only, UiLanguage lang, const Env& env, std::ostream& out);

// "message: cause: cause", the one-line form of an error used by warnings.
std::string join_error_chain(const Error& e);

}  // namespace qv::app
