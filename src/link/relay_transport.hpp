#pragma once
// The program's end of the WebSocket link to the relay: connect with a deadline, join the room as
// `cli`, send with a deadline, and reconnect with a capped back-off. The socket of one connection
// is only ever touched on that connection's strand; reads run in a pump that hands messages over
// a channel, so a caller may stop waiting for the next message without disturbing the socket.
// A connection lives on the event loop it was opened from: drop both halves before that loop is
// destroyed (dropping the last half closes the socket from the connection's strand).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/frame_bytes.hpp"
#include "link/link.hpp"
#include "link/pairing.hpp"
#include "protocol/outer_frame.hpp"
#include "base/result.hpp"

namespace qv::link {

inline constexpr size_t kRelayMaxMessageBytes = 1048576;
inline constexpr size_t kRelayIoBufferBytes = 131072;

// Everything each connection attempt of one pairing needs.
struct RelayConnectTarget {
  std::string ws_url;
  std::shared_ptr<PairingContext> pairing;
};

// Knobs of the relay clients (WebSocket and health check).
struct RelayClientOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds send_timeout{10000};
  // Certificates are checked against the system roots; when set, against this PEM file instead.
  std::optional<std::filesystem::path> ca_file;
};

class RelayConnection;  // defined where the WebSocket client lives
struct RelayConnectionHandle;

// The sending half. Owned by one task at a time.
class RelayWriter {
 public:
  RelayWriter() = default;
  explicit RelayWriter(std::shared_ptr<RelayConnectionHandle> handle) : handle_(std::move(handle)) {}
  bool valid() const { return handle_ != nullptr; }
  // Closes the connection; both halves then see its end.
  void close();
  // Until the peer has taken every byte written to the socket, for at most `limit`; false when
  // it had not by then, or the connection is closed.
  boost::asio::awaitable<bool> delivered(std::chrono::milliseconds limit);

 private:
  friend boost::asio::awaitable<Result<void>> send_with_timeout(RelayWriter& writer, FrameBytes message);
  std::shared_ptr<RelayConnectionHandle> handle_;
};

// The receiving half. Owned by one task at a time.
class RelayReader {
 public:
  RelayReader() = default;
  explicit RelayReader(std::shared_ptr<RelayConnectionHandle> handle) : handle_(std::move(handle)) {}
  bool valid() const { return handle_ != nullptr; }
  // The next message; after Closed or Failed every call returns Closed. Cancelling this wait
  // leaves the connection intact; it returns an empty Text message, and a message that arrived
  // with the cancel, a close too, is the next call's.
  boost::asio::awaitable<LinkMessage> next();

 private:
  std::shared_ptr<RelayConnectionHandle> handle_;
  bool ended_ = false;
  std::optional<LinkMessage> held_;
};

struct RelayTransport {
  RelayWriter writer;
  RelayReader reader;
};

// The join frame: room, role cli, our public key, both proofs and the connection salt, no
// join_accepted support, intent takeover.
Result<proto::OuterFrame> build_join_frame(const PairingContext& pairing);

// Connects (30 s for name resolution, TCP, TLS and the upgrade together), sends the join frame
// and returns the halves without waiting for any answer.
// Coroutines take their arguments by value: a reference could outlive what it refers to.
boost::asio::awaitable<Result<RelayTransport>> connect_relay(RelayConnectTarget target,
                                                             RelayClientOptions options = {});

// One binary message within the send deadline. A timed-out send abandons (and closes) the link.
boost::asio::awaitable<Result<void>> send_with_timeout(RelayWriter& writer, FrameBytes message);

// Pause before reconnect attempt n (n >= 1): 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds reconnect_backoff(uint32_t attempt);

// Waits out a back-off pause; the default uses a timer, tests record the pauses instead.
using RelaySleeper = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
RelaySleeper timer_sleeper();

// Hands a new writer to whoever sends; false when nobody takes writers any more.
using WriterUpdateSink = std::function<bool(RelayWriter)>;

// Retries connect_relay until it succeeds (the first attempt at once, a pause after each failed
// one), gives the new writer to `writers` and returns the new reader. Fails only with "relay
// writer update channel closed".
boost::asio::awaitable<Result<RelayReader>> reconnect_transport(RelayConnectTarget target, WriterUpdateSink writers,
                                                                RelayClientOptions options = {},
                                                                RelaySleeper sleeper = {});

// The session's link over one relay connection; each reconnect retries with
// reconnect_transport's back-off and default client options.
LinkPtr relay_link(RelayTransport transport, std::shared_ptr<RelayConnectTarget> target);

// An error and its causes on one line, joined with ": ".
std::string error_chain_text(const Error& error);

}  // namespace qv::link
