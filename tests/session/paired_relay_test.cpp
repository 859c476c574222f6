#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <thread>

#include "link/relay_url.hpp"
#include "session/relay_session.hpp"
#include "support/deadline.hpp"
#include "support/loopback_relay.hpp"
#include "support/mirror_test_util.hpp"
#include "support/scripted_app.hpp"

namespace qv::session {
namespace {

using proto::PlainMsg;
using namespace std::chrono_literals;

// Pair through the loopback relay with the scripted app, then run a shell session: resume and
// snapshot, typed input seen in the app's model, and the child's exit ending the program.
TEST(PairedRelay, ShellOverLoopbackRelayWithScriptedApp) {
  link::testing::LoopbackRelay relay;
  link::PairingSession pairing_session = link::new_pairing_session(relay.url(), "shell");
  auto pairing = std::make_shared<link::PairingContext>(std::nullopt, pairing_session);
  auto target = std::make_shared<link::RelayConnectTarget>(
      link::RelayConnectTarget{link::relay_ws_url(relay.url(), pairing_session.room, "cli"), pairing});

  asio::io_context ctx;
  std::optional<Result<void>> result;
  std::string failure;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto t = co_await link::connect_relay(*target);
        if (!t) {
          failure = t.error().message();
          co_return;
        }
        // Wait for the app as the pairing flow does: its peer_joined gives the keys.
        std::optional<link::SessionKeys> keys;
        while (!keys) {
          auto m = co_await t->reader.next();
          if (m.kind != link::RelayMessage::Kind::Binary) {
            failure = "relay ended before the app joined";
            co_return;
          }
          auto f = proto::decode_outer_frame(m.bytes);
          if (!f) continue;
          auto admitted = link::admit_app_peer(*pairing, *f);
          if (admitted && *admitted) keys = **admitted;
        }
        qv::LaunchTarget lt{"/bin/sh", {}, "shell", std::filesystem::temp_directory_path(), relay.url()};
        RunnerOptions opt;
        opt.relay_silence = std::chrono::hours(1);  // a slow machine must not trip it mid-test
        opt.console_in = -1;
        opt.raw_mode = false;
        opt.console = [](std::string_view) {};
        opt.write_local = [](std::string_view) { return 0; };
        // Named first: a temporary argument inside a co_await expression is not safe with this compiler.
        RelaySessionStart start{lt, pairing_session.room, *keys, pairing, std::move(t->writer), std::move(t->reader),
                                target};
        result = co_await run_relay_session(std::move(start), opt);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Killing the shell ends the session the way it ends in use; the loop is stopped only when even
  // that does not end it. Armed until the loop thread has been joined.
  testing::Watchdog deadline(
      120s, "the paired relay session to end", [] { testing::kill_child_processes(); }, [&ctx] { ctx.stop(); });
  std::thread loop([&] { ctx.run(); });
  struct JoinLoop {
    std::thread& t;
    ~JoinLoop() {
      if (t.joinable()) t.join();
    }
  } join_loop{loop};

  link::testing::ScriptedApp app;
  link::testing::PairingUriFields uri{relay.url(), pairing_session.room, "shell", pairing_session.cli_public_key,
                                      pairing_session.token};
  app.join(uri);
  link::SessionKeys keys = app.await_cli();
  link::SecureSession secure = link::new_secure_session(pairing_session.room, keys);
  auto send = [&](PlainMsg m) {
    auto f = link::encode_secure_frame(secure, proto::Direction::AppToCli, std::move(m));
    ASSERT_TRUE(f.ok());
    app.send(*f);
  };
  mirror::test::AppModel model;
  std::vector<PlainMsg> received;
  // Reads until `done` holds for the app's model and messages. A wait that fails kills the
  // shell, so the session ends.
  auto read_until = [&](auto done, const char* what) {
    for (int frames = 0; frames < 500 && !done(); ++frames) {
      auto bytes = app.read_for(30s);
      if (!bytes) break;
      auto outer = proto::decode_outer_frame(*bytes);
      if (!outer || !std::holds_alternative<proto::DataFrame>(*outer)) continue;
      auto m = link::open_secure_frame(secure, proto::Direction::CliToApp, *outer);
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
    testing::kill_child_processes();
    return false;
  };
  auto screen_has = [&](const std::string& text) {
    for (const auto& r : model.screen)
      if (mirror::test::row_text(r) == text) return true;
    return false;
  };
  send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  send(proto::ResumeV2{});
  // Typing waits for the prompt, so the echo of the typed line cannot come before it.
  auto prompt_after = [&](const std::string& text) {
    bool below = text.empty();
    for (const auto& r : model.screen) {
      auto t = mirror::test::row_text(r);
      if (below && !t.empty()) return true;
      if (t == text) below = true;
    }
    return false;
  };
  if (!read_until([&] { return model.snapshots > 0 && prompt_after(""); }, "the shell's prompt")) return;
  send(proto::InputEventV2{"app", 1, {'e', 'c', 'h', 'o', ' ', 'h', 'e', 'l', 'l', 'o', '\r'}});
  if (!read_until([&] { return prompt_after("hello"); }, "hello and the next prompt")) return;
  EXPECT_TRUE(screen_has("hello"));
  send(proto::InputEventV2{"app", 2, {'e', 'x', 'i', 't', '\r'}});
  if (!read_until(
          [&] {
            return std::any_of(received.begin(), received.end(),
                               [](const PlainMsg& m) { return std::holds_alternative<proto::ProcessExit>(m); });
          },
          "process_exit"))
    return;
  loop.join();
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(std::holds_alternative<proto::CliMetadata>(received.front()));
  EXPECT_TRUE(std::any_of(received.begin(), received.end(),
                          [](const PlainMsg& m) { return std::holds_alternative<proto::HelloAckV2>(m); }));
  EXPECT_EQ(std::get<proto::ProcessExit>(received.back()).code, 0);
}

}  // namespace
}  // namespace qv::session
