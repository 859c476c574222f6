/*
 * Builds the project list and answers questions about it from data the caller passes in, with no
 * state of its own. One set of comparison keys runs through the current directory, the favourites
 * and the recent records in that order, so the first source to name a path decides how it is
 * shown. The favourite functions change only the configuration in memory; saving is up to the
 * caller.
 */
#include "launcher/projects.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qv::launcher {

namespace fs = std::filesystem;
using app::same_project_path;

std::optional<fs::path> current_directory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::string display_path(const fs::path& path) { return to_utf8_lossy(path.native()); }

std::vector<ProjectItem> build_project_items(const app::RecentList& recent, const std::vector<fs::path>& favorites,
                                             UiLanguage lang, const std::optional<fs::path>& cwd) {
  std::vector<ProjectItem> items;
  items.reserve(favorites.size() + recent.size() + 2);
  // Each path listed so far, by its comparison key: one lookup per path, so a recent.json of
  // thousands of projects costs a linear pass rather than comparing every pair.
  std::unordered_set<std::string> listed;
  listed.reserve(favorites.size() + recent.size() + 1);
  // Testing a path also records it, so this must be called once per candidate.
  auto first_listing = [&](const fs::path& p) { return listed.insert(app::project_path_key(p)).second; };
  const std::string_view here = pick(lang, "Current directory", "当前目录");
  if (cwd) {
    const bool favorite =
        std::any_of(favorites.begin(), favorites.end(), [&](const fs::path& f) { return same_project_path(f, *cwd); });
    items.push_back(
        {fmt::format("{}{}  ({})", favorite ? "★ " : "", here, display_path(*cwd)), ProjectTag::CurrentDirectory, {}});
    // The result is not needed here: the call marks the directory as listed, so a favourite or
    // recent record for it adds no second row.
    first_listing(*cwd);
  } else {
    items.push_back({std::string(here), ProjectTag::CurrentDirectory, {}});
  }
  // Favourites come before recent records so that a path in both keeps its star: favourites {A}
  // and records {A, B} give "★ A", then "B".
  for (const auto& f : favorites) {
    if (!first_listing(f)) continue;
    items.push_back({fmt::format("★ {}", display_path(f)), ProjectTag::ProjectPath, f});
  }
  for (const auto& r : recent) {
    if (!first_listing(r.project)) continue;
    items.push_back({display_path(r.project), ProjectTag::ProjectPath, r.project});
  }
  items.push_back({std::string(pick(lang, "Enter a custom path…", "输入自定义路径…")), ProjectTag::CustomPath, {}});
  return items;
}

// Nothing can mean either the custom path or an unreadable current directory, so a caller that
// must tell them apart has to look at the tag.
std::optional<fs::path> resolve_project_item_path(const ProjectItem& item, const std::optional<fs::path>& cwd) {
  switch (item.tag) {
    case ProjectTag::CurrentDirectory: return cwd;
    case ProjectTag::ProjectPath: return item.path;
    case ProjectTag::CustomPath: break;
  }
  return std::nullopt;
}

bool remove_favorite(app::Config& config, const fs::path& path) {
  return std::erase_if(config.favorites, [&](const fs::path& f) { return same_project_path(f, path); }) > 0;
}

bool toggle_favorite(app::Config& config, fs::path path) {
  // Removal doubles as the membership test, so a path stored twice disappears with one toggle.
  if (remove_favorite(config, path)) return false;
  config.favorites.push_back(std::move(path));
  return true;
}

// An unresolved path and a failed load look the same as having no records; the error is not passed
// on.
app::RecentList load_launcher_recent(const Env& env) {
  auto path = app::resolve_recent_store_path(env);
  if (!path) return {};
  auto store = app::load_recent_store(*path);
  if (!store) return {};
  return std::move(*store);
}

std::optional<std::string> relay_prefill_for_project(const app::RecentList& recent,
                                                     const std::optional<fs::path>& project, const app::Config& config,
                                                     const std::optional<fs::path>& cwd) {
  const std::optional<fs::path>& path = project ? project : cwd;
  if (path) {
    for (const auto& r : recent) {
      // The first match ends the search even when its relay is empty, so default_relay does not
      // replace a choice recorded for this project. The list must be newest first for this to be
      // the latest one.
      if (same_project_path(r.project, *path)) return r.relay;
    }
  }
  if (config.default_relay) return config.default_relay;
  if (!recent.empty()) return recent.front().relay;
  return std::nullopt;
}

}  // namespace qv::launcher
