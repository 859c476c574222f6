#include "launcher/launcher.hpp"

#include <algorithm>

#include "base/function_ref.hpp"
#include "base/utf8.hpp"
#include "launcher/line_input.hpp"
#include "link/relay_url.hpp"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

// How long one wait for a key lasts before the screen is drawn again (recent.json is re-read
// each time, so changes made elsewhere show).
constexpr std::chrono::milliseconds kEventPoll{250};

std::size_t clamp_selection(std::size_t selection, std::size_t count) {
  return count == 0 ? 0 : std::min(selection, count - 1);
}

// (selection + delta) modulo count, never negative; a selection past a shrunken list wraps too.
std::size_t step_selection(std::size_t selection, std::size_t count, bool down) {
  if (count == 0) return 0;
  return down ? (selection % count + 1) % count : (selection % count + count - 1) % count;
}

std::size_t find_tool(const std::vector<LauncherTool>& tools, std::string_view key) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tool_key(tools[i].tool) == key) return i;
  }
  return 0;
}

bool is_char(const KeyEvent& k, char32_t c) { return k.key == Key::Char && k.ch == c; }

// The change already made to the favourites in memory, made again on what config.json holds
// now, so that the rest of the file (and changes other processes made) stays. A file that could
// not be read is never written; a failed save is otherwise not reported.
void save_favorites_change(LauncherContext& ctx, FunctionRef<void(app::Config&)> change) {
  if (!ctx.config_path || !ctx.config_from_file) return;
  auto updated = app::update_config(*ctx.config_path, change);
  if (!updated && updated.error().unreadable) ctx.config_from_file = false;
}

// Every record of the project leaves recent.json; any failure just ends this part.
void forget_project(const Env& env, const fs::path& project) {
  auto path = app::resolve_recent_store_path(env);
  if (!path) return;
  (void)app::update_recent_store(*path, [&](app::RecentList& records) -> Result<bool> {
    app::forget_recent_project(records, project);
    return true;
  });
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
  const ProjectItem item = ctx.items[clamp_selection(s.project_selection, count)];
  if (k.key == Key::Enter) {
    if (item.tag == ProjectTag::CustomPath) {
      s.path_text.clear();
      s.screen = LauncherScreen::PathInput;
      return {};
    }
    s.current_project = item.tag == ProjectTag::ProjectPath ? std::optional<fs::path>(item.path) : std::nullopt;
    s.relay_text = prefill(ctx, s.current_project);
    s.screen = LauncherScreen::RelayInput;
  } else if (is_char(k, 'f')) {
    auto path = resolve_project_item_path(item, ctx.cwd);
    if (!path) return {};
    const bool added = toggle_favorite(ctx.config, *path);
    save_favorites_change(ctx, [&](app::Config& stored) {
      if (!added) {
        remove_favorite(stored, *path);
      } else if (std::none_of(stored.favorites.begin(), stored.favorites.end(),
                              [&](const fs::path& f) { return app::same_project_path(f, *path); })) {
        stored.favorites.push_back(*path);
      }
    });
    ctx.rebuild_items();
    s.project_selection = clamp_selection(s.project_selection, ctx.items.size());
  } else if (is_char(k, 'd')) {
    if (item.tag != ProjectTag::ProjectPath) return {};
    remove_favorite(ctx.config, item.path);
    save_favorites_change(ctx, [&](app::Config& stored) { remove_favorite(stored, item.path); });
    forget_project(ctx.env, item.path);
    ctx.refresh_projects();
    s.project_selection = clamp_selection(s.project_selection, ctx.items.size());
  }
  return {};
}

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
    s.current_project = trimmed.empty() ? std::nullopt : std::optional<fs::path>(fs::path(std::string(trimmed)));
    s.relay_text = prefill(ctx, s.current_project);
    s.screen = LauncherScreen::RelayInput;
    return {};
  }
  const std::string_view relay = trim_unicode_white_space(s.relay_text);
  if (!relay.empty()) {
    if (auto checked = link::check_relay_address(relay); !checked) {
      s.relay_problem = checked.error().message();
      return {};
    }
  }
  return LaunchRequest{ctx.tools[clamp_selection(s.tool_selection, ctx.tools.size())].tool, s.current_project,
                       relay.empty() ? std::nullopt : std::optional<std::string>(relay)};
}

}  // namespace

void LauncherContext::refresh_projects() {
  recent_loaded = false;
  refresh_changed_projects();
}

void LauncherContext::refresh_changed_projects() {
  auto path = app::resolve_recent_store_path(env);
  // Taken before the load: a write in between makes the next pass load again.
  std::optional<StoreStamp> stamp = path ? store_file_stamp(*path) : std::nullopt;
  const bool recent_changed = !recent_loaded || stamp != recent_stamp;
  if (recent_changed) {
    recent = load_launcher_recent(env);
    recent_stamp = stamp;
    recent_loaded = true;
  }
  if (recent_changed || cwd != built_cwd || config.favorites != built_favorites) rebuild_items();
}

void LauncherContext::rebuild_items() {
  items = build_project_items(recent, config.favorites, lang, cwd);
  built_cwd = cwd;
  built_favorites = config.favorites;
}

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
  s.relay_problem.clear();
  if (const auto* paste = std::get_if<PasteEvent>(&event)) {
    if (s.screen == LauncherScreen::PathInput) s.path_text += printable_paste(paste->text);
    if (s.screen == LauncherScreen::RelayInput) s.relay_text += printable_paste(paste->text);
    return {};
  }
  const auto* k = std::get_if<KeyEvent>(&event);
  if (k == nullptr) return {};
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
  if (!ctx.config_from_file) common.warning = unreadable_config_warning(ctx.lang);
  common.update_command = ctx.update_command;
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
  // Learnt by a key during the run, kept for later runs of the same process.
  struct KeepConfigState {
    LauncherSession& session;
    const LauncherContext& ctx;
    ~KeepConfigState() { session.config_from_file = ctx.config_from_file; }
  } keep_config_state{session, ctx};
  auto term = LauncherTerminal::open(session.console);
  if (!term) return fail(std::move(term).error());
  ctx.refresh_projects();
  LauncherState state = initial_launcher_state(ctx, reopen);
  TerminalInput input(session.console.in_fd);
  for (;;) {
    if (!session.update_state.known) session.update_state.known = session.updates.try_receive();
    ctx.cwd = current_directory();
    ctx.refresh_changed_projects();
    const auto size = (*term)->size();
    CellBuffer frame(size.cols, size.rows);
    render_launcher(frame, state, ctx, session.update_state.known ? &*session.update_state.known : nullptr);
    if (auto drawn = (*term)->draw(std::move(frame)); !drawn) {
      return fail(std::move(drawn).error().context("failed to draw TUI"));
    }
    auto event = input.next(kEventPoll);
    if (!event) return fail(std::move(event).error());
    if (!*event) continue;
    EventOutcome outcome = handle_launcher_event(state, **event, ctx);
    if (std::holds_alternative<Quit>(outcome)) return std::optional<LaunchRequest>();
    if (auto* request = std::get_if<LaunchRequest>(&outcome)) return std::optional<LaunchRequest>(std::move(*request));
  }
}

}  // namespace qv::launcher
