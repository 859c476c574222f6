/*
 * Runs the launcher's screens in a terminal: choose a tool, choose a project or type a path, enter
 * a relay address, and get back a launch request, or nothing on quit. Each pass of run_launcher
 * saves what it can of a waiting change, refreshes the project list, draws a frame, and hands the
 * next event to handle_launcher_event, which updates LauncherState and reports an outcome. Changes
 * to favourites and recent projects wait in ctx.pending_change until drive_store_change gets the
 * file's lock, so a quit or launch is held back until that change is finished or given up.
 */
#include "launcher/launcher.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "launcher/line_input.hpp"
#include "link/relay_url.hpp"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

// How long one wait for a key lasts before the screen is drawn again (recent.json is re-read
// each time, so changes made elsewhere show).
constexpr std::chrono::milliseconds kEventPoll{250};

// Selection 7 in a list of 3 gives 2. An empty list gives 0, because count - 1 would wrap round;
// that 0 is no valid index, so a caller that indexes needs a list with entries.
std::size_t clamp_selection(std::size_t selection, std::size_t count) {
  return count == 0 ? 0 : std::min(selection, count - 1);
}

// (selection + delta) modulo count, never negative; a selection past a shrunken list wraps too.
std::size_t step_selection(std::size_t selection, std::size_t count, bool down) {
  if (count == 0) return 0;
  // Adding count before taking 1 away keeps the unsigned value from wrapping: up from 0 of 3 is (0
  // + 3 - 1) % 3 = 2, and down from 2 is (2 + 1) % 3 = 0.
  return down ? (selection % count + 1) % count : (selection % count + count - 1) % count;
}

// A key that no tool has selects the first one, so a default or an earlier choice that is gone
// from the list still gives a start.
std::size_t find_tool(const std::vector<LauncherTool>& tools, std::string_view key) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tool_key(tools[i].tool) == key) return i;
  }
  return 0;
}

// Modifiers are not looked at; a caller that needs one, as for Ctrl+C, tests k.mods as well.
bool is_char(const KeyEvent& k, char32_t c) { return k.key == Key::Char && k.ch == c; }

// While a change waits, the loop tries its lock this often; otherwise it waits for keys longer.
constexpr std::chrono::milliseconds kPendingChangePoll{50};

// When this is false, favourites change only in ctx.config and last for this run.
bool saves_config(const LauncherContext& ctx) { return ctx.config_path && ctx.config_from_file; }

bool is_favorite(const app::Config& config, const fs::path& path) {
  return std::any_of(config.favorites.begin(), config.favorites.end(),
                     [&](const fs::path& f) { return app::same_project_path(f, path); });
}

// The favourite part of a change, made on a configuration.
void change_favorite(app::Config& config, const PendingStoreChange& change) {
  // add_favorite is the wanted end state and not a toggle. If another process added the same
  // favourite while this change waited for the lock, it is not added twice.
  if (!change.add_favorite) {
    remove_favorite(config, change.project);
  } else if (!is_favorite(config, change.project)) {
    config.favorites.push_back(change.project);
  }
}

// Starts a change and saves at once what the free locks allow.
void start_store_change(LauncherContext& ctx, PendingStoreChange change) {
  // This replaces any change still waiting, so callers first check that pending_change is empty.
  ctx.pending_change = std::move(change);
  ctx.drive_store_change();
}

std::string prefill(const LauncherContext& ctx, const std::optional<fs::path>& project) {
  return relay_prefill_for_project(ctx.recent, project, ctx.config, ctx.cwd).value_or("");
}

EventOutcome on_tools(LauncherState& s, const KeyEvent& k, const LauncherContext& ctx) {
  if (k.key == Key::Up || is_char(k, 'k')) {
    s.tool_selection = step_selection(s.tool_selection, ctx.tools.size(), false);
  } else if (k.key == Key::Down || is_char(k, 'j')) {
    s.tool_selection = step_selection(s.tool_selection, ctx.tools.size(), true);
  } else if (k.key == Key::Enter) {
    s.screen = LauncherScreen::Projects;
  } else if (k.key == Key::Esc || is_char(k, 'q')) {
    return Quit{};
  }
  return {};
}

