#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "link/test_util.hpp"
#include "support/mirror_test_util.hpp"
#include "support/link_fakes.hpp"
#include "session/session_runner.hpp"

namespace qv::session {
namespace {

using proto::PlainMsg;
using namespace std::chrono_literals;

link::SessionKeys keys() {
  link::SessionKeys k;
  k.keys[0].fill(0x31);
  k.keys[1].fill(0x42);
  return k;
}
const std::string kRoom = "room-runner-0001";

using test::AppBoundWriter;
using test::AppSource;

// Feeds the app's model and records every screen row it has shown.
void collect_rows(mirror::test::AppModel& model, const PlainMsg& m, std::vector<std::string>& rows) {
  if (!std::holds_alternative<proto::TerminalSnapshotV2>(m) && !std::holds_alternative<proto::TerminalPatchV2>(m))
    return;
  model.apply(m);
  for (const auto& r : model.screen) rows.push_back(mirror::test::row_text(r));
}

// Runs the session on `ctx`; what it returns lands in `result`.
void spawn_session(asio::io_context& ctx, const qv::LaunchTarget& target, PairedLink pl, const RunnerOptions& opt,
                   std::optional<Result<void>>& result) {
  asio::co_spawn(ctx, run_paired_session(target, std::move(pl), opt), [&result](std::exception_ptr e, Result<void> r) {
    ASSERT_FALSE(e);
    result = std::move(r);
  });
}

// Opens what has arrived at the app, handing each message to `on_message`, until `pred` holds;
// false after 20 s.
template <class Pred, class OnMessage>
asio::awaitable<bool> open_until(Channel<std::vector<std::uint8_t>>& to_app, Notifier& wake,
                                 link::SecureSession& app, Pred pred, OnMessage on_message) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    while (auto f = to_app.try_receive()) {
      auto outer = proto::decode_outer_frame(*f);
      EXPECT_TRUE(outer.ok());
      auto m = link::open_secure_frame(app, proto::Direction::CliToApp, *outer);
      EXPECT_TRUE(m.ok() && *m);
      if (!m.ok() || !*m) continue;
      on_message(std::move(**m));
    }
    if (pred()) break;
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await wake.wait(std::chrono::steady_clock::now() + 100ms);
  }
  co_return true;
}

