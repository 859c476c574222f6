/*
 * Checks the lists a launcher offers, tools and project directories, and the values derived from
 * them. Most tests build a Config or a recent list in memory, call one function and compare
 * labels, paths or optional results. The last test goes through a real file in a temporary
 * directory instead. Recent lists are written newest first, the order in which
 * load_launcher_recent is expected to return them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/recent_store.hpp"
#include "launcher/projects.hpp"
#include "launcher/tools.hpp"
#include "support/fs.hpp"

namespace qv::launcher {
namespace projects_test {

namespace fs = std::filesystem;
using app::RecentRecord;

// The id is built from `at`, so records with different times get different ids: 30 gives "id-30".
RecentRecord record(std::string project, std::string relay, uint64_t at) {
  return RecentRecord{"id-" + std::to_string(at), "shell", "sh", {}, std::move(project), std::move(relay), at, 1};
}

std::vector<std::string> labels(const std::vector<ProjectItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

TEST(ToolEntries, BuiltInsFirstThenConfiguredToolsByLabelOrName) {
  app::Config config;
  // The three tools cover a label that is set, one that is absent and one that is empty. Only the
  // absent label falls back to the tool's name; the empty one is kept, which leaves just "
  // (custom)".
  config.tools = {{"agent-a", std::string("Agent A"), "a", {}},
                  {"agent-b", std::nullopt, "b", {"--x"}},
                  {"agent-c", std::string(""), "c", {}}};
  std::vector<std::string> en;
  for (const auto& t : build_tool_entries(config, UiLanguage::English)) en.push_back(t.label);
  EXPECT_EQ(en, (std::vector<std::string>{"Shell", "Codex", "Claude Code", "OpenCode", "Gemini CLI",
                                          "Agent A  (custom)", "agent-b  (custom)", "  (custom)"}));
  // Five built-in tools come first, so the configured ones start at index 5. Only the suffix is
  // translated; product names and labels stay as they are.
  auto zh = build_tool_entries(config, UiLanguage::Chinese);
  EXPECT_EQ(zh[1].label, "Codex");
  EXPECT_EQ(zh[5].label, "Agent A  (自定义)");
  EXPECT_EQ(zh[6].tool, ToolChoice(CustomToolChoice{"agent-b", "b", {"--x"}}));
  EXPECT_EQ(zh[2].tool, ToolChoice(BuiltInTool{"claude"}));

  const LaunchRequest request{CustomToolChoice{"agent-b", "b", {"--x"}}, fs::path("/w"), std::string("ws://r")};
  // With false the request comes back unchanged, and with true there is no request at all.
  EXPECT_EQ(build_launch_request(request, false), request);
  EXPECT_EQ(build_launch_request(request, true), std::nullopt);
}

TEST(ProjectItems, ListsEachDirectoryOnceInItsFirstPlace) {
  const std::optional<fs::path> cwd = fs::path("/w/here");
  struct Case {
    std::string name;
    std::optional<fs::path> cwd;
    std::vector<fs::path> favorites;
    app::RecentList recent;
    std::vector<std::string> labels;
  };
  // Directories are compared by normalised spelling, but the first spelling met is the one shown:
  // "/w/./a" hides a later "/w/a" and keeps its own text. Case still counts, so "/w/App" and
  // "/w/app" are two entries. A favourite equal to the current directory adds no row of its own;
  // it only puts the star on the first one.
  const std::vector<Case> cases = {
      {"nothing stored", cwd, {}, {}, {"Current directory  (/w/here)", "Enter a custom path…"}},
      {"unreadable current directory",
       std::nullopt,
       {"/w/a"},
       {},
       {"Current directory", "★ /w/a", "Enter a custom path…"}},
      {"favourite current directory in another spelling",
       cwd,
       {"/w//here/", "/w/./a", "/w/a"},
       {},
       {"★ Current directory  (/w/here)", "★ /w/./a", "Enter a custom path…"}},
      {"case differs",
       cwd,
       {"/w/App", "/w/app"},
       {},
       {"Current directory  (/w/here)", "★ /w/App", "★ /w/app", "Enter a custom path…"}},
      {"recent after favourites, newest first, once each",
       cwd,
       {"/w/b"},
       {record("/w/a", "ws://1", 30), record("/w/b", "ws://2", 20), record("/w/a", "ws://3", 10),
        record("/w/here", "", 5), record("/w/c", "", 1)},
       {"Current directory  (/w/here)", "★ /w/b", "/w/a", "/w/c", "Enter a custom path…"}},
      {"path that is not UTF-8",
       cwd,
       {fs::path("/w/\xff")},
       {},
       {"Current directory  (/w/here)", "★ /w/\xEF\xBF\xBD", "Enter a custom path…"}},
  };
  for (const auto& c : cases) {
    auto items = build_project_items(c.recent, c.favorites, UiLanguage::English, c.cwd);
    EXPECT_EQ(labels(items), c.labels) << c.name;
    // Whatever the stored lists hold, even when the current directory is unknown, the first item
    // is the current directory and the last is the custom path.
    EXPECT_EQ(items.front().tag, ProjectTag::CurrentDirectory) << c.name;
    EXPECT_EQ(items.back().tag, ProjectTag::CustomPath) << c.name;
  }

  // The favourite merges into the current directory's row, which leaves three items: index 0 the
  // current directory, 1 the recent project and 2 the custom path.
  auto zh = build_project_items({record("/w/a", "", 1)}, {"/w/here"}, UiLanguage::Chinese, cwd);
  EXPECT_EQ(labels(zh), (std::vector<std::string>{"★ 当前目录  (/w/here)", "/w/a", "输入自定义路径…"}));
  EXPECT_EQ(zh[1].path, fs::path("/w/a"));
  EXPECT_EQ(resolve_project_item_path(zh[0], cwd), cwd);
  EXPECT_EQ(resolve_project_item_path(zh[1], cwd), fs::path("/w/a"));
  EXPECT_EQ(resolve_project_item_path(zh[2], cwd), std::nullopt);
  // The current directory item resolves to the directory passed in here, so without one it has no
  // path.
  EXPECT_EQ(resolve_project_item_path(zh[0], std::nullopt), std::nullopt);
}

TEST(ProjectItems, FavouritesToggleAndRemoveEveryCopy) {
  app::Config config;
  // "/w/a" and "/w/a/" are the same directory, so one toggle removes both. The result tells
  // whether the path is a favourite afterwards: false here, true once "/w/c" has been added at the
  // end.
  config.favorites = {"/w/a", "/w/b", "/w/a/"};
  EXPECT_FALSE(toggle_favorite(config, "/w/a"));
  EXPECT_EQ(config.favorites, (std::vector<fs::path>{"/w/b"}));
  EXPECT_TRUE(toggle_favorite(config, "/w/c"));
  EXPECT_EQ(config.favorites, (std::vector<fs::path>{"/w/b", "/w/c"}));
  EXPECT_TRUE(remove_favorite(config, "/w//b"));
  // The first call matched "/w/b" through another spelling and removed it, so nothing is left to
  // remove and the result is false.
  EXPECT_FALSE(remove_favorite(config, "/w/b"));
  EXPECT_EQ(config.favorites, (std::vector<fs::path>{"/w/c"}));
}

TEST(ProjectItems, RelayPrefillPrefersTheProjectsNewestRecord) {
  const std::optional<fs::path> cwd = fs::path("/w/here");
  app::Config with_default;
  with_default.default_relay = "wss://default";
  const app::Config without_default;
  // "/w/here/" has a trailing slash on purpose: it must still match the current directory
  // "/w/here".
  const app::RecentList recent = {record("/w/a", "wss://a-new", 30), record("/w/b", "", 20),
                                  record("/w/a", "wss://a-old", 10), record("/w/here/", "wss://here", 5)};
  struct Case {
    std::string name;
    app::RecentList recent;
    std::optional<fs::path> project;
    const app::Config* config;
    std::optional<fs::path> cwd;
    std::optional<std::string> prefill;
  };
  // The order of choice is the newest record of the project (or of the current directory when no
  // project is given), then the configured default, then the newest record of any project. An
  // empty relay in a matching record is an answer in itself, so "/w/b" yields "" and not the
  // default; nullopt means that no source had a value.
  const std::vector<Case> cases = {
      {"the project's newest record", recent, fs::path("/w/a"), &with_default, cwd, "wss://a-new"},
      {"an empty relay of the project wins over the default", recent, fs::path("/w/b"), &with_default, cwd, ""},
      {"no project: the current directory's record", recent, std::nullopt, &with_default, cwd, "wss://here"},
      {"no record for the project: the default", recent, fs::path("/w/z"), &with_default, cwd, "wss://default"},
      {"no record, no default: the newest record", recent, fs::path("/w/z"), &without_default, cwd, "wss://a-new"},
      {"unreadable current directory: no match by directory", recent, std::nullopt, &without_default, std::nullopt,
       "wss://a-new"},
      {"nothing at all", {}, fs::path("/w/z"), &without_default, cwd, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_prefill_for_project(c.recent, c.project, *c.config, c.cwd), c.prefill) << c.name;
  }
}

TEST(ProjectItems, RecentRecordsComeFromTheConfigDirectoryOrNotAtAll) {
  testing::TempDir dir;
  // A fixed environment points the configuration directory at the temporary one, so the test does
  // not depend on the user's own files.
  const Env env = Env::fixed({{"XDG_CONFIG_HOME", dir.path().string()}});
  EXPECT_TRUE(load_launcher_recent(env).empty());  // no file
  // Saved oldest first, so finding "/w/b" in front after loading shows that the order follows the
  // time and not the order of the call.
  ASSERT_TRUE(
      app::save_recent_store({record("/w/a", "ws://1", 1), record("/w/b", "ws://2", 2)}, dir / "quorvane/recent.json"));
  auto loaded = load_launcher_recent(env);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].project, fs::path("/w/b"));  // newest first
  // A file that does not parse gives an empty list, the same result as a missing file.
  testing::write_file(dir / "quorvane/recent.json", "{not json");
  EXPECT_TRUE(load_launcher_recent(env).empty());
  EXPECT_TRUE(load_launcher_recent(Env::fixed({})).empty());  // no configuration directory
}

}  // namespace projects_test
}  // namespace qv::launcher
