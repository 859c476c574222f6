#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <thread>
#include <variant>

#include "link/relay_health.hpp"
#include "link/relay_transport.hpp"
#include "link/relay_url.hpp"
#include "support/loopback_relay.hpp"
#include "support/relay_test_util.hpp"
#include "link/test_util.hpp"

namespace qv::link {
namespace relay_transport_test {

namespace asio = boost::asio;
using namespace qv::link::testing;
using Opt = LoopbackRelayOptions;
using namespace asio::experimental::awaitable_operators;

// A fixed 32-byte value as MessagePack writes it: an array of 32 unsigned integers.
std::string key_array_hex(std::string_view key_hex) {
  std::string out = "dc0020";
  for (size_t i = 0; i < key_hex.size(); i += 2) {
    if (std::stoi(std::string(key_hex.substr(i, 2)), nullptr, 16) >= 0x80) out += "cc";
    out += key_hex.substr(i, 2);
  }
  return out;
}

TEST(JoinFrame, BytesOfTheFixturePairing) {
  auto pairing = fixture_pairing();
  auto frame = build_join_frame(*pairing);
  ASSERT_TRUE(frame);
  auto bytes = proto::encode_outer_frame(*frame);
  ASSERT_TRUE(bytes);
  const std::string expected =
      std::string("81a46a6f696e88") + "a7726f6f6d5f6964" +
      "b0726f6f6d2d41424344454647485f3132" +  // room_id: "room-ABCDEFGH_12"
      "a4726f6c65" + "a3636c69" +             // role: "cli"
      "ad6465766963655f7075626b6579" + key_array_hex(Fixture::cli_public_hex) +
      "b370616972696e675f746f6b656e5f70726f6f66" + key_array_hex(Fixture::cli_proof_hex) +
      "af72656c61795f61646d697373696f6e" + key_array_hex(Fixture::admission_hex) + "af636f6e6e656374696f6e5f73616c74" +
      key_array_hex(hex(Fixture::cli_salt())) + "b6737570706f7274735f6a6f696e5f6163636570746564" +
      "c2" +                                                      // supports_join_accepted: false
      "af6170705f6a6f696e5f696e74656e74" + "a874616b656f766572";  // app_join_intent: "takeover"
  EXPECT_EQ(hex(*bytes), expected);
}

TEST(Reconnect, BackoffSchedule) {
  const std::pair<uint32_t, int> schedule[] = {{1, 1},  {2, 2},  {3, 4},  {4, 8},
                                               {5, 16}, {6, 30}, {7, 30}, {4000000000u, 30}};
  for (const auto& [attempt, secs] : schedule) EXPECT_EQ(reconnect_backoff(attempt).count(), secs) << attempt;
}

// The error of one connection attempt, or nothing when it connected.
std::optional<Error> connect_failure(const RelayConnectTarget& target, RelayClientOptions options = {}) {
  return run_async<std::optional<Error>>([&]() -> asio::awaitable<std::optional<Error>> {
    auto r = co_await connect_relay(target, options);
    if (r) co_return std::nullopt;
    co_return r.error();
  });
}

RelayConnectTarget target_for(const LoopbackRelay& relay, std::shared_ptr<PairingContext> pairing) {
  return RelayConnectTarget{relay_ws_url(relay.url(), pairing->room_id(), "cli"), pairing};
}

TEST(Transport, JoinIsTheFirstMessageAndFramesFlowBothWays) {
  LoopbackRelay relay;
  auto pairing = fixture_pairing();
  const auto target = target_for(relay, pairing);
  auto joined = build_join_frame(*pairing);
  ASSERT_TRUE(joined);
  auto expected_join = proto::encode_outer_frame(*joined);
  ASSERT_TRUE(expected_join);

  // Built outside the coroutine: g++ 12 cannot take braced lists inside one.
  const std::vector<uint8_t> small{0x01, 0x02};
  const FrameBytes one{0x01};
  auto received = run_async<std::vector<LinkMessage>>([&]() -> asio::awaitable<std::vector<LinkMessage>> {
    auto t = co_await connect_relay(target);
    if (!t) {
      ADD_FAILURE() << error_chain_text(t.error());
      co_return std::vector<LinkMessage>{};
    }
    // The relay knows the cli once it has read the join; only then can it send to it.
    relay.wait_cli_joins(1);
    relay.send_to_cli(small);
    relay.send_to_cli(std::vector<uint8_t>(kRelayMaxMessageBytes, 0x7f));
    std::vector<LinkMessage> got;
    got.emplace_back();
    got.back() = co_await t->reader.next();
    got.emplace_back();
    got.back() = co_await t->reader.next();
    relay.drop_cli();
    got.emplace_back();
    got.back() = co_await t->reader.next();
    got.emplace_back();
    got.back() = co_await t->reader.next();  // stays ended
    auto late = co_await send_with_timeout(t->writer, one);
    EXPECT_FALSE(late);
    co_return got;
  });
  ASSERT_TRUE(relay.wait_cli_joins(1));
  EXPECT_EQ(relay.cli_joins().at(0), *expected_join);
  EXPECT_EQ(relay.cli_targets().at(0), "/ws?room_id=room-ABCDEFGH_12&role=cli");
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].kind, LinkMessage::Kind::Binary);
  EXPECT_EQ(received[0].bytes, (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(received[1].bytes.size(), kRelayMaxMessageBytes);
  EXPECT_NE(received[2].kind, LinkMessage::Kind::Binary);
  EXPECT_EQ(received[3].kind, LinkMessage::Kind::Closed);
}

TEST(Transport, AMessageAboveOneMebibyteEndsTheReader) {
  LoopbackRelay relay;
  const auto target = target_for(relay, fixture_pairing());
  auto msg = run_async<LinkMessage>([&]() -> asio::awaitable<LinkMessage> {
    auto t = co_await connect_relay(target);
    if (!t) co_return LinkMessage{};
    relay.wait_cli_joins(1);
    relay.send_to_cli(std::vector<uint8_t>(kRelayMaxMessageBytes + 1, 0x11));
    co_return co_await t->reader.next();
  });
  EXPECT_EQ(msg.kind, LinkMessage::Kind::Failed);
  EXPECT_FALSE(msg.error.empty());
}

TEST(Transport, ASendThatCannotFinishTimesOutAndEndsTheLink) {
  LoopbackRelayOptions stalled;
  stalled.stall_cli = true;
  LoopbackRelay relay(stalled);
  const auto target = target_for(relay, fixture_pairing());
  RelayClientOptions options;
  options.send_timeout = std::chrono::milliseconds(200);
  // Far more than the socket buffers of both ends hold.
  const FrameBytes big(32u << 20, 0x5a);
  auto outcome = run_async<std::pair<std::string, LinkMessage::Kind>>(
      [&]() -> asio::awaitable<std::pair<std::string, LinkMessage::Kind>> {
        auto t = co_await connect_relay(target, options);
        if (!t) co_return std::pair{error_chain_text(t.error()), LinkMessage::Kind::Binary};
        auto sent = co_await send_with_timeout(t->writer, big);
        std::string text = sent ? "sent" : error_chain_text(sent.error());
        LinkMessage after = co_await t->reader.next();
        co_return std::pair{text, after.kind};
      });
  EXPECT_EQ(outcome.first, "WebSocket send timed out");
  EXPECT_NE(outcome.second, LinkMessage::Kind::Binary);
}

// The connection reads ahead of its reader up to a limit and then waits for room. Dropped while
// it waits (the session has ended, the app is still sending), it must still end: an event loop
// that runs until it has no work left (the program's) would otherwise never return.
TEST(Transport, ADroppedConnectionEndsThoughItsReaderFellBehind) {
  LoopbackRelay relay;
  const auto target = target_for(relay, fixture_pairing());
  asio::io_context ioc;
  bool dropped = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto t = co_await connect_relay(target);
        if (!t) {
          ADD_FAILURE() << error_chain_text(t.error());
          co_return;
        }
        relay.wait_cli_joins(1);
        // Far more than the connection reads ahead; nothing takes them.
        for (uint8_t i = 0; i < 64; ++i) relay.send_to_cli(std::vector<uint8_t>{0x01, i});
        // The first one read shows they are arriving; the read-ahead then fills within moments.
        (void)co_await t->reader.next();
        asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await settle.async_wait(asio::use_awaitable);
        dropped = true;
      },
      asio::detached);
  EXPECT_TRUE(
      qv::testing::run_loop(ioc, std::chrono::seconds(20), "the loop to run dry once the connection was dropped"));
  EXPECT_TRUE(dropped);
}