TEST(PairedRunner, ShellSessionEndToEndOverScriptedLink) {
  asio::io_context ctx;
  auto to_app = std::make_shared<Channel<std::vector<std::uint8_t>>>();
  auto to_cli = std::make_shared<Channel<InboundFrame>>();
  link::SecureSession app = link::new_secure_session(kRoom, keys());

  qv::LaunchTarget target;
  target.program = "/bin/sh";
  target.kind = "shell";
  target.project = std::filesystem::temp_directory_path();
  PairedLink pl;
  pl.room_id = kRoom;
  pl.keys = keys();
  pl.pairing = std::make_shared<link::PairingContext>(std::nullopt, link::new_pairing_session("wss://r", "shell"));
  pl.writer = std::make_unique<AppBoundWriter>(to_app);
  pl.reader = std::make_unique<AppSource>(to_cli);
  RunnerOptions opt;
  opt.console_in = -1;  // no local keyboard
  opt.raw_mode = false;
  std::string console;
  opt.console = [&](std::string_view b) { console.append(b); };
  std::string local;
  opt.write_local = [&](std::string_view b) {
    local.append(b);
    return 0;
  };

  std::optional<Result<void>> result;
  spawn_session(ctx, target, std::move(pl), opt, result);

  std::vector<PlainMsg> received;
  std::vector<std::string> rows;
  mirror::test::AppModel model;
  bool saw_exit = false;
  proto::TerminalSnapshotV2 resized;
  auto send = [&](PlainMsg m) {
    auto f = link::encode_secure_frame(app, proto::Direction::AppToCli, std::move(m));
    ASSERT_TRUE(f.ok());
    to_cli->try_send(InboundFrame{InboundFrame::Kind::Binary, *f, {}});
  };
  auto strand = asio::make_strand(ctx);
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto wake = std::make_shared<Notifier>(co_await asio::this_coro::executor);
        to_app->set_receiver(wake);
        asio::steady_timer limit(co_await asio::this_coro::executor);
        auto until = [&](auto pred) {
          return open_until(*to_app, *wake, app, pred, [&](PlainMsg m) {
            collect_rows(model, m, rows);
            if (std::holds_alternative<proto::ProcessExit>(m)) saw_exit = true;
            if (auto* s = std::get_if<proto::TerminalSnapshotV2>(&m); s && s->cols == 100) resized = *s;
            received.push_back(std::move(m));
          });
        };
        auto has = [&](auto pred) { return std::any_of(received.begin(), received.end(), pred); };
        send(proto::ResumeV2{});
        EXPECT_TRUE(co_await until([&] {
          return has([](const PlainMsg& m) { return std::holds_alternative<proto::TerminalSnapshotV2>(m); });
        }));
        EXPECT_TRUE(std::holds_alternative<proto::CliMetadata>(received.front()));
        send(proto::InputEventV2{"app", 1, {'e', 'c', 'h', 'o', ' ', 'h', 'e', 'l', 'l', 'o', '\r'}});
        EXPECT_TRUE(co_await until([&] { return std::find(rows.begin(), rows.end(), "hello") != rows.end(); }));
        send(proto::ResizeEventV2{1, 100, 30, "app", 1});
        EXPECT_TRUE(co_await until([&] { return resized.cols == 100; }));
        EXPECT_EQ(resized.rows, 30);
        EXPECT_TRUE(has([](const PlainMsg& m) {
          auto* a = std::get_if<proto::ResizeAckV2>(&m);
          return a && a->resize_seq == 1;
        }));
        send(proto::InputEventV2{"app", 2, {'e', 'x', 'i', 't', ' ', '3', '\r'}});
        EXPECT_TRUE(co_await until([&] { return saw_exit; }));
        to_cli->close_senders();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
  std::vector<std::uint64_t> acks;
  for (auto& m : received)
    if (auto* a = std::get_if<proto::InputAckV2>(&m)) acks.push_back(a->highest_contiguous_input_seq);
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{1, 2}));
  auto exit = std::find_if(received.begin(), received.end(),
                           [](const PlainMsg& m) { return std::holds_alternative<proto::ProcessExit>(m); });
  ASSERT_NE(exit, received.end());
  EXPECT_EQ(std::get<proto::ProcessExit>(*exit).code, 3);
  // The local terminal showed the child too.
  EXPECT_NE(local.find("hello"), std::string::npos);
  // The window title ends as the product's, and focus reporting is switched off last.
  EXPECT_NE(console.find("\x1b]2;quorvane\x07"), std::string::npos);
  EXPECT_TRUE(console.ends_with("\x1b[?1004l"));
}


