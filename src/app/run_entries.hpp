#pragma once
// The runs a launch can end in: local (no relay) or paired (pairing, then the relay session).
#include <string>

#include "base/launch_target.hpp"
#include "base/result.hpp"

namespace qv::app {

// The target in a local pseudo terminal, no pairing.
Result<void> run_local(const LaunchTarget& target);

// Pairing through `relay`, then the relay session, on an event loop of its own.
Result<void> run_paired(const LaunchTarget& target, const std::string& relay);

}  // namespace qv::app
