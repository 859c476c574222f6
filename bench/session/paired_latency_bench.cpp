// Loopback latency from an app keystroke to the echoed patch arriving back at the app, through
// the whole paired session (open, pty write, child echo, output pump, mirror, seal). The
// session batches child output for 250 ms, so that delay is part of what is measured.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <thread>

#include "support/deadline.hpp"
#include "support/link_fakes.hpp"
#include "session/session_runner.hpp"

namespace qv::session {
namespace {

using test::AppBoundWriter;
using test::AppSource;

void BM_KeystrokeToEchoedPatch(benchmark::State& state) {
  // First, so it outlives the channels whose wake-ups use its timers.
  asio::io_context ctx;
  link::SessionKeys keys;
  keys.keys[0].fill(3);
  keys.keys[1].fill(5);
  const std::string room = "room-latency-001";
  auto to_app = std::make_shared<Channel<std::vector<std::uint8_t>>>();
  auto to_cli = std::make_shared<Channel<InboundFrame>>();
  link::SecureSession app = link::new_secure_session(room, keys);

  PairedLink pl;
  pl.room_id = room;
  pl.keys = keys;
  pl.pairing = std::make_shared<link::PairingContext>(std::nullopt, link::new_pairing_session("wss://r", "shell"));
  pl.writer = std::make_unique<AppBoundWriter>(to_app);
  pl.reader = std::make_unique<AppSource>(to_cli);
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
    if (f) to_cli->try_send(InboundFrame{InboundFrame::Kind::Binary, {f->begin(), f->end()}, {}});
  };
  // Waits for a message of the kind at `index`; false after 10 s.
  auto await_kind = [&](std::size_t index) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      while (auto f = to_app->try_receive()) {
        auto outer = proto::decode_outer_frame(*f);
        if (!outer) continue;
        auto m = link::open_secure_frame(app, proto::Direction::CliToApp, *outer);
        if (m.ok() && *m && (*m)->index() == index) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  };
  constexpr std::size_t kSnapshot = 6, kPatch = 7, kExit = 5;
  send(proto::ResumeV2{});
  if (!await_kind(kSnapshot)) state.SkipWithError("no snapshot");
  for (auto _ : state) {
    send(proto::InputEventV2{"bench", ++seq, {'x'}});
    if (!await_kind(kPatch)) state.SkipWithError("no echo");
  }
  send(proto::InputEventV2{"bench", ++seq, {'\x15', 'e', 'x', 'i', 't', '\r'}});
  if (!await_kind(kExit)) {
    // Ends the session the way it ends in use, so the loop can be joined.
    state.SkipWithError("the shell did not exit");
    qv::testing::kill_child_processes();
  }
  loop.join();
}
BENCHMARK(BM_KeystrokeToEchoedPatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace qv::session
