#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "session/input_task.hpp"
#include "session/output_task.hpp"
#include "support/deadline.hpp"
#include "support/link_fakes.hpp"
#include "raw_pty.hpp"

namespace qv::session {
namespace paired_tasks_test {

using proto::PlainMsg;
using namespace std::chrono_literals;

link::SessionKeys test_keys() {
  link::SessionKeys k;
  k.keys[0].fill(0x11);
  k.keys[1].fill(0x22);
  return k;
}
const std::string kRoom = "room-0123456789a";

// The app's end: opens what the program sends and seals what it types.
struct AppPeer {
  link::SecureSession session = link::new_secure_session(kRoom, test_keys());
  std::vector<std::uint8_t> seal(PlainMsg m) {
    auto f = link::encode_secure_frame(session, proto::Direction::AppToCli, std::move(m));
    EXPECT_TRUE(f.ok());
    return f.ok() ? std::vector<std::uint8_t>(f->begin(), f->end()) : std::vector<std::uint8_t>{};
  }
  PlainMsg open(const std::vector<std::uint8_t>& frame) {
    auto outer = proto::decode_outer_frame(frame);
    EXPECT_TRUE(outer.ok());
    auto m = link::open_secure_frame(session, proto::Direction::CliToApp, *outer);
    EXPECT_TRUE(m.ok() && *m);
    return m.ok() && *m ? **m : PlainMsg(proto::Heartbeat{});
  }
};

// Records what the output task sends; it reads nothing.
class RecordingWriter : public test::AppLink {
 public:
  struct Log {
    std::vector<std::vector<std::uint8_t>> frames;
    int closes = 0;
    bool fail = false;
  };
  explicit RecordingWriter(std::shared_ptr<Log> log)
      : AppLink(nullptr, std::make_shared<test::CliBound>()), log_(std::move(log)) {}
  asio::awaitable<Result<void>> send(link::FrameBytes frame) override {
    if (log_->fail) co_return fail("connection reset");
    log_->frames.emplace_back(frame.begin(), frame.end());
    co_return Result<void>{};
  }
  void close() override { ++log_->closes; }

