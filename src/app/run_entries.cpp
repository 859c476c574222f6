#include "app/run_entries.hpp"

#include "app/gui_observer.hpp"
#include "app/pairing_flow.hpp"
#include "session/local_run.hpp"
#include "session/relay_session.hpp"

namespace qv::app {

Result<platform::ExitStatus> run_local(const LaunchTarget& target) { return session::run_local_pty(target); }

Result<platform::ExitStatus> run_paired(const LaunchTarget& target, const std::string& relay) {
  return run_pair_and_run(target, relay, session::relay_session_runner(gui_bridge_observer()));
}

}  // namespace qv::app
