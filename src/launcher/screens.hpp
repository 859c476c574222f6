#pragma once
// What the launcher draws: a title box, the main box (a list or an input) with a side panel on
// wide consoles, a key-hint box and the update banner, in English or Chinese. Renderers draw
// into a cell buffer and change nothing but a list's scroll offset.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ui_language.hpp"
#include "launcher/cell_buffer.hpp"
#include "launcher/projects.hpp"
#include "launcher/tools.hpp"
#include "launcher/update_feed.hpp"

namespace qv::launcher {

// Side panel from this console width on; the list keeps the rest (at least 54 columns).
inline constexpr int kSidePanelMinConsoleWidth = 96;
inline constexpr int kSidePanelWidth = 42;
inline constexpr int kFixedBoxRows = 3;  // header, footer and banner each

struct LauncherLayout {
  Rect header;
  Rect main;
  Rect footer;
  Rect banner;
  std::optional<Rect> side;
};
// Top to bottom: header 3 rows, main the rest, footer 3, banner 3. A console shorter than the
// fixed rows and one main row shrinks the main area first, then cuts the boxes at the bottom.
LauncherLayout split_launcher_layout(Rect area);

// The first line a list shows; moved just enough to keep the selection visible.
struct ListScroll {
  std::size_t offset = 0;
};

struct ScreenCommon {
  UiLanguage lang = UiLanguage::English;
  const UpdateNotice* notice = nullptr;  // shown once known
  std::string_view warning = {};         // on the key-hint box's top border when not empty
  bool update_command = true;            // false: a build without an update key, `update` cannot work
};

// "config.json is unreadable and left untouched", for a run on the defaults.
std::string_view unreadable_config_warning(UiLanguage lang);
// While a change waits for another process to release the lock of `file` (config.json, recent.json).
std::string store_lock_waiting_notice(UiLanguage lang, std::string_view file);
// A change given up: the lock stayed with another process, or `why` (an error, shown escaped).
std::string store_kept_locked_notice(UiLanguage lang, std::string_view file);
std::string store_not_saved_notice(UiLanguage lang, std::string_view file, std::string_view why);

void render_tool_list_screen(CellBuffer& buf, const std::vector<LauncherTool>& tools, std::size_t selection,
                             ListScroll& scroll, const ScreenCommon& common);
void render_project_list_screen(CellBuffer& buf, std::string_view tool_label, const std::vector<ProjectItem>& items,
                                std::size_t selection, ListScroll& scroll, const ScreenCommon& common);
void render_path_input_screen(CellBuffer& buf, std::string_view tool_label, std::string_view text,
                              const ScreenCommon& common);
// `problem`, when given, follows the hint after a blank line, wrapped to the box.
void render_relay_input_screen(CellBuffer& buf, std::string_view tool_label, std::string_view text,
                               const ScreenCommon& common, std::string_view problem = {});

// "Update command: quorvane update, current version: {version}", then "  new version: {}";
// without the update command only "Current version: {version}".
std::string update_banner_line(UiLanguage lang, const UpdateNotice* notice, bool update_command = true);
void render_update_banner(CellBuffer& buf, Rect area, UiLanguage lang, const UpdateNotice* notice,
                          bool update_command = true);
void render_side_panel(CellBuffer& buf, Rect area, UiLanguage lang);

// Greedy word wrap at spaces to `width` columns (a longer word is broken); leading blanks of
// continuation lines dropped.
std::vector<std::string> wrap_words(std::string_view text, int width);

}  // namespace qv::launcher
