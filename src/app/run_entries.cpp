/*
 * Starts a launch either in a local pseudo terminal or by pairing through a relay. Both ways check
 * the input first, so a refusal comes before a child or a pairing is started. Both also use the
 * process's GUI host: the local run for its size, the paired one as part of its session.
 */
#include "app/run_entries.hpp"

#include <unistd.h>

#include "app/gui_host.hpp"
#include "app/pairing_flow.hpp"
#include "platform/console.hpp"
#include "session/local_run.hpp"
#include "session/relay_session.hpp"

namespace qv::app {

Result<void> check_launch_input() {
  if (platform::is_terminal(STDIN_FILENO) || process_gui_host()->drives()) return {};
  return fail("standard input is not a terminal");
}

Result<platform::ExitStatus> run_local(const LaunchTarget& target) {
  if (auto input = check_launch_input(); !input) return fail(std::move(input).error());
  return session::run_local_pty(target, {}, process_gui_host()->size());
}

Result<platform::ExitStatus> run_paired(const LaunchTarget& target, const std::string& relay) {
  if (auto input = check_launch_input(); !input) return fail(std::move(input).error());
  PairingFlowIo io;
  io.console_in_fd = STDIN_FILENO;
  return run_pair_and_run(target, relay, paired_session_runner(), std::move(io));
}

link::RelaySessionRunner paired_session_runner() {
  auto host = process_gui_host();
  // One host fills both parameters, so the session deals with the same object in both roles.
  return session::relay_session_runner(host, host);
}

}  // namespace qv::app
