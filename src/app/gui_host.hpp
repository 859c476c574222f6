#pragma once
// The desktop GUI host a run may be driven by, as the session sees it: link states and relay
// errors go to the host's state stream, applied sizes to the size report on the console, log
// lines name the host's session id, the host's size word is kept here and followed through its
// resize file, and the workspace shell's events and the host's commands go through its workspace
// terminal. Every call reads the `QUORVANE_GUI_` variables afresh and does nothing for the host
// unless the bridge is on and the host configured the matching channel. The state stream and the
// workspace terminal are set up at their first use that finds them configured, and then kept.
//
// Threads: as SessionObserver and GuiHost; the state stream and the workspace terminal queue for
// threads of their own and never block. Destroying the host stops and joins every thread it
// started.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/env.hpp"
#include "gui_bridge/bridge_env.hpp"
#include "gui_bridge/state_stream.hpp"
#include "gui_bridge/terminal_connection.hpp"
#include "session/gui_hooks.hpp"
#include "session/session_observer.hpp"

namespace qv::app {

class GuiBridgeHost : public session::SessionObserver, public session::GuiHost {
 public:
  // `resize_period`: how often the resize file is read.
  explicit GuiBridgeHost(Env env, std::chrono::milliseconds resize_period = std::chrono::milliseconds(150))
      : env_(std::move(env)), resize_period_(resize_period) {}
  GuiBridgeHost(const GuiBridgeHost&) = delete;
  GuiBridgeHost& operator=(const GuiBridgeHost&) = delete;

  // SessionObserver
  std::optional<std::string> session_id() const override;
  void link_state(link::LinkState state) override;
  void relay_error(std::string_view code, bool retryable, std::string_view message) override;
  void pty_size(std::optional<platform::TermSize> size, const session::ConsoleWrite& console) override;

  // GuiHost
  bool drives() const override;
  std::optional<platform::TermSize> size() const override;
  // In bridge mode the two size variables are stored in the size word first; the word, once it
  // holds a size, wins over the variables, which are read whether or not the bridge is on.
  session::FirstSize first_size() override;
  // With QUORVANE_GUI_BRIDGE_RESIZE_FILE set, a watcher thread (`qv-resize`) polls it from now
  // on, starting from `first`; a watcher started before is stopped and joined.
  void follow_resizes(platform::TermSize first) override;
  // Stops and joins the watcher.
  void stop_following_resizes() override;
  void shell_event(const mirror::WorkspaceShellEvent& event) override;
  std::optional<gui_bridge::GuiWorkspaceTerminalCommand> take_command(bool input_room) override;

 private:
  gui_bridge::StateStream* state_stream();

  const Env env_;
  const std::chrono::milliseconds resize_period_;
  gui_bridge::GuiSizeWord word_;
  std::mutex mu_;  // the connections and the watcher below
  std::unique_ptr<gui_bridge::StateStream> stream_;
  std::unique_ptr<gui_bridge::WorkspaceTerminal> terminal_;
  // Declared last, so it is stopped and joined before the word it stores into goes.
  std::jthread watcher_;
};

// The host of this process, over its environment: made at the first call and never destroyed,
// so its threads may outlive every static.
std::shared_ptr<GuiBridgeHost> process_gui_host();

}  // namespace qv::app