EventOutcome on_projects(LauncherState& s, const KeyEvent& k, LauncherContext& ctx) {
  const std::size_t count = ctx.items.size();
  if (k.key == Key::Up || is_char(k, 'k')) {
    s.project_selection = step_selection(s.project_selection, count, false);
    return {};
  }
  if (k.key == Key::Down || is_char(k, 'j')) {
    s.project_selection = step_selection(s.project_selection, count, true);
    return {};
  }
  if (k.key == Key::Esc) {
    s.screen = LauncherScreen::Tools;
    return {};
  }
  if (count == 0) return {};
  // The list may have shrunk since the selection was made, so it is clamped before indexing. The
  // item is copied because the steps below can replace ctx.items.
  const ProjectItem item = ctx.items[clamp_selection(s.project_selection, count)];
  if (k.key == Key::Enter) {
    if (item.tag == ProjectTag::CustomPath) {
      s.path_text.clear();
      s.screen = LauncherScreen::PathInput;
      return {};
    }
    // Any item that is neither the custom path nor a project path launches without a project.
    s.current_project = item.tag == ProjectTag::ProjectPath ? std::optional<fs::path>(item.path) : std::nullopt;
    s.relay_text = prefill(ctx, s.current_project);
    s.screen = LauncherScreen::RelayInput;
  } else if (is_char(k, 'f')) {
    // One change at a time: the key is ignored while an earlier change waits for its lock.
    if (ctx.pending_change) return {};
    auto path = resolve_project_item_path(item, ctx.cwd);
    if (!path) return {};
    if (saves_config(ctx)) {
      // Whether to add or remove is settled here, from the favourites in memory when the key was
      // pressed. Only the configuration part is set, so recent.json stays as it is.
      start_store_change(ctx, PendingStoreChange{*path, !is_favorite(ctx.config, *path), true, false, std::nullopt});
    } else {
      toggle_favorite(ctx.config, *path);  // for this run only
    }
    ctx.rebuild_items();
    // Removing a favourite can shorten the list and leave the selection past its end.
    s.project_selection = clamp_selection(s.project_selection, ctx.items.size());
  } else if (is_char(k, 'd')) {
    if (item.tag != ProjectTag::ProjectPath || ctx.pending_change) return {};
    const bool config_part = saves_config(ctx);
    // Forgetting a project covers both the favourites and the recent list. When the configuration
    // is not saved, the favourite goes from memory at once and only the recent part waits for a
    // lock.
    if (!config_part) remove_favorite(ctx.config, item.path);
    start_store_change(ctx, PendingStoreChange{item.path, false, config_part, true, std::nullopt});
    ctx.rebuild_items();
    s.project_selection = clamp_selection(s.project_selection, ctx.items.size());
  }
  return {};
}

// Serves both text screens: Esc goes back to the projects, Enter accepts the field, and every
// other key edits it.
EventOutcome on_input(LauncherState& s, const KeyEvent& k, const LauncherContext& ctx) {
  const bool path = s.screen == LauncherScreen::PathInput;
  if (k.key == Key::Esc) {
    s.screen = LauncherScreen::Projects;
    return {};
  }
  if (k.key != Key::Enter) {
    edit_line_input(path ? s.path_text : s.relay_text, k);
    return {};
  }
  if (path) {
    const std::string_view trimmed = trim_unicode_white_space(s.path_text);
    // A path of nothing but white space means no project, the same as choosing an item without a
    // path.
    s.current_project = trimmed.empty() ? std::nullopt : std::optional<fs::path>(fs::path(std::string(trimmed)));
    s.relay_text = prefill(ctx, s.current_project);
    s.screen = LauncherScreen::RelayInput;
    return {};
  }
  const std::string_view relay = trim_unicode_white_space(s.relay_text);
  if (!relay.empty()) {
    // An empty address is accepted and launches without a relay. One that fails the check keeps
    // the screen open with the reason, which stays until the next event clears it.
    if (auto checked = link::check_relay_address(relay); !checked) {
      s.relay_problem = checked.error().message();
      return {};
    }
  }
  return LaunchRequest{ctx.tools[clamp_selection(s.tool_selection, ctx.tools.size())].tool, s.current_project,
                       relay.empty() ? std::nullopt : std::optional<std::string>(relay)};
}

}  // namespace

