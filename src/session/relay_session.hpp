#pragma once
// The relay session behind the pairing flow: the paired session runner with the relay's protocol
// answer, error reports and statistics.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "link/link.hpp"
#include "base/result.hpp"
#include "session/session_runner.hpp"

namespace qv::session {

// Runs the session on the relay link until the child exits: the first connection, reconnects,
// the protocol answer and relay error reports. Statistics are sampled every 3 s. Ends with the
// child's exit status (see run_paired_session).
boost::asio::awaitable<Result<platform::ExitStatus>> run_relay_session(link::PairedLink paired,
                                                                       RunnerOptions options = {});

// The runner the pairing flow hands the joined app to, telling `observer` (none: nobody) how the
// session goes, with `gui` (none: no host) as the GUI host.
link::RelaySessionRunner relay_session_runner(std::shared_ptr<SessionObserver> observer = nullptr,
                                              std::shared_ptr<GuiHost> gui = nullptr);

}  // namespace qv::session
