/*
 * Carries a session's link states, errors, sizes and shell events out to a desktop GUI host, and
 * brings the host's sizes and commands back. The state stream and the workspace terminal are built
 * on demand under one mutex, and an attempt that yields nothing leaves the pointer empty, so a
 * later call tries again. Once set, neither is replaced, which is why raw pointers to them stay
 * usable after the lock is released. Sizes from the environment and from the resize thread meet in
 * one size word.
 */
#include "app/gui_host.hpp"

#include <string>

#include "gui_bridge/resize_watcher.hpp"
#include "platform/thread_name.hpp"
#include "session/state.hpp"

namespace qv::app {

namespace {

gui_bridge::GuiLinkState gui_link_state(link::LinkState state) {
  switch (state) {
    case link::LinkState::Disconnected: return gui_bridge::GuiLinkState::Wait;
    case link::LinkState::Syncing: return gui_bridge::GuiLinkState::Syncing;
    case link::LinkState::Live: return gui_bridge::GuiLinkState::Paired;
  }
  // Reached only by a value that matches no enumerator, which is then shown as waiting rather than
  // paired.
  return gui_bridge::GuiLinkState::Wait;
}

}  // namespace

std::optional<std::string> GuiBridgeHost::session_id() const { return gui_bridge::gui_session_id(env_); }

// Only a GUI host that switched the bridge on gets the stream, whatever else it configured.
gui_bridge::StateStream* GuiBridgeHost::state_stream() {
  if (!drives()) return nullptr;
  std::lock_guard lock(mu_);
  if (!stream_) stream_ = gui_bridge::StateStream::from_env(env_);
  return stream_.get();
}

void GuiBridgeHost::link_state(link::LinkState state) {
  if (auto* s = state_stream()) s->report(gui_link_state(state));
}

void GuiBridgeHost::relay_error(std::string_view code, bool retryable, std::string_view message) {
  if (auto* s = state_stream()) s->report_error(std::string(code), retryable, std::string(message));
}

void GuiBridgeHost::pty_size(std::optional<platform::TermSize> size, const session::ConsoleWrite& console) {
  if (size) {
    gui_bridge::report_gui_pty_size(size->cols, size->rows, console, env_);
  } else if (drives()) {
    // The host shows its own size again.
    gui_bridge::write_gui_size_report(0, 0, console);
  }
}

bool GuiBridgeHost::drives() const { return gui_bridge::gui_bridge_enabled(env_); }

std::optional<platform::TermSize> GuiBridgeHost::size() const { return word_.current(); }

session::FirstSize GuiBridgeHost::first_size() {
  if (drives()) {
    // Overwrites what the word held: with 80x24 in it and 120x40 in the variables, size() below
    // gives 120x40; with the bridge off it still gives 80x24.
    if (auto s = gui_bridge::read_gui_env_size(env_)) word_.store(*s);
  }
  return session::first_terminal_size(size(), gui_bridge::read_gui_env_size(env_));
}

void GuiBridgeHost::follow_resizes(platform::TermSize first) {
  // Comes before the variable is read, so a call that finds no resize file still ends the earlier
  // watcher.
  stop_following_resizes();
  auto file = env_.get(gui_bridge::kResizeFileVar);
  if (!file || file->empty()) return;
  gui_bridge::ResizeWatchOptions wo;
  wo.period = resize_period_;
  wo.store = [this](TermSize s) { word_.store(s); };
  // Path, size and options are captured by value because the thread outlives this call.
  std::jthread started([path = std::filesystem::path(*file), first, wo](std::stop_token stop) {
    platform::name_current_thread("qv-resize");
    gui_bridge::resize_file_watcher(path, first, wo, stop);
  });
  std::lock_guard lock(mu_);
  watcher_ = std::move(started);
}

void GuiBridgeHost::stop_following_resizes() {
  std::jthread ending;
  {
    std::lock_guard lock(mu_);
    // Leaves watcher_ empty, so a repeated call finds nothing to join.
    ending = std::move(watcher_);
  }
  // Joined outside the lock: the watcher takes none of ours, but nothing should wait behind it.
  if (ending.joinable()) {
    ending.request_stop();
    ending.join();
  }
}

void GuiBridgeHost::shell_event(const mirror::WorkspaceShellEvent& event) {
  if (!drives()) return;
  gui_bridge::WorkspaceTerminal* terminal;
  {
    std::lock_guard lock(mu_);
    if (!terminal_) terminal_ = gui_bridge::WorkspaceTerminal::from_env(env_);
    terminal = terminal_.get();
  }
  // Sent outside the lock, so take_command need not wait for it; without a terminal the event is
  // dropped.
  if (terminal != nullptr) (void)terminal->send_event(session::gui_event_for(event));
}

std::optional<gui_bridge::GuiWorkspaceTerminalCommand> GuiBridgeHost::take_command(bool input_room) {
  // Never sets the terminal up: only the shell's events do.
  if (!drives()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!terminal_) return std::nullopt;
  return terminal_->take_command(input_room);
}

std::shared_ptr<GuiBridgeHost> process_gui_host() {
  // The heap-held pointer keeps one reference for good, so callers dropping their copies never
  // destroy the host.
  static auto* host = new std::shared_ptr<GuiBridgeHost>(std::make_shared<GuiBridgeHost>(Env::process()));
  return *host;
}

}  // namespace qv::app