// A loop on a thread of its own until it runs dry once the test is done with it.
struct LoopThread {
  asio::io_context loop;
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  std::thread thread{[this] { loop.run(); }};
  ~LoopThread() {
    work.reset();
    qv::testing::Watchdog deadline(std::chrono::seconds(20), "the connection's loop to end", [this] { loop.stop(); });
    thread.join();
  }
};

// The input task reads with a wake beside the read and gives the read up when the wake comes
// first. Such a wait leaves the connection open, and what the connection handed over in the same
// turn as the wake (a frame, or the relay's close, after which it reads no more) is the next
// read's, not lost with the wait. The connection runs on a loop thread of its own, the reader on
// a loop the test steps, so the wake can be made to run before the handed-over message. Whether
// the connection handed the frame over before the reader's loop ran is not up to the test: each
// try waits longer for it, until one shows the frame kept by the reader itself (it is the next
// read's though the connection has been closed meanwhile, which drops what it still had queued).
TEST(Transport, AReadGivenUpOnLeavesTheConnectionOpenAndLosesNothing) {
  enum class Before { Nothing, Frame, Close };
  enum class Outcome { Passed, FrameNotYetHanded };
  const std::vector<uint8_t> early{0x05}, late{0x07};
  auto attempt = [&](Before before, std::chrono::milliseconds settle) {
    LoopbackRelay relay;
    const auto target = target_for(relay, fixture_pairing());
    LoopThread conn;
    auto connecting = asio::co_spawn(
        conn.loop,
        [&]() -> asio::awaitable<std::optional<RelayTransport>> {
          std::optional<RelayTransport> out;
          auto r = co_await connect_relay(target);
          if (r) out.emplace(std::move(*r));
          if (!r) ADD_FAILURE() << error_chain_text(r.error());
          co_return out;
        },
        asio::use_future);
    EXPECT_EQ(connecting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "connect_relay";
    std::optional<RelayTransport> t = connecting.get();
    if (!t || !relay.wait_cli_joins(1)) {
      ADD_FAILURE() << "no connection";
      return Outcome::Passed;
    }

    asio::io_context reader_loop;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake(reader_loop, 1);
    asio::experimental::concurrent_channel<void(boost::system::error_code)> go_on(reader_loop, 1);
    std::optional<std::variant<LinkMessage, std::monostate>> given_up;
    std::optional<LinkMessage> next;
    asio::co_spawn(
        reader_loop,
        [&]() -> asio::awaitable<void> {
          given_up.emplace(co_await (t->reader.next() || wake.async_receive(asio::use_awaitable)));
          co_await go_on.async_receive(asio::use_awaitable);
          asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
          auto r = co_await (t->reader.next() || limit.async_wait(asio::use_awaitable));
          if (r.index() == 0) next = std::move(std::get<0>(r));
        },
        asio::detached);
    reader_loop.poll();  // the read and the wake both wait
    EXPECT_FALSE(given_up);
    EXPECT_TRUE(wake.try_send(boost::system::error_code{}));
    if (before == Before::Frame) relay.send_to_cli(early);
    if (before == Before::Close) relay.close_cli();
    // Time for the connection to hand what came to the waiting read; it runs after the wake.
    std::this_thread::sleep_for(settle);
    reader_loop.poll();
    EXPECT_TRUE(given_up) << "the wake did not end the wait";
    if (given_up) {
      EXPECT_EQ(given_up->index(), 1u) << "the read, not the wake, ended the wait";
    }
    if (before != Before::Close) {
      EXPECT_FALSE(relay.wait_cli_leaves(1, std::chrono::milliseconds(0))) << "the connection was closed";
      EXPECT_EQ(relay.cli_joins().size(), 1u);
    }
    if (before == Before::Nothing) relay.send_to_cli(late);
    if (before == Before::Frame) {
      // What the connection still has queued goes with it; what the reader kept does not.
      t->writer.close();
      EXPECT_TRUE(relay.wait_cli_leaves(1)) << "the connection did not close";
    }
    EXPECT_TRUE(go_on.try_send(boost::system::error_code{}));
    EXPECT_TRUE(qv::testing::run_loop(reader_loop, std::chrono::seconds(20), "the read after the wait given up"));
    if (!next) {
      ADD_FAILURE() << "no message within 5 s of the wait given up";
    } else if (before == Before::Close) {
      EXPECT_EQ(next->kind, LinkMessage::Kind::Closed)
          << "the close was reported as kind " << static_cast<int>(next->kind);
    } else if (before == Before::Frame && next->kind == LinkMessage::Kind::Closed) {
      return Outcome::FrameNotYetHanded;
    } else {
      EXPECT_EQ(next->kind, LinkMessage::Kind::Binary);
      EXPECT_EQ(next->bytes, before == Before::Frame ? early : late);
    }
    return Outcome::Passed;
  };

  {
    SCOPED_TRACE("a wait given up with nothing come");
    attempt(Before::Nothing, std::chrono::milliseconds(0));
  }
  // The case guarded: the frame handed to a read whose wait was given up in the same turn.
  std::chrono::milliseconds settle{10};
  {
    SCOPED_TRACE("a frame come with the wake");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (attempt(Before::Frame, settle) == Outcome::FrameNotYetHanded && !HasFailure()) {
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "no frame came with the wake within 30 s of tries, the last waiting " << settle.count()
                      << " ms: the reader loses a frame that comes with a given-up wait, or the connection is slow";
        break;
      }
      settle = std::min(settle * 2, std::chrono::milliseconds(1000));
    }
  }
  {
    SCOPED_TRACE("the relay's close come with the wake");
    // As long as the frame took to be handed over.
    attempt(Before::Close, settle);
  }
}

