// The link's sender: what each kind of traffic keeps, and that a frame is sealed only as it
// leaves, so an app that comes back with new keys never gets one sealed under the old ones nor a
// screen update built on a screen it no longer holds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "link/test_util.hpp"
#include "support/relay_test_util.hpp"
#include "protocol/encoded_len.hpp"
#include "session/output_task.hpp"
#include "support/deadline.hpp"
#include "support/link_fakes.hpp"

namespace qv::session {
namespace link_sender_test {

using namespace std::chrono_literals;
using link::testing::Fixture;
using link::testing::fixture_pairing;
using link::testing::unhex_array;
using proto::PlainMsg;

proto::TerminalPatchV2 patch(std::uint64_t seq) {
  proto::TerminalPatchV2 p;
  p.terminal_run_id = "run1";
  p.from_state_seq = seq;
  p.to_state_seq = seq;
  return p;
}
PlainMsg shell_bytes(std::size_t n) {
  proto::TerminalStreamV2 m;
  m.stream_id = "workspace_shell";
  m.message = proto::TerminalStreamInput{"app-shell", 1, std::vector<std::uint8_t>(n, 'y')};
  return m;
}
std::size_t size_of(const PlainMsg& m) { return static_cast<std::size_t>(proto::predict_plain_msg_len(m)); }

// Each kind keeps its own count, as encoded, until what was taken is finished; a screen message
// queued before the app's latest join, or taken while the app is away, is stale, other kinds
// are not.
TEST(SendQueue, KeepsEachKindApartAndDropsScreenUpdatesTheAppCannotUse) {
  SendQueue q;
  const PlainMsg screen = patch(1), shell = shell_bytes(100), answer = proto::Heartbeat{};
  q.push(screen, 1);
  q.push(shell, 1);
  q.push(answer, 1);
  EXPECT_EQ(q.kept(Traffic::Screen), size_of(screen));
  EXPECT_EQ(q.kept(Traffic::Shell), size_of(shell));
  EXPECT_EQ(q.kept(Traffic::Answers), size_of(answer));

  struct Case {
    const char* what;
    std::uint64_t joins;
    bool present;
    std::size_t stale;
  };
  for (const Case c : {Case{"same app", 1, true, 0}, Case{"joined again", 2, true, 1}, Case{"away", 1, false, 1}}) {
    SendQueue k;
    k.push(screen, 1);
    k.push(answer, 1);
    std::vector<PlainMsg> stale;
    auto first = k.take(c.joins, c.present, stale);
    ASSERT_TRUE(first) << c.what;
    EXPECT_EQ(stale.size(), c.stale) << c.what;
    EXPECT_EQ(traffic_of(first->message), c.stale ? Traffic::Answers : Traffic::Screen) << c.what;
    EXPECT_EQ(k.kept(Traffic::Screen), c.stale ? 0 : size_of(screen)) << c.what;
    k.finished(*first);
    EXPECT_EQ(k.kept(first->kind), 0u) << c.what;
  }

  // Taken but not yet sent still counts; cleared entries do not, and come back to be told.
  std::vector<PlainMsg> stale;
  auto taken = q.take(1, true, stale);
  ASSERT_TRUE(taken);
  EXPECT_EQ(q.clear().size(), 2u);
  EXPECT_EQ(q.kept(Traffic::Screen), size_of(screen));
  EXPECT_FALSE(q.idle());
  q.finished(*taken);
  EXPECT_TRUE(q.idle());

  // The bound: full once what is kept reaches it, and a message larger than the bound still goes.
  SendQueue b;
  while (!b.full(Traffic::Shell)) b.push(shell_bytes(64 << 10), 1);
  EXPECT_GE(b.kept(Traffic::Shell), kShellKeptBytes);
  EXPECT_LT(b.kept(Traffic::Shell), kShellKeptBytes + (65 << 10));
  EXPECT_FALSE(b.full(Traffic::Screen));
  EXPECT_FALSE(b.full(Traffic::Answers));
}

link::SessionKeys old_keys() {
  link::SessionKeys k;
  k.keys[0].fill(7);
  k.keys[1].fill(9);
  return k;
}
// What the fixture's app derives: the keys its join brings.
link::SessionKeys new_keys() {
  link::SessionKeys k;
  k.keys[0] = unhex_array<32>(Fixture::cli_to_app_hex);
  k.keys[1] = unhex_array<32>(Fixture::app_to_cli_hex);
  return k;
}
// A connection whose sends wait while `held` is set, as one to a relay that stopped reading.
class HeldLink : public test::AppLink {
 public:
  struct Log {
    std::vector<std::vector<std::uint8_t>> frames;
    bool held = false;
  };
  explicit HeldLink(std::shared_ptr<Log> log) : AppLink(nullptr, std::make_shared<test::CliBound>()), log_(log) {}
  // The frame is the relay's from the start: only the send's end waits.
  asio::awaitable<Result<void>> send(link::FrameBytes frame) override {
    log_->frames.emplace_back(frame.begin(), frame.end());
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (log_->held) {
      pause.expires_after(2ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<Log> log_;
};

// Output queued while the relay does not read; then the app comes back with new keys and resumes.
// Everything that reaches it after the join opens with the new keys, and the screen it gets is a
// snapshot made for it, not the updates queued for the app that was there before.
TEST(LinkSender, AnAppWithNewKeysGetsNothingSealedOrBuiltForTheOldOne) {
  boost::asio::io_context ctx;
  auto strand = boost::asio::make_strand(ctx);
  const std::string room(Fixture::room);
  OutputTaskParts parts{.events = std::make_shared<Channel<SessionEvent>>(),
                        .outbound = std::make_shared<Channel<OutboundItem>>(kOutboundCapacity),
                        .writer_updates = std::make_shared<Channel<link::LinkPtr>>(),
                        .reconnect = Sender<ReconnectRequest>(std::make_shared<Channel<ReconnectRequest>>()),
                        .secure = std::make_shared<SecureChannel>(room, old_keys()),
                        .app = std::make_shared<AppLinkState>(),
                        .pty_master = std::make_shared<SharedPtyMaster>(),
                        .control = std::make_shared<SharedControlState>(),
                        .gui = std::make_shared<GuiHost>(),
                        .title = std::make_shared<TitleSlot>(),
                        .console = [](std::string_view) {},
                        .screen_messages_sent = std::make_shared<std::atomic<std::uint64_t>>(0)};
  parts.app->set_live(true);
  parts.title->notice_shown = true;
  auto log = std::make_shared<HeldLink::Log>();
  log->held = true;
  std::optional<Result<void>> result;
  OutputConfig cfg;
  cfg.process_name = "sh";
  cfg.metadata = {"/project", std::string("abc")};
  boost::asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        result = co_await relay_output_task(cfg, parts, std::make_shared<HeldLink>(log));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  std::size_t frames_before_join = 0;
  boost::asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        auto settle = [&]() -> asio::awaitable<void> {
          pause.expires_after(300ms);
          co_await pause.async_wait(asio::use_awaitable);
        };
        // The first app resumes; the child's output makes screen updates that wait for the relay.
        parts.events->try_send(ResumeEvent{proto::ResumeV2{}});
        const auto long_ago = std::chrono::steady_clock::now() - 10s;
        for (int i = 0; i < 20; ++i) {
          parts.outbound->try_send(OutputBytes{"line " + std::to_string(i) + "\r\n", long_ago});
          pause.expires_after(20ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        parts.outbound->try_send(OutboundMessage{std::make_unique<PlainMsg>(proto::Heartbeat{})});
        co_await settle();
        // The app comes back with new keys, then resumes from nothing.
        auto pairing = fixture_pairing();
        proto::PeerJoinedFrame join{proto::Role::App, unhex_array<32>(Fixture::app_public_hex),
                                    unhex_array<32>(Fixture::app_proof_hex), Fixture::app_salt()};
        auto joined = parts.secure->peer_joined(*pairing, join);
        EXPECT_TRUE(joined.ok() && *joined == PeerJoinOutcome::NewKeys);
        parts.app->joined(PeerJoinOutcome::NewKeys);
        frames_before_join = log->frames.size();
        parts.events->try_send(ResumeEvent{proto::ResumeV2{}});
        co_await settle();
        log->held = false;
        co_await settle();
        parts.outbound->try_send(ChildExited{platform::ExitStatus{0, std::nullopt}});
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ASSERT_TRUE(qv::testing::run_loop(ctx, 60s, "the output task to end after the exit"));
  ASSERT_TRUE(result && result->ok());

  // What was in the relay's hands before the join was sealed for the old app; nothing after it.
  ASSERT_EQ(frames_before_join, 1u);
  link::SecureSession app = link::new_secure_session(room, new_keys());
  std::vector<std::string> kinds;
  for (std::size_t i = frames_before_join; i < log->frames.size(); ++i) {
    auto outer = proto::decode_outer_frame(log->frames[i]);
    ASSERT_TRUE(outer.ok());
    auto m = link::open_secure_frame(app, proto::Direction::CliToApp, *outer);
    ASSERT_TRUE(m.ok() && *m) << "frame " << i << " of " << log->frames.size()
                              << " does not open with the new keys: " << (m.ok() ? "empty" : m.error().message());
    kinds.emplace_back(proto::kind_name(**m));
  }
  // The new app's screen starts with the snapshot answering its resume: no update queued for the
  // old one comes before it.
  auto first_screen = std::find_if(kinds.begin(), kinds.end(), [](const std::string& k) {
    return k == "terminal_snapshot_v2" || k == "terminal_patch_v2";
  });
  ASSERT_NE(first_screen, kinds.end());
  EXPECT_EQ(*first_screen, "terminal_snapshot_v2") << ::testing::PrintToString(kinds);
  EXPECT_EQ(kinds.back(), "process_exit");
}

}  // namespace link_sender_test
}  // namespace qv::session
