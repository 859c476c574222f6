#pragma once
// The runs a launch can end in: local (no relay) or paired (pairing, then the relay session), both
// with this process's GUI host.
#include <string>

#include "base/launch_target.hpp"
#include "base/result.hpp"
#include "link/link.hpp"
#include "platform/process.hpp"

namespace qv::app {

// A launch (local, paired or through the launcher) needs a terminal on standard input: without
// one the child would wait for typing that never comes, and the run would never end. Refused
// with "standard input is not a terminal" before anything is written or paired. A GUI host that
// drives the run (the bridge) needs none.
Result<void> check_launch_input();

// Both end with the child's exit status, after check_launch_input.

// The target in a local pseudo terminal, no pairing.
Result<platform::ExitStatus> run_local(const LaunchTarget& target);

// Pairing through `relay`, then the relay session, on an event loop of its own.
Result<platform::ExitStatus> run_paired(const LaunchTarget& target, const std::string& relay);

// The relay session a joined app is handed to.
link::RelaySessionRunner paired_session_runner();

}  // namespace qv::app