// Works through the waiting change, the configuration part first and then the recent part. It
// returns when both are done or when a lock is held elsewhere, and is then called again on a later
// pass. A failure ends only its own part: a notice is set and the other part still gets its turn.
void LauncherContext::drive_store_change() {
  while (pending_change) {
    PendingStoreChange& c = *pending_change;
    if (!c.config_part && !c.recent_part) {
      // The change is destroyed only here, at the start of a turn, because c and part_done refer
      // into it for the rest of the loop body.
      pending_change.reset();
      return;
    }
    const bool config_part = c.config_part;
    const std::string_view file = config_part ? "config.json" : "recent.json";
    auto part_done = [&] {
      (config_part ? c.config_part : c.recent_part) = false;
      // The waiter belongs to one file, so the next part has to start its own.
      c.waiter.reset();
    };
    std::optional<fs::path> store = config_part ? config_path : std::nullopt;
    if (!config_part) {
      if (auto recent_path = app::resolve_recent_store_path(env)) store = std::move(*recent_path);
    }
    // Without a file to change, the part counts as done and no notice is set.
    if (!store) {
      part_done();
      continue;
    }
    // The waiter stays in the change between calls, so the time limit runs from the first try and
    // does not start afresh on each pass.
    if (!c.waiter) {
      auto started = StoreLockWaiter::start(*store, store_lock_wait, Links::FollowOwn);
      if (!started) {
        store_notice = store_not_saved_notice(lang, file, app::join_error_chain(started.error()));
        part_done();
        continue;
      }
      c.waiter.emplace(std::move(*started));
    }
    auto polled = c.waiter->poll();
    if (!polled) {
      store_notice = c.waiter->timed_out() ? store_kept_locked_notice(lang, file)
                                           : store_not_saved_notice(lang, file, app::join_error_chain(polled.error()));
      part_done();
      continue;
    }
    if (!*polled) return;  // still held elsewhere: the next pass tries again
    // The lock lives until the end of this turn and so covers the whole update below.
    const StoreLock lock = std::move(**polled);
    if (config_part) {
      // The change is applied to what the file holds now and not to the copy in memory, so
      // favourites saved by other processes meanwhile are kept.
      auto saved = app::update_config_locked(*store, lock, [&](app::Config& stored) { change_favorite(stored, c); });
      if (saved) {
        config.favorites = saved->favorites;  // what the file holds now, others' changes too
      } else if (saved.error().unreadable) {
        // Never written over; the change lives on in memory for this run.
        config_from_file = false;
        change_favorite(config, c);
      } else {
        store_notice = store_not_saved_notice(lang, file, app::join_error_chain(saved.error().error));
      }
      rebuild_items();
    } else {
      auto forgot = app::update_recent_store_locked(*store, lock, [&](app::RecentList& records) -> Result<bool> {
        app::forget_recent_project(records, c.project);
        return true;
      });
      if (!forgot) store_notice = store_not_saved_notice(lang, file, app::join_error_chain(forgot.error()));
      // Loads the list again whether or not the update worked, so the screen shows what the file
      // holds.
      refresh_projects();
    }
    part_done();
  }
}

// Clearing the flag forces a load even if the file's stamp looks unchanged; needed for the first
// load and after a write made here.
void LauncherContext::refresh_projects() {
  recent_loaded = false;
  refresh_changed_projects();
}

// Called on each pass of the event loop, so it loads the recent list only when the file's stamp
// has changed, and rebuilds the items only when that list, the working directory or the favourites
// differ from what they were built from.
void LauncherContext::refresh_changed_projects() {
  auto path = app::resolve_recent_store_path(env);
  // Taken before the load: a write in between makes the next pass load again.
  std::optional<StoreStamp> stamp = path ? store_file_stamp(*path, Links::FollowOwn) : std::nullopt;
  // Without a path the stamp is empty, and after the first load it equals the stored one, so a
  // missing path does not cause a load on every pass.
  const bool recent_changed = !recent_loaded || stamp != recent_stamp;
  if (recent_changed) {
    recent = load_launcher_recent(env);
    recent_stamp = stamp;
    recent_loaded = true;
  }
  if (recent_changed || cwd != built_cwd || config.favorites != built_favorites) rebuild_items();
}

// Keeps the working directory and favourites it used, for refresh_changed_projects to compare.
// Code that changes ctx.items by other means would be overwritten by the next rebuild.
void LauncherContext::rebuild_items() {
  items = build_project_items(recent, config.favorites, lang, cwd);
  built_cwd = cwd;
  built_favorites = config.favorites;
}

