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

std::string error_chain_text(const Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

Result<proto::OuterFrame> build_join_frame(const PairingContext& pairing) {
  auto salt = pairing.read_connection_salt();
  if (!salt) return fail(salt.error());
  proto::JoinFrame join;
  join.room_id = pairing.room_id();
  join.role = proto::Role::Cli;
  join.device_pubkey = pairing.key_pair().public_key;
  join.pairing_token_proof =
      pairing_token_proof(pairing.token(), pairing.room_id(), kRoleCli, pairing.key_pair().public_key, *salt);
  join.relay_admission = relay_admission_proof(pairing.token(), pairing.room_id());
  join.connection_salt = *salt;
  join.supports_join_accepted = false;
  join.app_join_intent = proto::AppJoinIntent::Takeover;
  return proto::OuterFrame(std::move(join));
}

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

asio::awaitable<Result<RelayReader>> reconnect_transport(RelayConnectTarget target, WriterUpdateSink writers,
                                                         RelayClientOptions options, RelaySleeper sleeper) {
  if (!sleeper) sleeper = timer_sleeper();
  uint32_t attempt = 0;
  for (;;) {
    auto connected = co_await connect_relay(target, options);
    if (connected) {
      if (!writers(std::move(connected->writer))) {
        connected->reader = RelayReader();
        co_return fail("relay writer update channel closed");
      }
      qv::write_log_line("INFO", "reconnected to relay");
      co_return std::move(connected->reader);
    }
    if (attempt < std::numeric_limits<uint32_t>::max()) ++attempt;
    qv::write_log_line("WARN",
                        fmt::format("relay reconnect attempt {} failed: {}", attempt, error_chain_text(connected.error())));
    co_await sleeper(reconnect_backoff(attempt));
  }
}

}  // namespace qv::link