// The app's relay connection drops mid-session: the program reconnects, the app joins again
// with the same keys, replays an input it is unsure about and goes on; nothing is lost or doubled.
TEST(PairedRunner, RelayDropReconnectsAndInputStaysExactlyOnce) {
  using link::testing::Fixture;
  using link::testing::unhex_array;
  asio::io_context ctx;
  auto to_app = std::make_shared<Channel<std::vector<std::uint8_t>>>();
  auto first_link = std::make_shared<Channel<InboundFrame>>();
  auto second_link = std::make_shared<Channel<InboundFrame>>();
  std::shared_ptr<Channel<InboundFrame>> current = first_link;
  int reconnects = 0;

  link::KeyPair kp{Fixture::cli_private(), unhex_array<32>(Fixture::cli_public_hex)};
  auto token = Fixture::token();
  auto pairing = std::make_shared<link::PairingContext>(
      std::nullopt, std::string(Fixture::room), std::vector<std::uint8_t>(token.begin(), token.end()), kp,
      Fixture::cli_salt());
  link::SessionKeys fixture_keys;
  fixture_keys.keys[0] = unhex_array<32>(Fixture::cli_to_app_hex);
  fixture_keys.keys[1] = unhex_array<32>(Fixture::app_to_cli_hex);
  link::SecureSession app = link::new_secure_session(std::string(Fixture::room), fixture_keys);

  qv::LaunchTarget target{"/bin/sh", {}, "shell", std::filesystem::temp_directory_path(), std::nullopt};
  PairedLink pl;
  pl.room_id = std::string(Fixture::room);
  pl.keys = fixture_keys;
  pl.pairing = pairing;
  pl.writer = std::make_unique<AppBoundWriter>(to_app);
  pl.reader = std::make_unique<AppSource>(first_link);
  pl.reconnect = [&](std::function<bool(WriterPtr)> writers) -> asio::awaitable<Result<SourcePtr>> {
    ++reconnects;
    writers(std::make_unique<AppBoundWriter>(to_app));
    current = second_link;
    co_return SourcePtr(std::make_unique<AppSource>(second_link));
  };
  RunnerOptions opt;
  opt.console_in = -1;
  opt.raw_mode = false;
  opt.console = [](std::string_view) {};
  opt.write_local = [](std::string_view) { return 0; };

  std::optional<Result<void>> result;
  spawn_session(ctx, target, std::move(pl), opt, result);
  std::vector<PlainMsg> received;
  std::vector<std::string> rows;
  mirror::test::AppModel model;
  bool saw_exit = false;
  auto send = [&](PlainMsg m) {
    auto f = link::encode_secure_frame(app, proto::Direction::AppToCli, std::move(m));
    ASSERT_TRUE(f.ok());
    current->try_send(InboundFrame{InboundFrame::Kind::Binary, *f, {}});
  };
  auto send_outer = [&](proto::OuterFrame f) {
    std::vector<std::uint8_t> out;
    proto::Writer w(out);
    proto::write_outer_frame(w, f);
    current->try_send(InboundFrame{InboundFrame::Kind::Binary, out, {}});
  };
  auto input = [](std::uint64_t seq, std::string text) {
    return proto::InputEventV2{"app", seq, std::vector<std::uint8_t>(text.begin(), text.end())};
  };
  asio::co_spawn(
      asio::make_strand(ctx),
      [&]() -> asio::awaitable<void> {
        auto wake = std::make_shared<Notifier>(co_await asio::this_coro::executor);
        to_app->set_receiver(wake);
        auto until = [&](auto pred) {
          return open_until(*to_app, *wake, app, pred, [&](PlainMsg m) {
            collect_rows(model, m, rows);
            if (std::holds_alternative<proto::ProcessExit>(m)) saw_exit = true;
            received.push_back(std::move(m));
          });
        };
        auto row = [&](const char* text) { return std::find(rows.begin(), rows.end(), text) != rows.end(); };
        send(proto::ResumeV2{});
        send(input(1, "echo one\r"));
        EXPECT_TRUE(co_await until([&] { return row("one"); }));
        current->try_send(InboundFrame{InboundFrame::Kind::Closed, {}, {}});
        EXPECT_TRUE(co_await until([&] { return reconnects == 1; }));
        proto::PeerJoinedFrame join{proto::Role::App, unhex_array<32>(Fixture::app_public_hex),
                                    unhex_array<32>(Fixture::app_proof_hex), Fixture::app_salt()};
        send_outer(join);
        // The app resumes from what it has applied; output sent while it was away is replayed.
        proto::ResumeV2 resume;
        resume.terminal_run_id = model.run_id;
        resume.last_snapshot_id = model.snapshot_id;
        resume.last_applied_state_seq = model.state_seq;
        resume.input_stream_id = "app";
        resume.last_input_ack = 1;
        send(resume);
        send(input(1, "echo one\r"));  // replayed: acknowledged, not typed again
        send(input(2, "echo two\r"));
        EXPECT_TRUE(co_await until([&] { return row("two"); }));
        send(input(3, "exit\r"));
        EXPECT_TRUE(co_await until([&] { return saw_exit; }));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
  EXPECT_EQ(reconnects, 1);
  std::vector<std::uint64_t> acks;
  for (auto& m : received)
    if (auto* a = std::get_if<proto::InputAckV2>(&m)) acks.push_back(a->highest_contiguous_input_seq);
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{1, 1, 2, 3}));
  // The app's final screen shows each command's output once.
  std::vector<std::string> screen;
  for (const auto& r : model.screen) screen.push_back(mirror::test::row_text(r));
  EXPECT_EQ(std::count(screen.begin(), screen.end(), "one"), 1);
  EXPECT_EQ(std::count(screen.begin(), screen.end(), "two"), 1);
}

}  // namespace
}  // namespace qv::session
