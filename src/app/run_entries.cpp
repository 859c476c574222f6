#include "app/run_entries.hpp"

#include "app/gui_host.hpp"
#include "app/pairing_flow.hpp"
#include "session/local_run.hpp"
#include "session/relay_session.hpp"

namespace qv::app {

Result<platform::ExitStatus> run_local(const LaunchTarget& target) {
  return session::run_local_pty(target, {}, process_gui_host()->size());
}

Result<platform::ExitStatus> run_paired(const LaunchTarget& target, const std::string& relay) {
  return run_pair_and_run(target, relay, paired_session_runner());
}

link::RelaySessionRunner paired_session_runner() {
  auto host = process_gui_host();
  return session::relay_session_runner(host, host);
}

}  // namespace qv::app