 private:
  std::shared_ptr<Log> log_;
};

link::LinkMessage binary(std::vector<std::uint8_t> b) { return {link::LinkMessage::Kind::Binary, std::move(b), {}}; }

PlainMsg input(std::string stream, std::uint64_t seq, std::string bytes) {
  return proto::InputEventV2{std::move(stream), seq, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// Runs coroutines on one strand of a context driven by the test thread.
struct Loop {
  asio::io_context ctx;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(ctx);
  template <class F>
  void spawn(F&& f) {
    asio::co_spawn(strand, std::forward<F>(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
};

TEST(PairedChannels, BoundedSendersWaitAndClosingWakesThem) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  std::atomic<int> result{-1};
  {
    // Closing releases a sender that room did not.
    testing::Watchdog dog(10s, "the blocked sender to take the freed room", [&] { ch.close(); });
    std::thread blocked([&] { result = ch.blocking_send(3) ? 1 : 0; });
    EXPECT_EQ(ch.try_receive(), 1);  // room for the blocked thread
    blocked.join();
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ch.size(), 2u);
  std::thread blocked2([&] { result = ch.blocking_send(4) ? 1 : 0; });
  ch.close();
  blocked2.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(ch.try_send(5));

  // A coroutine sender suspends until the receiver takes an item.
  Loop loop;
  auto co = std::make_shared<Channel<int>>(1);
  std::vector<int> got;
  bool sent_second = false;
  loop.spawn([&]() -> asio::awaitable<void> {
    co_await co->async_send(1);
    sent_second = co_await co->async_send(2);
  });
  loop.spawn([&]() -> asio::awaitable<void> {
    auto wake = std::make_shared<Notifier>(co_await asio::this_coro::executor);
    co->set_receiver(wake);
    while (got.size() < 2) {
      if (auto v = co->try_receive()) {
        got.push_back(*v);
        continue;
      }
      co_await wake->wait(std::nullopt);
    }
  });
  testing::run_loop(loop.ctx, 10s, "the coroutine sender and receiver to exchange two items");
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(sent_second);

  // Sender handles: the last one gone ends the channel once drained.
  auto ends = std::make_shared<Channel<int>>();
  {
    Sender<int> a(ends);
    Sender<int> b = a;
    a->try_send(7);
    a.reset();
    EXPECT_FALSE(ends->finished());
  }
  EXPECT_FALSE(ends->finished());
  EXPECT_EQ(ends->try_receive(), 7);
  EXPECT_TRUE(ends->finished());
}

struct OutputHarness {
  Loop loop;
  OutputTaskParts h{.events = std::make_shared<Channel<SessionEvent>>(),
                    .outbound = std::make_shared<Channel<OutboundItem>>(kOutboundCapacity),
                    .writer_updates = std::make_shared<Channel<link::LinkPtr>>(),
                    .reconnect = Sender<ReconnectRequest>(std::make_shared<Channel<ReconnectRequest>>()),
                    .secure = std::make_shared<SecureChannel>(kRoom, test_keys()),
                    .app = std::make_shared<AppLinkState>(),
                    .pty_master = std::make_shared<SharedPtyMaster>(),
                    .control = std::make_shared<SharedControlState>(),
                    .gui = std::make_shared<GuiHost>(),
                    .title = std::make_shared<TitleSlot>(),
                    .console = write_console,
                    .screen_messages_sent = std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::shared_ptr<RecordingWriter::Log> log = std::make_shared<RecordingWriter::Log>();
  std::optional<Result<void>> result;

  OutputHarness() {
    h.app->set_live(true);
    h.title->notice_shown = true;  // keep the notice out of the test's terminal
  }
  void run() {
    OutputConfig cfg;
    cfg.process_name = "sh";
    cfg.metadata = {"/project", std::string("abc")};
    loop.spawn([this, cfg]() -> asio::awaitable<void> {
      result = co_await relay_output_task(cfg, h, std::make_shared<RecordingWriter>(log));
    });
    // No source left ends the task.
    testing::run_loop(loop.ctx, 30s, "the output task to end", [this] {
      h.writer_updates->close_senders();
      h.events->close_senders();
      h.outbound->close_senders();
    });
  }
  std::vector<PlainMsg> opened() {
    AppPeer peer;
    std::vector<PlainMsg> out;
    for (auto& f : log->frames) out.push_back(peer.open(f));
    return out;
  }
};

TEST(PairedOutputTask, UnsealableMessageIsDroppedAndTheTaskGoesOn) {
  OutputHarness t;
  proto::CliMetadata huge{std::string(1100000, 'p'), std::nullopt};
  t.h.outbound->try_send(OutboundMessage{std::make_unique<PlainMsg>(huge)});
  t.h.outbound->try_send(OutboundMessage{std::make_unique<PlainMsg>(proto::Heartbeat{})});
  t.h.outbound->try_send(ChildExited{platform::ExitStatus{7, std::nullopt}});
  t.run();
  ASSERT_TRUE(t.result && t.result->ok());
  auto msgs = t.opened();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(std::get<proto::CliMetadata>(msgs[0]).project_path, "/project");
  EXPECT_TRUE(std::holds_alternative<proto::Heartbeat>(msgs[1]));
  EXPECT_EQ(std::get<proto::ProcessExit>(msgs[2]).code, 7);
  // The outbound queue is closed behind the task: a blocked producer is released.
  EXPECT_FALSE(t.h.outbound->try_send(OutputBytes{"late"}));
}

// Output that waited in the queue past the flush delay (a flood the loop is behind on) goes
// into one feed, not one per chunk; other items keep their place after it.
TEST(PairedOutputTask, OutputQueuedPastItsDelayIsFedTogether) {
  OutputHarness t;
  t.h.events->try_send(ResumeEvent{proto::ResumeV2{}});
  const auto long_ago = std::chrono::steady_clock::now() - 10s;
  for (int i = 0; i < 100; ++i) t.h.outbound->try_send(OutputBytes{fmt::format("line {}\r\n", i), long_ago});
  t.h.outbound->try_send(OutboundMessage{std::make_unique<PlainMsg>(proto::Heartbeat{})});
  for (int i = 100; i < 150; ++i) t.h.outbound->try_send(OutputBytes{fmt::format("line {}\r\n", i), long_ago});
  t.h.outbound->try_send(ChildExited{platform::ExitStatus{0, std::nullopt}});
  t.run();
  ASSERT_TRUE(t.result && t.result->ok());
  std::vector<std::string> seen;
  for (const auto& m : t.opened()) seen.push_back(std::string(proto::kind_name(m)));
  const std::vector<std::string> want = {"cli_metadata",      "resume_accepted_v2", "terminal_snapshot_v2",
                                         "terminal_patch_v2", "heartbeat",          "terminal_patch_v2",
                                         "process_exit"};
  EXPECT_EQ(seen, want);
}

TEST(PairedOutputTask, SendFailureMarksTheLinkLostAndAsksForReconnect) {
  OutputHarness t;
  t.log->fail = true;
  t.h.outbound->try_send(OutboundMessage{std::make_unique<PlainMsg>(proto::Heartbeat{})});
  t.h.outbound->try_send(ChildExited{platform::ExitStatus{0, std::nullopt}});
  t.run();
  ASSERT_TRUE(t.result && t.result->ok());
  EXPECT_FALSE(t.h.app->present);
  EXPECT_FALSE(t.h.app->is_live());
  EXPECT_EQ(t.h.reconnect->size(), 1u);
}

TEST(PairedOutputTask, LocalModeClosesTheWriterAndDropsNewOnes) {
  OutputHarness t;
  t.h.control->state.mode = ControlMode::Local;
  t.h.events->try_send(EnterLocalMode{});
  t.h.outbound->try_send(OutboundMessage{std::make_unique<PlainMsg>(proto::Heartbeat{})});
  t.h.outbound->try_send(ChildExited{platform::ExitStatus{0, std::nullopt}});
  t.run();
  ASSERT_TRUE(t.result && t.result->ok());
  EXPECT_EQ(t.log->closes, 1);
  EXPECT_TRUE(t.log->frames.empty());  // no writer: even process_exit has nowhere to go
}

struct InputHarness {
  Loop loop;
  AppPeer peer;
  InputTaskParts h{
      .pairing = std::make_shared<link::PairingContext>(std::nullopt, link::new_pairing_session("wss://r", "shell")),
      .secure = std::make_shared<SecureChannel>(kRoom, test_keys()),
      .app = std::make_shared<AppLinkState>(),
      .reconnect = std::make_shared<Channel<ReconnectRequest>>(),
      .events = Sender<SessionEvent>(std::make_shared<Channel<SessionEvent>>()),
      .outbound = Sender<OutboundItem>(std::make_shared<Channel<OutboundItem>>(kOutboundCapacity)),
      .writer_updates = Sender<link::LinkPtr>(std::make_shared<Channel<link::LinkPtr>>()),
      .kind = "shell",
      .pty_input = nullptr,  // started below, on `pty`
      .mouse = std::make_shared<SharedMouseModes>(),
      .control = std::make_shared<SharedControlState>(),
      .pty_size = std::make_shared<PtySizeCells>(),
      .title = std::make_shared<TitleSlot>(),
      .console = [](std::string_view) {},
      .gui = std::make_shared<GuiHost>(),
      .observer = std::make_shared<SessionObserver>()};
  Channel<SessionEvent>& events = *h.events;
  Channel<OutboundItem>& outbound = *h.outbound;
  std::deque<std::shared_ptr<test::CliBound>> links;
  int reconnects = 0;
  platform::PtyPair pty = test::open_raw_pty();
  std::optional<Result<void>> result;

  explicit InputHarness(std::size_t pty_backlog_limit = kPtyInputBacklogBytes) {
    h.pty_input = PtyInput::start(pty.master.take_writer().value(), pty_backlog_limit).value();
    for (int i = 0; i < 3; ++i) links.push_back(std::make_shared<test::CliBound>());
  }
  // Reads what the test scripts on link `i`; a link whose senders are closed ends once drained.
  // Each reconnect goes to the next link.
  link::LinkPtr scripted(int i) {
    return std::make_shared<test::AppLink>(nullptr, links.at(static_cast<std::size_t>(i)), true,
                                           [this]() -> asio::awaitable<Result<link::LinkPtr>> {
                                             ++reconnects;
                                             co_return scripted(reconnects);
                                           });
  }
  void push(int link, link::LinkMessage f) { links.at(static_cast<std::size_t>(link))->try_send(std::move(f)); }
  void push(int link, PlainMsg m) { push(link, binary(peer.seal(std::move(m)))); }

  // Runs the task until `done` says the script has been taken in (at most 30 s), then ends it
  // by closing the output side: the next acknowledgement finds the receiver gone.
  void run(std::function<bool()> done, int end_link) {
    loop.spawn([this]() -> asio::awaitable<void> { result = co_await relay_input_task(h, scripted(0)); });
    loop.spawn([this, done, end_link]() -> asio::awaitable<void> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      auto end = std::chrono::steady_clock::now() + 30s;
      while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
          ADD_FAILURE() << "timed out after 30 s waiting for the input task to take in the script";
          break;
        }
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
      }
      outbound.close();
      push(end_link, input("end", 1, ""));
    });
    testing::run_loop(loop.ctx, 60s, "the input task to end", [this] { outbound.close(); });
  }
  std::vector<PlainMsg> queued() {
    std::vector<PlainMsg> out;
    while (outbound.size()) {
      auto item = outbound.try_receive();
      out.push_back(*std::get<OutboundMessage>(*item).message);
    }
    return out;
  }
  // What reached the child: at least `want` bytes (the writer thread writes them a little
  // later), for at most 10 s, and then whatever else follows within 100 ms.
  std::string child_input(std::size_t want) {
    std::string s;
    char buf[256];
    auto end = std::chrono::steady_clock::now() + 10s;
    while (true) {
      int wait = s.size() < want ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        end - std::chrono::steady_clock::now())
                                                        .count())
                                 : 100;
      pollfd p{pty.slave.get(), POLLIN, 0};
      if (poll(&p, 1, std::max(wait, 0)) <= 0) break;
      auto n = ::read(pty.slave.get(), buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }
};

TEST(PairedInputTask, InputExactlyOnceAcrossDuplicateGapAndReconnect) {
  InputHarness t;
  std::vector<PlainMsg> acks;
  t.push(0, input("s1", 1, "ec"));
  t.push(0, input("s1", 1, "ec"));  // duplicate: acknowledged again, not written
  t.push(0, input("s1", 3, "XX"));  // gap: dropped, reconnect
  t.push(1, input("s1", 2, "ho"));  // after the reconnect, the missing one
  t.push(1, input("s2", 1, "!"));   // a new stream counts from 1
  t.run(
      [&] {
        for (auto& m : t.queued()) acks.push_back(m);
        return acks.size() >= 4;
      },
      1);
  ASSERT_TRUE(t.result && t.result->ok()) << (t.result ? t.result->error().message() : "");
  EXPECT_EQ(t.child_input(5), "echo!");
  EXPECT_EQ(t.reconnects, 1);
  ASSERT_EQ(acks.size(), 4u);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (auto& a : acks) {
    auto& ack = std::get<proto::InputAckV2>(a);
    got.emplace_back(ack.input_stream_id, ack.highest_contiguous_input_seq);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"s1", 1}, {"s1", 1}, {"s1", 2}, {"s2", 1}}));
  EXPECT_FALSE(t.h.app->present);  // only a peer_joined brings the app back
}

// Input the child has not read holds back what follows: not written, not acknowledged. Once the
// child reads, the next input is a gap, the reconnect makes the app replay, and every byte
// arrives once, in order.
TEST(PairedInputTask, InputBehindUnreadInputComesBackThroughTheReplay) {
  InputHarness t(64u << 10);
  const std::string paste(100u << 10, 'a');  // above the limit, and more than the pty takes without a reader
  t.push(0, input("s", 1, paste));
  t.push(0, input("s", 2, "b"));
  t.push(0, proto::Heartbeat{});  // answered: the task goes on behind the held input
  std::vector<PlainMsg> out;
  std::string got;
  int step = 0;
  auto acked = [&](std::uint64_t seq) {
    return std::any_of(out.begin(), out.end(), [&](const PlainMsg& m) {
      auto* a = std::get_if<proto::InputAckV2>(&m);
      return a && a->highest_contiguous_input_seq == seq;
    });
  };
  t.run(
      [&] {
        for (auto& m : t.queued()) out.push_back(m);
        if (step == 0 && acked(1) && std::any_of(out.begin(), out.end(), [](const PlainMsg& m) {
              return std::holds_alternative<proto::Heartbeat>(m);
            })) {
          EXPECT_FALSE(acked(2));
          got = t.child_input(paste.size());  // the child reads at last
          step = 1;
        } else if (step == 1 && t.h.pty_input->backlog() == 0) {
          t.push(0, input("s", 3, "c"));
          step = 2;
        } else if (step == 2 && t.reconnects == 1) {
          t.push(1, input("s", 2, "b"));  // the app's replay of what was not acknowledged
          t.push(1, input("s", 3, "c"));
          step = 3;
        }
        return step == 3 && acked(3);
      },
      1);
  ASSERT_TRUE(t.result && t.result->ok());
  EXPECT_EQ(step, 3);
  EXPECT_TRUE(got == paste) << got.size();
  EXPECT_EQ(t.child_input(2), "bc");
  std::vector<std::uint64_t> acks;
  for (auto& m : out)
    if (auto* a = std::get_if<proto::InputAckV2>(&m)) acks.push_back(a->highest_contiguous_input_seq);
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(PairedInputTask, EightBadFramesInARowReconnectSevenDoNot) {
  InputHarness t;
  auto bad = [&] {
    proto::DataFrame f;
    f.room_id = kRoom;
    f.direction = proto::Direction::AppToCli;
    f.seq = 1000;
    f.nonce = link::frame_nonce(proto::Direction::AppToCli, 1000);
    f.ciphertext.assign(40, 0x55);
    std::vector<std::uint8_t> out;
    proto::Writer w(out);
    proto::write(w, proto::OuterFrame(f));
    return binary(out);
  };
  t.push(0, input("s", 1, "a"));  // a good frame first: later failures count
  for (int i = 0; i < 7; ++i) t.push(0, bad());
  t.push(0, binary(std::vector<std::uint8_t>(kMaxInboundFrameBytes + 1, 0)));  // oversized: never counts
  t.push(0, binary({0xc1}));                                                   // undecodable: never counts
  t.push(0, input("s", 2, "b"));                                               // resets the count
  for (int i = 0; i < 8; ++i) t.push(0, bad());
  t.push(1, input("s", 3, "c"));
  int acks = 0;
  t.run(
      [&] {
        acks += static_cast<int>(t.queued().size());
        return acks >= 3;
      },
      1);
  ASSERT_TRUE(t.result && t.result->ok());
  EXPECT_EQ(t.reconnects, 1);
  EXPECT_EQ(t.child_input(3), "abc");
}

TEST(PairedInputTask, HelloSwitchesRequestsAndSizes) {
  InputHarness t;
  t.h.negotiate = [](const proto::HelloV2&) -> NegotiationReply { return proto::HelloAckV2{2, {}}; };
  proto::HelloV2 hello{{2}, {proto::ProtocolCapability::IncrementalAttrs, proto::ProtocolCapability::Compression}};
  t.push(0, hello);
  t.push(0, proto::Heartbeat{});
  t.push(0, proto::RequestSnapshotV2{});
  t.push(0, proto::RequestSnapshotV2{});  // dropped while one is being served
  t.push(0, proto::ResizeEventV2{1, 100, 30, "s", 0});
  t.push(0, proto::ResizeEventV2{2, 90, 20, "s", 0});  // size already established
  t.push(0, proto::ResizeEventV2{3, 19, 30, "s", 0});  // too small
  t.push(0, proto::HelloV2{{2}, {}});                  // a later hello clears the switches
  t.push(0, input("s", 1, "x"));
  std::vector<PlainMsg> out;
  t.run(
      [&] {
        for (auto& m : t.queued()) out.push_back(m);
        return out.size() >= 4;
      },
      0);
  ASSERT_TRUE(t.result && t.result->ok());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<proto::HelloAckV2>(out[0]));
  EXPECT_TRUE(std::holds_alternative<proto::Heartbeat>(out[1]));
  EXPECT_TRUE(std::holds_alternative<proto::HelloAckV2>(out[2]));
  EXPECT_FALSE(t.h.app->incremental_attrs->load());
  EXPECT_TRUE(t.h.secure->compressing());  // absence does not turn it off
  std::vector<std::size_t> kinds;
  while (auto e = t.events.try_receive()) kinds.push_back(e->index());
  // RequestSnapshot, then FreezeScrollback, Resize, StartResizeSettle for the one taken size.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{3, 12, 5, 11}));
  EXPECT_EQ(t.h.pty_size->load().cols, 100);
  EXPECT_EQ(t.h.pty_size->load().rows, 30);
  EXPECT_EQ(t.h.control->state.remote_size, (platform::TermSize{100, 30}));
}

}  // namespace paired_tasks_test
}  // namespace qv::session
