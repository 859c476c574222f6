#pragma once
// What a pairing hands to the relay session once the app has joined, and the session's entry.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/launch_target.hpp"
#include "base/result.hpp"
#include "link/crypto.hpp"
#include "link/pairing.hpp"
#include "link/relay_transport.hpp"
#include "platform/process.hpp"

namespace qv::link {

// Everything the relay session starts from once the app has joined.
struct PairedSession {
  qv::LaunchTarget target;
  std::string room_id;
  RelayWriter writer;
  RelayReader reader;
  std::shared_ptr<PairingContext> pairing;
  std::shared_ptr<RelayConnectTarget> connect_target;
  SessionKeys keys;
};

// Runs the relay session on the flow's executor (a single-threaded loop under run_pair_and_run);
// its result, the child's exit status or an error, is the flow's result. Blocking in it stalls
// the link: block on other threads.
using RelaySessionRunner = std::function<boost::asio::awaitable<Result<platform::ExitStatus>>(PairedSession)>;

}  // namespace qv::link
