#pragma once
// The relay session behind the pairing flow: adapts the relay connection's halves to the paired
// session runner.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/launch_target.hpp"
#include "link/crypto.hpp"
#include "link/pairing.hpp"
#include "link/paired_session.hpp"
#include "link/relay_transport.hpp"
#include "base/result.hpp"
#include "session/session_runner.hpp"

namespace qv::session {

// What the pairing flow hands over once the app has joined.
struct RelaySessionStart {
  qv::LaunchTarget target;
  std::string room_id;
  link::SessionKeys keys;
  std::shared_ptr<link::PairingContext> pairing;
  link::RelayWriter writer;
  link::RelayReader reader;
  std::shared_ptr<link::RelayConnectTarget> connect_target;
};

// Runs the session on the relay link until the child exits: the first connection, reconnects,
// the protocol answer and relay error reports. Statistics are sampled every 3 s. Ends with the
// child's exit status (see run_paired_session).
boost::asio::awaitable<Result<platform::ExitStatus>> run_relay_session(RelaySessionStart start,
                                                                       RunnerOptions options = {});

// The runner the pairing flow hands the joined app to, telling `observer` (none: nobody) how the
// session goes.
link::RelaySessionRunner relay_session_runner(std::shared_ptr<SessionObserver> observer = nullptr);

}  // namespace qv::session
