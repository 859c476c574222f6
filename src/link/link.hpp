#pragma once
// The relay link as the session sees it: one connection at a time, each able to send, read,
// close and open the next one of the same pairing; and what a pairing hands to the session once
// the app has joined. The relay's WebSocket connection and the tests' in-memory app implement it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/launch_target.hpp"
#include "base/result.hpp"
#include "link/crypto.hpp"
#include "link/frame_bytes.hpp"
#include "link/pairing.hpp"
#include "link/relay_compat.hpp"
#include "platform/process.hpp"
#include "protocol/outer_frame.hpp"

namespace qv::link {

// One message from the relay, or how the connection ended.
struct LinkMessage {
  enum class Kind { Binary, Text, Closed, Failed };
  Kind kind = Kind::Closed;
  std::vector<uint8_t> bytes;  // Binary and Text
  std::string error;           // Failed: the client's error
};

class Link;
using LinkPtr = std::shared_ptr<Link>;

// One connection. In a session the output task sends and closes, the input task reads and
// reconnects; both run on one event loop, so an implementation needs no lock of its own.
class Link {
 public:
  virtual ~Link() = default;
  // One binary message within the send deadline. A failed send leaves the connection to be
  // replaced.
  virtual boost::asio::awaitable<Result<void>> send(FrameBytes frame) = 0;
  // The next message; after Closed or Failed every call returns Closed. Cancelling this wait
  // leaves the connection intact.
  virtual boost::asio::awaitable<LinkMessage> next() = 0;
  // Closes the connection; next() then sees its end.
  virtual void close() = 0;
  // Waits until what was sent has been delivered (the peer has taken it), for at most `limit`;
  // false when it had not by then. One that cannot tell has delivered at once.
  virtual boost::asio::awaitable<bool> delivered(std::chrono::milliseconds limit) {
    (void)limit;
    co_return true;
  }
  // Opens the next connection of the same pairing, retrying until one is up; this one is left as
  // it is. Fails only when no further connection can be made.
  virtual boost::asio::awaitable<Result<LinkPtr>> reconnect() = 0;
};

// Everything the session starts from once the app has joined.
struct PairedLink {
  qv::LaunchTarget target;
  std::string room_id;
  SessionKeys keys;
  std::shared_ptr<PairingContext> pairing;
  // The connection the app joined on.
  LinkPtr link;
  // The answer to the app's hello; none: the hello goes unanswered.
  std::function<NegotiationOutcome(const proto::HelloV2&)> negotiate;
  // Told each error frame of the relay; none: they are dropped.
  std::function<void(const proto::ErrorFrame&)> report_relay_error;
};

// Runs the session on the flow's executor (a single-threaded loop under run_pair_and_run); its
// result, the child's exit status or an error, is the flow's result. Blocking in it stalls the
// link: block on other threads.
using RelaySessionRunner = std::function<boost::asio::awaitable<Result<platform::ExitStatus>>(PairedLink)>;

}  // namespace qv::link
