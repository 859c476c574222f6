#pragma once
// The session observer of a run a desktop GUI host may drive: link states and relay errors go to
// the host's state stream, applied sizes to the size report on the console, and log lines name
// the host's session id. Every call reads the `QUORVANE_GUI_` variables afresh and does nothing
// for the host unless the bridge is on and the host configured the matching channel.
//
// Threads: as SessionObserver; the state stream queues for its own thread and never blocks.
#include <memory>

#include "base/env.hpp"
#include "session/session_observer.hpp"

namespace qv::app {

class GuiBridgeObserver : public session::SessionObserver {
 public:
  // `env` outlives the observer.
  explicit GuiBridgeObserver(const Env& env = Env::process()) : env_(env) {}

  std::optional<std::string> session_id() const override;
  void link_state(link::LinkState state) override;
  void relay_error(std::string_view code, bool retryable, std::string_view message) override;
  void pty_size(std::optional<platform::TermSize> size, const session::ConsoleWrite& console) override;

 private:
  const Env& env_;
};

std::shared_ptr<session::SessionObserver> gui_bridge_observer(const Env& env = Env::process());

}  // namespace qv::app
