/*
 * Forwards a session's link states, errors and sizes to a desktop GUI host through free functions,
 * handing them the environment each time and keeping no connection or other state of its own.
 */
#include "app/gui_observer.hpp"

#include <string>

#include "gui_bridge/bridge_env.hpp"
#include "gui_bridge/state_stream.hpp"

namespace qv::app {

namespace {

gui_bridge::GuiLinkState gui_link_state(link::LinkState state) {
  switch (state) {
    case link::LinkState::Disconnected: return gui_bridge::GuiLinkState::Wait;
    case link::LinkState::Syncing: return gui_bridge::GuiLinkState::Syncing;
    case link::LinkState::Live: return gui_bridge::GuiLinkState::Paired;
  }
  // Covers a value outside the enumerators, so an unknown state never shows as paired.
  return gui_bridge::GuiLinkState::Wait;
}

}  // namespace

std::optional<std::string> GuiBridgeObserver::session_id() const { return gui_bridge::gui_session_id(env_); }

void GuiBridgeObserver::link_state(link::LinkState state) { gui_bridge::report_gui_state(gui_link_state(state), env_); }

void GuiBridgeObserver::relay_error(std::string_view code, bool retryable, std::string_view message) {
  gui_bridge::report_gui_error(std::string(code), retryable, std::string(message), env_);
}

// A size such as 80x24 is reported as it is; no size becomes a 0 by 0 report, written only while
// the bridge is on.
void GuiBridgeObserver::pty_size(std::optional<platform::TermSize> size, const session::ConsoleWrite& console) {
  if (size) {
    gui_bridge::report_gui_pty_size(size->cols, size->rows, console, env_);
  } else if (gui_bridge::gui_bridge_enabled(env_)) {
    // The host shows its own size again.
    gui_bridge::write_gui_size_report(0, 0, console);
  }
}

std::shared_ptr<session::SessionObserver> gui_bridge_observer(const Env& env) {
  // The observer keeps a reference, not a copy, so an Env passed as a temporary would dangle after
  // the call.
  return std::make_shared<GuiBridgeObserver>(env);
}

}  // namespace qv::app
