#pragma once
// The launcher's project list: the current directory, the favourites of config.json, the
// projects of recent.json and a custom path; favourites kept in the configuration, and the relay
// address an input starts with once a project is chosen. Paths compare component by component
// (app::same_project_path); the file system is never asked.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/config_store.hpp"
#include "app/recent_store.hpp"
#include "base/env.hpp"
#include "base/ui_language.hpp"

namespace qv::launcher {

enum class ProjectTag { CurrentDirectory, ProjectPath, CustomPath };

struct ProjectItem {
  std::string label;
  ProjectTag tag = ProjectTag::CustomPath;
  std::filesystem::path path;  // ProjectPath only
  bool operator==(const ProjectItem&) const = default;
};

// The process's current directory; nothing when it cannot be read.
std::optional<std::filesystem::path> current_directory();
// The path's text with bytes that are not UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Current directory first ("★ " when it is a favourite), then each favourite, then each recent
// project, each path once, then "Enter a custom path…". `cwd` is current_directory().
std::vector<ProjectItem> build_project_items(const app::RecentList& recent,
                                             const std::vector<std::filesystem::path>& favorites, UiLanguage lang,
                                             const std::optional<std::filesystem::path>& cwd);

// The entry's directory: `cwd` for the current directory, nothing for the custom path.
std::optional<std::filesystem::path> resolve_project_item_path(const ProjectItem& item,
                                                               const std::optional<std::filesystem::path>& cwd);

// Removes every favourite equal to `path`; true when one was removed.
bool remove_favorite(app::Config& config, const std::filesystem::path& path);
// Removes `path` from the favourites when it is one (false), else appends it (true).
bool toggle_favorite(app::Config& config, std::filesystem::path path);

// The records of recent.json, newest first; empty on any failure.
app::RecentList load_launcher_recent(const Env& env);

// The relay address to start the input with for `project` (absent: `cwd`): the newest record of
// that project (even with an empty relay), else default_relay, else the newest record's relay.
std::optional<std::string> relay_prefill_for_project(const app::RecentList& recent,
                                                     const std::optional<std::filesystem::path>& project,
                                                     const app::Config& config,
                                                     const std::optional<std::filesystem::path>& cwd);

}  // namespace qv::launcher