TEST(Transport, ConnectFailuresNameTheUrl) {
  uint16_t closed_port;
  {
    LoopbackRelay gone;
    closed_port = gone.port();
  }
  RelayConnectTarget target{"ws://127.0.0.1:" + std::to_string(closed_port) + "/ws?room_id=R&role=cli",
                            fixture_pairing()};
  auto r = connect_failure(target);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message(), "failed to connect relay " + target.ws_url);
  ASSERT_FALSE(r->causes().empty());

  RelayConnectTarget bad_scheme{"ftp://h/ws?room_id=R&role=cli", fixture_pairing()};
  auto b = connect_failure(bad_scheme);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->message(), "failed to connect relay " + bad_scheme.ws_url);
}

TEST(Transport, AStalledUpgradeTimesOut) {
  SilentListener silent;
  RelayConnectTarget target{"ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws", fixture_pairing()};
  RelayClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(200);
  auto r = connect_failure(target, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message(), "relay connection timed out");
  EXPECT_TRUE(silent.wait_accepted());
}

TEST(Reconnect, RetriesWithTheScheduleUntilTheRelayIsBack) {
  LoopbackRelay relay;
  relay.set_refusing(true);
  const auto target = target_for(relay, fixture_pairing());
  RecordingSleeper sleeper;
  int writers = 0;
  int attempts_before_back = 7;
  // The relay comes back while the seventh pause is being taken.
  RelaySleeper counting = [&, inner = sleeper.sleeper()](std::chrono::seconds s) -> asio::awaitable<void> {
    co_await inner(s);
    if (--attempts_before_back == 0) relay.set_refusing(false);
  };
  const size_t mark = log_mark();
  auto reconnected = run_async<Result<bool>>([&]() -> asio::awaitable<Result<bool>> {
    auto reader = co_await reconnect_transport(
        target,
        [&](RelayWriter w) {
          writers += w.valid() ? 1 : 0;
          return true;
        },
        {}, counting);
    if (!reader) co_return fail(reader.error());
    co_return reader->valid();
  });
  ASSERT_TRUE(reconnected) << reconnected.error().message();
  EXPECT_TRUE(*reconnected);
  EXPECT_EQ(*sleeper.pauses,
            (std::vector<std::chrono::seconds>{
                std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
                std::chrono::seconds(16), std::chrono::seconds(30), std::chrono::seconds(30)}));
  EXPECT_EQ(writers, 1);
  EXPECT_TRUE(relay.wait_cli_joins(1));
  const std::string log = log_since(mark);
  EXPECT_NE(log.find("WARN quorvane: relay reconnect attempt 1 failed: failed to connect relay ws://"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("relay reconnect attempt 7 failed"), std::string::npos);
  EXPECT_NE(log.find("INFO quorvane: reconnected to relay"), std::string::npos);

  auto closed = run_async<Result<bool>>([&]() -> asio::awaitable<Result<bool>> {
    auto reader = co_await reconnect_transport(
        target, [](RelayWriter) { return false; }, {}, sleeper.sleeper());
    if (!reader) co_return fail(reader.error());
    co_return true;
  });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "relay writer update channel closed");
}

