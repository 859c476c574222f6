// Loopback latency from an app keystroke to the echoed patch arriving back at the app, through
// the whole paired session (open, pty write, child echo, output pump, mirror, seal). The
// session batches child output for 250 ms, so that delay is part of what is measured;
// over_floor_ms is the rest, the median keystroke's. The benchmark's thread sleeps until the
// session hands over a frame (a condition variable, not polling), so its own wake-up adds only
// a thread switch.
// Anchor: BM_PtyEchoAnchor, the kernel's own echo of a key after the same idle time (one thread
// writes it to the terminal of a shell waiting on a line and waits for the echo): the part of
// over_floor_ms that no program reading a pty on this machine avoids.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/deadline.hpp"
#include "support/link_fakes.hpp"
#include "link/secure_session.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "session/session_runner.hpp"

namespace qv::session {
namespace paired_latency_bench {

using test::AppLink;

// Frames the session sends, handed to a waiting thread the moment they are sent.
class FrameInbox {
 public:
  void push(link::FrameBytes frame) {
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(frame));
    }
    cv_.notify_one();
  }
  // The next frame; nothing when none came before `deadline`.
  std::optional<link::FrameBytes> pop(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !frames_.empty(); })) return std::nullopt;
    auto f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<link::FrameBytes> frames_;
};

// The app's connection: what the program sends goes to the inbox, what it reads comes from the
// benchmark's channel.
class InboxLink : public AppLink {
 public:
  InboxLink(std::shared_ptr<FrameInbox> inbox, std::shared_ptr<test::CliBound> to_cli)
      : AppLink(nullptr, std::move(to_cli)), inbox_(std::move(inbox)) {}
  asio::awaitable<Result<void>> send(link::FrameBytes frame) override {
    inbox_->push(std::move(frame));
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<FrameInbox> inbox_;
};

void BM_KeystrokeToEchoedPatch(benchmark::State& state) {
  // First, so it outlives the channels whose wake-ups use its timers.
  asio::io_context ctx;
  link::SessionKeys keys;
  keys.keys[0].fill(3);
  keys.keys[1].fill(5);
  const std::string room = "room-latency-001";
  auto to_app = std::make_shared<FrameInbox>();
  auto to_cli = std::make_shared<test::CliBound>();
  link::SecureSession app = link::new_secure_session(room, keys);

  PairedLink pl;
  pl.room_id = room;
  pl.keys = keys;
  pl.pairing = std::make_shared<link::PairingContext>(std::nullopt, link::new_pairing_session("wss://r", "shell"));
  pl.link = std::make_shared<InboxLink>(to_app, to_cli);
  RunnerOptions opt;
  opt.console_in = -1;
  opt.raw_mode = false;
  opt.console = [](std::string_view) {};
  opt.write_local = [](std::string_view) { return 0; };
  qv::LaunchTarget target{"/bin/sh", {}, "shell", std::filesystem::temp_directory_path(), std::nullopt};

  asio::co_spawn(
      ctx,
      [&target, &opt, pl = std::move(pl)]() mutable -> asio::awaitable<void> {
        (void)co_await run_paired_session(target, std::move(pl), opt);
      },
      [](std::exception_ptr) {});
  std::thread loop([&] { ctx.run(); });

  std::uint64_t seq = 0;
  auto send = [&](proto::PlainMsg m) {
    auto f = link::encode_secure_frame(app, proto::Direction::AppToCli, std::move(m));
    if (f) to_cli->try_send(link::LinkMessage{link::LinkMessage::Kind::Binary, {f->begin(), f->end()}, {}});
  };
  // Waits for a message of the kind at `index`; false after 10 s.
  auto await_kind = [&](std::size_t index) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (auto f = to_app->pop(end)) {
      auto outer = proto::decode_outer_frame(*f);
      if (!outer) continue;
      auto m = link::open_secure_frame(app, proto::Direction::CliToApp, *outer);
      if (m.ok() && *m && (*m)->index() == index) return true;
    }
    return false;
  };
  constexpr std::size_t kSnapshot = 6, kPatch = 7, kExit = 5;
  send(proto::ResumeV2{});
  if (!await_kind(kSnapshot)) state.SkipWithError("no snapshot");
  std::vector<double> took_ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    send(proto::InputEventV2{"bench", ++seq, {'x'}});
    if (!await_kind(kPatch)) state.SkipWithError("no echo");
    took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (!took_ms.empty()) {
    // The median: on a shared machine a single late wake-up would move a mean by milliseconds.
    std::sort(took_ms.begin(), took_ms.end());
    state.counters["over_floor_ms"] = took_ms[took_ms.size() / 2] - static_cast<double>(kFlushDelay.count());
  }
  send(proto::InputEventV2{"bench", ++seq, {'\x15', 'e', 'x', 'i', 't', '\r'}});
  if (!await_kind(kExit)) {
    // Ends the session the way it ends in use, so the loop can be joined.
    state.SkipWithError("the shell did not exit");
    qv::testing::kill_child_processes();
  }
  loop.join();
}
BENCHMARK(BM_KeystrokeToEchoedPatch)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(9);

void BM_PtyEchoAnchor(benchmark::State& state) {
  auto pair = platform::open_pty({80, 24});
  if (!pair) {
    state.SkipWithError("no pty");
    return;
  }
  auto child =
      platform::spawn_on_tty({"/bin/sh", {}, std::nullopt, platform::current_environment()}, pair->slave.get());
  if (!child) {
    state.SkipWithError("could not start /bin/sh");
    return;
  }
  pair->slave.reset();
  const int fd = pair->master.fd();
  char buf[4096];
  // Waits up to `ms` for output and reads it; false when none came.
  auto read_for = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    return ::read(fd, buf, sizeof buf) > 0;
  };
  // The prompt; a shell that never goes quiet gives up the wait after 100 reads.
  for (int i = 0; i < 100 && read_for(300); ++i) {
  }
  std::vector<double> took_ms;
  for (auto _ : state) {
    std::this_thread::sleep_for(kFlushDelay);
    const auto start = std::chrono::steady_clock::now();
    if (::write(fd, "x", 1) != 1 || !read_for(10000)) {
      state.SkipWithError("no echo within 10 s");
      break;
    }
    took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (!took_ms.empty()) {
    std::sort(took_ms.begin(), took_ms.end());
    state.counters["echo_ms"] = took_ms[took_ms.size() / 2];
  }
  (void)child->stop(std::chrono::seconds(2));
}
BENCHMARK(BM_PtyEchoAnchor)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(9);

}  // namespace paired_latency_bench
}  // namespace qv::session