// With `reopen`, starts on the relay screen with the earlier choices filled in, so Enter repeats
// that launch and Esc leads back to the projects. ctx.items must be built before this call, since
// the project is looked up there.
LauncherState initial_launcher_state(const LauncherContext& ctx, const std::optional<LaunchRequest>& reopen) {
  LauncherState s;
  if (!reopen) {
    if (ctx.config.default_tool) s.tool_selection = find_tool(ctx.tools, *ctx.config.default_tool);
    return s;
  }
  s.screen = LauncherScreen::RelayInput;
  s.tool_selection = find_tool(ctx.tools, tool_key(reopen->tool));
  s.current_project = reopen->project;
  s.relay_text = reopen->relay.value_or("");
  if (reopen->project) {
    s.project_selection = ctx.items.empty() ? 0 : ctx.items.size() - 1;  // the custom path, unless listed
    for (std::size_t i = 0; i < ctx.items.size(); ++i) {
      if (ctx.items[i].tag == ProjectTag::ProjectPath && app::same_project_path(ctx.items[i].path, *reopen->project)) {
        s.project_selection = i;
        break;
      }
    }
  }
  return s;
}

EventOutcome handle_launcher_event(LauncherState& s, const TermEvent& event, LauncherContext& ctx) {
  // Problems and notices last until the next event of any kind, a paste or a focus change
  // included.
  s.relay_problem.clear();
  ctx.store_notice.clear();
  // A paste goes to the end of the open text field; on the two list screens it is dropped, so its
  // characters never act as keys.
  if (const auto* paste = std::get_if<PasteEvent>(&event)) {
    if (s.screen == LauncherScreen::PathInput) s.path_text += printable_paste(paste->text);
    if (s.screen == LauncherScreen::RelayInput) s.relay_text += printable_paste(paste->text);
    return {};
  }
  const auto* k = std::get_if<KeyEvent>(&event);
  if (k == nullptr) return {};
  // Tested before the screens get the key, so Ctrl+C quits from a text field too.
  if ((k->mods & kControl) && is_char(*k, 'c')) return Quit{};
  switch (s.screen) {
    case LauncherScreen::Tools: return on_tools(s, *k, ctx);
    case LauncherScreen::Projects: return on_projects(s, *k, ctx);
    case LauncherScreen::PathInput:
    case LauncherScreen::RelayInput: return on_input(s, *k, ctx);
  }
  return {};
}

void render_launcher(CellBuffer& buf, LauncherState& s, const LauncherContext& ctx, const UpdateNotice* notice) {
  ScreenCommon common{ctx.lang, notice};
  std::string waiting;
  // There is room for one warning, and the first that applies wins: a change still waiting, then
  // the result of the last one, then an unreadable configuration, then a problem with a custom
  // tool.
  if (ctx.pending_change) {
    waiting = store_lock_waiting_notice(ctx.lang, ctx.pending_change->config_part ? "config.json" : "recent.json");
    common.warning = waiting;
  } else if (!ctx.store_notice.empty()) {
    common.warning = ctx.store_notice;
  } else if (!ctx.config_from_file) {
    common.warning = unreadable_config_warning(ctx.lang);
  } else if (!ctx.tool_problem.empty()) {
    common.warning = ctx.tool_problem;
  }
  common.update_command = ctx.update_command;
  // ctx.tools must have at least one entry: the clamp gives 0 for an empty list, and that index
  // would not exist.
  const std::string& label = ctx.tools[clamp_selection(s.tool_selection, ctx.tools.size())].label;
  switch (s.screen) {
    case LauncherScreen::Tools: render_tool_list_screen(buf, ctx.tools, s.tool_selection, s.tool_scroll, common); break;
    case LauncherScreen::Projects:
      render_project_list_screen(buf, label, ctx.items, s.project_selection, s.project_scroll, common);
      break;
    case LauncherScreen::PathInput: render_path_input_screen(buf, label, s.path_text, common); break;
    case LauncherScreen::RelayInput:
      render_relay_input_screen(buf, label, s.relay_text, common, s.relay_problem);
      break;
  }
}

