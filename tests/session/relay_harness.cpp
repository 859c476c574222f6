#include "session/relay_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "link/relay_transport.hpp"
#include "link/relay_url.hpp"
#include "session/relay_session.hpp"

namespace qv::session::test {

using namespace std::chrono_literals;

RelaySessionHarness::RelaySessionHarness(qv::LaunchTarget target, RunnerOptions options) : relay_url_(relay_.url()) {
  link::PairingSession pairing_session = link::new_pairing_session(relay_url_, target.kind);
  auto pairing = std::make_shared<link::PairingContext>(std::nullopt, pairing_session);
  auto connect = std::make_shared<link::RelayConnectTarget>(
      link::RelayConnectTarget{link::relay_ws_url(relay_url_, pairing_session.room, "cli"), pairing});
  target.relay = relay_url_;
  options.relay_silence = std::chrono::hours(1);  // a slow machine must not trip it mid-test
  options.console_in = -1;
  options.raw_mode = false;
  options.console = [](std::string_view) {};
  options.write_local = [](std::string_view) { return 0; };
  asio::co_spawn(
      ctx_,
      [this, pairing, connect, pairing_session, target, options]() -> asio::awaitable<void> {
        auto t = co_await link::connect_relay(*connect);
        if (!t) {
          failure_ = t.error().message();
          co_return;
        }
        // Wait for the app as the pairing flow does: its peer_joined gives the keys.
        std::optional<link::SessionKeys> keys;
        while (!keys) {
          auto m = co_await t->reader.next();
          if (m.kind != link::LinkMessage::Kind::Binary) {
            failure_ = "relay ended before the app joined";
            co_return;
          }
          auto f = proto::decode_outer_frame(m.bytes);
          if (!f) continue;
          auto admitted = link::admit_app_peer(*pairing, *f);
          if (admitted && *admitted) keys = **admitted;
        }
        // Named first: a temporary argument inside a co_await expression is not safe with this compiler.
        link::PairedLink paired;
        paired.target = target;
        paired.room_id = pairing_session.room;
        paired.keys = *keys;
        paired.pairing = pairing;
        paired.link = link::relay_link(std::move(*t), connect);
        result_ = co_await run_relay_session(std::move(paired), options);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Killing the child ends the session the way it ends in use; the loop is stopped only when even
  // that does not end it.
  watchdog_.emplace(
      120s, "the paired relay session to end", [] { qv::testing::kill_child_processes(); }, [this] { ctx_.stop(); });
  loop_ = std::thread([this] { ctx_.run(); });

  link::testing::PairingUriFields uri{relay_url_, pairing_session.room, target.kind, pairing_session.cli_public_key,
                                      pairing_session.token};
  app_.join(uri);
  secure_.emplace(link::new_secure_session(pairing_session.room, app_.await_cli()));
}

RelaySessionHarness::~RelaySessionHarness() {
  if (loop_.joinable()) {
    qv::testing::kill_child_processes();
    loop_.join();
  }
}

void RelaySessionHarness::send(proto::PlainMsg message) {
  auto f = link::encode_secure_frame(*secure_, proto::Direction::AppToCli, std::move(message));
  ASSERT_TRUE(f.ok()) << f.error().message();
  app_.send(*f);
}

bool RelaySessionHarness::read_until(const std::function<bool()>& done, const char* what) {
  for (int frames = 0; frames < 500 && !done(); ++frames) {
    auto bytes = app_.read_for(30s);
    if (!bytes) break;
    auto outer = proto::decode_outer_frame(*bytes);
    if (!outer || !std::holds_alternative<proto::DataFrame>(*outer)) continue;
    auto m = link::open_secure_frame(*secure_, proto::Direction::CliToApp, *outer);
    if (!m.ok() || !*m) {
      ADD_FAILURE() << "a frame the app cannot open";
      continue;
    }
    if (std::holds_alternative<proto::TerminalSnapshotV2>(**m) || std::holds_alternative<proto::TerminalPatchV2>(**m))
      model.apply(**m);
    received.push_back(std::move(**m));
  }
  if (done()) return true;
  ADD_FAILURE() << "waited in vain for " << what;
  qv::testing::kill_child_processes();
  return false;
}

std::optional<Result<platform::ExitStatus>> RelaySessionHarness::finish() {
  if (loop_.joinable()) loop_.join();
  watchdog_.reset();
  EXPECT_EQ(failure_, "");
  return std::move(result_);
}

}  // namespace qv::session::test
