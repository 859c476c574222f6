// The transport's parts that need no WebSocket client: the join frame, the back-off schedule and
// the reconnect loop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "link/relay_transport.hpp"

namespace qv::link {

namespace asio = boost::asio;

// Puts the message first and then the causes in their stored order: message "a" with causes "b"
// and "c" gives "a: b: c".
std::string error_chain_text(const Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

Result<proto::OuterFrame> build_join_frame(const PairingContext& pairing) {
  // Read once, because the same salt goes into the proof and into the frame.
  auto salt = pairing.read_connection_salt();
  if (!salt) return fail(salt.error());
  proto::JoinFrame join;
  join.room_id = pairing.room_id();
  join.role = proto::Role::Cli;
  join.device_pubkey = pairing.key_pair().public_key;
  // The proof is computed over the room id, role, public key and salt that the frame itself
  // carries, so a change to one of those fields must be made in both places.
  join.pairing_token_proof =
      pairing_token_proof(pairing.token(), pairing.room_id(), kRoleCli, pairing.key_pair().public_key, *salt);
  // Depends on the token and the room id alone, so unlike the pairing proof it takes neither the
  // key nor the connection salt.
  join.relay_admission = relay_admission_proof(pairing.token(), pairing.room_id());
  join.connection_salt = *salt;
  join.supports_join_accepted = false;
  join.app_join_intent = proto::AppJoinIntent::Takeover;
  return proto::OuterFrame(std::move(join));
}

// Attempts 1 to 6 give 1, 2, 4, 8, 16 and 30 seconds, and later ones stay at 30. Attempt 0 is
// treated like 1. Capping the exponent at 5 keeps the shift in range however large the count
// grows; the outer minimum then cuts 32 to 30.
std::chrono::seconds reconnect_backoff(uint32_t attempt) {
  const uint32_t exponent = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 5);
  return std::chrono::seconds(std::min<uint32_t>(uint32_t{1} << exponent, 30));
}

RelaySleeper timer_sleeper() {
  return [](std::chrono::seconds pause) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(pause);
    // A cancelled pause just ends early; the caller decides what follows.
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
}

// Tries until a connection succeeds, with no limit on the attempts. A connection whose writer the
// sink refuses ends the loop with an error instead of another try.
asio::awaitable<Result<RelayReader>> reconnect_transport(RelayConnectTarget target, WriterUpdateSink writers,
                                                         RelayClientOptions options, RelaySleeper sleeper) {
  if (!sleeper) sleeper = timer_sleeper();
  uint32_t attempt = 0;
  for (;;) {
    auto connected = co_await connect_relay(target, options);
    if (connected) {
      // The writer is handed over before the reader is returned, so the caller has both halves of
      // the same connection once this coroutine ends.
      if (!writers(std::move(connected->writer))) {
        // Lets go of the reader's share of the connection handle; the connection closes when its
        // last share is dropped.
        connected->reader = RelayReader();
        co_return fail("relay writer update channel closed");
      }
      qv::write_log_line("INFO", "reconnected to relay");
      co_return std::move(connected->reader);
    }
    // Stays at the maximum, since wrapping to 0 would bring the pause back down to one second.
    if (attempt < std::numeric_limits<uint32_t>::max()) ++attempt;
    qv::write_log_line(
        "WARN", fmt::format("relay reconnect attempt {} failed: {}", attempt, error_chain_text(connected.error())));
    co_await sleeper(reconnect_backoff(attempt));
  }
}

}  // namespace qv::link

namespace qv::link {

namespace {

// Both halves of one relay connection behind the session's link.
class RelayLink final : public Link {
 public:
  RelayLink(RelayTransport transport, std::shared_ptr<RelayConnectTarget> target)
      : transport_(std::move(transport)), target_(std::move(target)) {}

  asio::awaitable<Result<void>> send(FrameBytes frame) override {
    auto sent = co_await send_with_timeout(transport_.writer, std::move(frame));
    co_return sent;
  }
  asio::awaitable<LinkMessage> next() override {
    LinkMessage message = co_await transport_.reader.next();
    co_return message;
  }
  void close() override { transport_.writer.close(); }
  asio::awaitable<bool> delivered(std::chrono::milliseconds limit) override {
    bool done = co_await transport_.writer.delivered(limit);
    co_return done;
  }
  // Builds a new link and leaves this one's transport untouched. The lambda may capture the local
  // writer by reference because the reconnect is awaited right here, and it accepts whatever
  // writer it is given.
  asio::awaitable<Result<LinkPtr>> reconnect() override {
    RelayWriter writer;
    auto take = [&writer](RelayWriter w) {
      writer = std::move(w);
      return true;
    };
    auto reader = co_await reconnect_transport(*target_, take);
    if (!reader) co_return fail(reader.error());
    co_return relay_link(RelayTransport{std::move(writer), std::move(*reader)}, target_);
  }

 private:
  RelayTransport transport_;
  // Shared with each link that reconnect makes, so the same target and pairing serve the next
  // connection too.
  std::shared_ptr<RelayConnectTarget> target_;
};

}  // namespace

LinkPtr relay_link(RelayTransport transport, std::shared_ptr<RelayConnectTarget> target) {
  return std::make_shared<RelayLink>(std::move(transport), std::move(target));
}

}  // namespace qv::link