struct HealthCase {
  const char* what;
  Opt::Health mode;
  unsigned status;
  std::string body;
  std::optional<std::string> code;  // nullopt + compatible=true means compatible
  bool verdict;
};

TEST(Health, VerdictsFromTheLoopbackRelay) {
  const HealthCase cases[] = {
      {"compatible", Opt::Health::Answer, 200, R"({"status":"ok","version":"0.3.0","protocol_version":1})",
       std::nullopt, true},
      {"relay too old", Opt::Health::Answer, 200, R"({"status":"ok","version":"0.0.1","protocol_version":0})",
       "upgrade_server", true},
      {"program too old", Opt::Health::Answer, 200, R"({"status":"ok","version":"0.4","min_cli_version":"0.2.0"})",
       "upgrade_cli", true},
      {"not found", Opt::Health::Answer, 404, R"({"status":"ok","version":"1"})", std::nullopt, false},
      {"not json", Opt::Health::Answer, 200, "<html></html>", std::nullopt, false},
      {"too large", Opt::Health::Answer, 200, std::string(kHealthBodyLimit + 1, ' '), std::nullopt, false},
      {"silent", Opt::Health::Silent, 200, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Opt options;
    options.health = c.mode;
    options.health_status = c.status;
    options.health_body = c.body;
    LoopbackRelay relay(options);
    auto verdict = run_async<std::optional<RelayCompatibility>>([&] {
      // Only the silent relay needs the deadline; the others answer well within the default.
      auto limit = c.mode == Opt::Health::Silent ? std::chrono::milliseconds(300) : kHealthTimeout;
      return check_relay_health(relay.url("/ws"), {}, limit);
    });
    ASSERT_EQ(verdict.has_value(), c.verdict) << c.what;
    if (verdict) {
      EXPECT_EQ(verdict->code, c.code) << c.what;
    }
    EXPECT_EQ(relay.health_requests(), 1u) << c.what;
  }
  uint16_t closed_port;
  {
    LoopbackRelay gone;
    closed_port = gone.port();
  }
  auto unreachable = run_async<std::optional<RelayCompatibility>>(
      [&] { return check_relay_health("ws://127.0.0.1:" + std::to_string(closed_port)); });
  EXPECT_FALSE(unreachable);
  auto bad_scheme = run_async<std::optional<RelayCompatibility>>([&] { return check_relay_health("ftp://h"); });
  EXPECT_FALSE(bad_scheme);
}

TEST(Tls, VerifiesTheRelayAgainstTheGivenCaAndHostName) {
  TempDir dir;
  Opt options;
  options.tls = make_test_certificates(dir.path(), "DNS:localhost");
  LoopbackRelay relay(options);
  RelayClientOptions trusted;
  trusted.ca_file = options.tls->ca_cert;

  auto verdict =
      run_async<std::optional<RelayCompatibility>>([&] { return check_relay_health(relay.url("/ws"), trusted); });
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->incompatible);

  // The relay's WebSocket close ends TLS as a relay does (close_notify): it reads as a close.
  const auto target = target_for(relay, fixture_pairing());
  auto ok = run_async<Result<LinkMessage>>([&]() -> asio::awaitable<Result<LinkMessage>> {
    auto t = co_await connect_relay(target, trusted);
    if (!t) co_return fail(t.error());
    relay.wait_cli_joins(1);
    relay.close_cli();
    co_return co_await t->reader.next();
  });
  ASSERT_TRUE(ok) << error_chain_text(ok.error());
  EXPECT_EQ(ok->kind, LinkMessage::Kind::Closed)
      << "the close was reported as kind " << static_cast<int>(ok->kind) << ": " << ok->error;
  EXPECT_TRUE(relay.wait_cli_joins(1));

  // The system roots do not know the test CA.
  auto untrusted = connect_failure(target);
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->message(), "failed to connect relay " + target.ws_url);
  EXPECT_NE(error_chain_text(*untrusted).find("TLS handshake failed"), std::string::npos);

  // The certificate names localhost only, so the same server reached by address is refused.
  RelayConnectTarget by_address{relay_ws_url("wss://127.0.0.1:" + std::to_string(relay.port()), "R", "cli"),
                                fixture_pairing()};
  auto mismatch = connect_failure(by_address, trusted);
  ASSERT_TRUE(mismatch);
  EXPECT_NE(error_chain_text(*mismatch).find("TLS handshake failed"), std::string::npos);
  EXPECT_EQ(relay.cli_joins().size(), 1u);
}

}  // namespace relay_transport_test
}  // namespace qv::link