// Returns the request to launch, an empty optional on quit, or an error when the terminal cannot
// be opened, drawn or read.
Result<std::optional<LaunchRequest>> run_launcher(LauncherSession& session,
                                                  const std::optional<LaunchRequest>& reopen) {
  const Env& env = session.env ? *session.env : Env::process();
  LauncherContext ctx{session.config,
                      session.config_path,
                      session.lang,
                      env,
                      current_directory(),
                      build_tool_entries(session.config, session.lang),
                      {},
                      {}};
  ctx.config_from_file = session.config_from_file;
  ctx.update_command = session.update_command;
  ctx.store_lock_wait = session.store_lock_wait;
  session.unsaved_notice.clear();
  // Only the first tool with a problem is reported.
  for (const auto& tool : session.config.tools) {
    if (auto problem = app::custom_tool_problem(tool, session.lang)) {
      ctx.tool_problem = std::move(*problem);
      break;
    }
  }
  // Learnt by a key during the run, kept for later runs of the same process.
  struct KeepConfigState {
    LauncherSession& session;
    const LauncherContext& ctx;
    // Done in a destructor so that every return below, errors included, carries the state over.
    ~KeepConfigState() { session.config_from_file = ctx.config_from_file; }
  } keep_config_state{session, ctx};
  auto term = LauncherTerminal::open(session.console);
  if (!term) return fail(std::move(term).error());
  // Must come before the initial state, which searches ctx.items for the reopened project.
  ctx.refresh_projects();
  LauncherState state = initial_launcher_state(ctx, reopen);
  TerminalInput input(session.console.in_fd);
  // A quit or launch asked for while a change still waits for its lock: the change goes first.
  std::optional<EventOutcome> leaving;
  auto leave = [&](EventOutcome outcome) -> Result<std::optional<LaunchRequest>> {
    // No further frame will show this notice, so it is handed to the caller through the session.
    session.unsaved_notice = ctx.store_notice;
    if (auto* request = std::get_if<LaunchRequest>(&outcome)) return std::optional<LaunchRequest>(std::move(*request));
    return std::optional<LaunchRequest>();
  };
  for (;;) {
    // Once received, the update result stays in the session, and later passes and runs do not ask
    // again.
    if (!session.update_state.known) session.update_state.known = session.updates.try_receive();
    ctx.drive_store_change();
    // Checked right after the change was driven on, so leaving needs no further key once the
    // change is finished, even if it failed; the notice then goes out with leave.
    if (leaving && !ctx.pending_change) return leave(std::move(*leaving));
    // Set before the refresh, which compares it with the directory the items were built for.
    ctx.cwd = current_directory();
    ctx.refresh_changed_projects();
    const auto size = (*term)->size();
    // A new frame at the current size on each pass means that a resized terminal is filled at the
    // next draw.
    CellBuffer frame(size.cols, size.rows);
    render_launcher(frame, state, ctx, session.update_state.known ? &*session.update_state.known : nullptr);
    if (auto drawn = (*term)->draw(std::move(frame)); !drawn) {
      return fail(std::move(drawn).error().context("failed to draw TUI"));
    }
    auto event = input.next(ctx.pending_change ? kPendingChangePoll : kEventPoll);
    if (!event) return fail(std::move(event).error());
    // No event came in time: go round again to retry the lock and pick up outside changes.
    if (!*event) continue;
    if (leaving) {
      // Only Ctrl-C counts while the change is finished: it stops the wait, and says so.
      const auto* k = std::get_if<KeyEvent>(&**event);
      if (k != nullptr && (k->mods & kControl) && is_char(*k, 'c')) {
        // pending_change is still set here, because the loop would have left above otherwise. The
        // notice names the part that was waiting, so it is built before the change is dropped.
        ctx.store_notice =
            store_not_saved_notice(ctx.lang, ctx.pending_change->config_part ? "config.json" : "recent.json",
                                   "gave up waiting for another quorvane process");
        ctx.pending_change.reset();
        return leave(std::move(*leaving));
      }
      continue;
    }
    EventOutcome outcome = handle_launcher_event(state, **event, ctx);
    // An empty outcome means that the launcher stays open.
    if (std::holds_alternative<std::monostate>(outcome)) continue;
    if (ctx.pending_change) {
      // The outcome is kept while the loop goes on drawing and trying the lock; from now on keys
      // no longer reach the screens.
      leaving = std::move(outcome);
      continue;
    }
    return leave(std::move(outcome));
  }
}

}  // namespace qv::launcher
