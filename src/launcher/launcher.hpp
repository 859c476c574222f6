#pragma once
// One launcher run: takes over the console, lets the user pick a tool, a project and a relay
// address, gives the console back and returns the choice (or Quit). It starts nothing itself.
//
// Threading: run_launcher blocks its thread (up to 250 ms per wait for a key, redrawing after
// every event and at least that often; never waiting for a store's lock); the update check feeds
// it from another thread through the UpdateReceiver only.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/config_store.hpp"
#include "app/recent_store.hpp"
#include "base/env.hpp"
#include "base/result.hpp"
#include "base/store_io.hpp"
#include "base/ui_language.hpp"
#include "launcher/keys.hpp"
#include "launcher/projects.hpp"
#include "launcher/screens.hpp"
#include "launcher/terminal.hpp"
#include "launcher/tools.hpp"
#include "launcher/update_feed.hpp"
#include "update/settings.hpp"

namespace qv::launcher {

enum class LauncherScreen { Tools, Projects, PathInput, RelayInput };

struct LauncherState {
  LauncherScreen screen = LauncherScreen::Tools;
  std::size_t tool_selection = 0;
  std::size_t project_selection = 0;                     // may point past a list that shrank; used clamped
  std::optional<std::filesystem::path> current_project;  // absent: the current directory
  std::string path_text;
  std::string relay_text;
  std::string relay_problem;  // why the relay address was refused; shown until the next event
  ListScroll tool_scroll;
  ListScroll project_scroll;
  bool operator==(const LauncherState& o) const {
    return screen == o.screen && tool_selection == o.tool_selection && project_selection == o.project_selection &&
           current_project == o.current_project && path_text == o.path_text && relay_text == o.relay_text &&
           relay_problem == o.relay_problem;
  }
};

// A change made by "f" or "d" that waits while another process holds the lock of config.json or
// recent.json: its config.json part (add or remove the favourite), then its recent.json part
// (forget the project's records).
struct PendingStoreChange {
  std::filesystem::path project;
  bool add_favorite = false;
  bool config_part = false;
  bool recent_part = false;
  std::optional<StoreLockWaiter> waiter;  // for the part under way
};

// What the keys act on and change besides the state: the configuration (favourites) and where it
// and recent.json live, and the lists of this pass of the loop.
struct LauncherContext {
  app::Config& config;
  std::optional<std::filesystem::path> config_path;  // absent: favourites are not saved
  UiLanguage lang = UiLanguage::English;
  const Env& env;
  std::optional<std::filesystem::path> cwd;  // the current directory, read each pass
  std::vector<LauncherTool> tools;           // fixed for the run
  app::RecentList recent;                    // reloaded when recent.json changed
  std::vector<ProjectItem> items;            // rebuilt when what they show changed
  // False when config.json could not be read: the configuration is the defaults, the file is
  // never written (favourites change in memory only) and the screens say so.
  bool config_from_file = true;
  bool update_command = true;  // see LauncherSession
  // Why a listed custom tool cannot start (the first such), shown while nothing else is.
  std::string tool_problem = {};

  // Reloads recent.json and rebuilds the project entries.
  void refresh_projects();
  // The same, but only for what changed since the last build: recent.json (another process may
  // write it), the favourites or the current directory. A pass that changed nothing costs one
  // stat, however long the list.
  void refresh_changed_projects();
  // Rebuilds the entries from the records held.
  void rebuild_items();

  // What the entries were built from.
  std::optional<StoreStamp> recent_stamp = std::nullopt;
  bool recent_loaded = false;
  std::optional<std::filesystem::path> built_cwd = std::nullopt;
  std::vector<std::filesystem::path> built_favorites = {};

  // A change of "f" or "d" whose store another process holds locked: each pass of the loop tries
  // again without waiting, so keys and redraws go on, and the screen says what it waits for. The
  // lists show what the files hold, so the change shows once it is saved. One at a time: "f" and
  // "d" do nothing while one waits. One still waiting when the launcher is left is dropped; it
  // was never shown as made.
  std::optional<PendingStoreChange> pending_change = std::nullopt;
  // Why the last change was not saved; shown until the next key.
  std::string store_notice = {};
  // How long a change waits while no turn of the lock's holders ends.
  std::chrono::milliseconds store_lock_wait = kStoreLockWait;
  // Saves what of the pending change can be saved now.
  void drive_store_change();
};

struct Quit {
  bool operator==(const Quit&) const = default;
};
// Nothing (keep going), Quit, or the launch the user asked for.
using EventOutcome = std::variant<std::monostate, Quit, LaunchRequest>;

// Tools with default_tool preselected, or (reopening) the relay input of `reopen` with its tool,
// project and relay text.
LauncherState initial_launcher_state(const LauncherContext& ctx, const std::optional<LaunchRequest>& reopen);

// One event on the current screen. "f" and "d" change config.json (unless it was unreadable) and
// "d" recent.json, each in one locked load-change-save of what the file holds now, at once when
// the lock is free, else as the pending change. Enter on the relay input launches only with an
// empty or usable address; a bad one stays on the screen with what is wrong with it.
EventOutcome handle_launcher_event(LauncherState& state, const TermEvent& event, LauncherContext& ctx);

// Draws the state's screen.
void render_launcher(CellBuffer& buf, LauncherState& state, const LauncherContext& ctx, const UpdateNotice* notice);

// What the caller keeps across launcher runs and lends to each.
struct LauncherSession {
  app::Config config;
  std::optional<std::filesystem::path> config_path;
  bool config_from_file = true;  // see LauncherContext
  UiLanguage lang = UiLanguage::English;
  const Env* env = nullptr;  // the process environment when null
  LauncherConsole console;
  UpdateReceiver updates;
  UpdateState update_state;
  // A build without an update key cannot update itself: the banner leaves `quorvane update` out.
  bool update_command = update::has_update_key(update::built_settings());
  // How long a change of "f" or "d" waits while no turn of the lock's holders ends.
  std::chrono::milliseconds store_lock_wait = kStoreLockWait;
  // Set when the run ended: why a change made before the user left was not saved. The caller
  // says so once the console is given back.
  std::string unsaved_notice;
};

// Nothing means Quit. A quit or launch asked for while a change of "f" or "d" waits for its lock
// waits for that change first, the screen still saying what it waits for, as long as the change
// itself would (Ctrl-C stops waiting); a change that was not saved leaves `unsaved_notice`.
// Errors: the set-up's, "failed to draw TUI", "failed to poll terminal event", "failed to read
// terminal event"; the console is given back first.
Result<std::optional<LaunchRequest>> run_launcher(LauncherSession& session, const std::optional<LaunchRequest>& reopen);

}  // namespace qv::launcher
