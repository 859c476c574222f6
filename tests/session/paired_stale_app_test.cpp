// An app the program refuses (one that joins again with a connection salt already used) and that
// keeps sending frames the program cannot open, over the loopback relay, beside the app that
// holds the room.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "link/secure_session.hpp"
#include "session/relay_harness.hpp"
#include "support/fs.hpp"

namespace qv::session {
namespace paired_stale_app_test {

using namespace std::chrono_literals;

// The highest input of the app's stream the program acknowledged.
std::uint64_t acked(const test::RelaySessionHarness& s) {
  std::uint64_t high = 0;
  for (const auto& m : s.received)
    if (auto* a = std::get_if<proto::InputAckV2>(&m); a && a->input_stream_id == "app")
      high = std::max(high, a->highest_contiguous_input_seq);
  return high;
}

bool shows_row(const test::RelaySessionHarness& s, const std::string& text) {
  for (const auto& r : s.model.screen)
    if (mirror::test::row_text(r) == text) return true;
  return false;
}

// Types input `seq` and reads until its output shows; input that was on its way while the
// program reconnected is sent again after the rejoin, as an app does (a copy that did arrive is
// not written twice).
bool type_and_see(test::RelaySessionHarness& s, std::uint64_t seq, const std::string& what) {
  const std::string row = fmt::format("tick{}={}.", seq, seq);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::size_t rejoins = s.rejoined_at.size();
    s.type(seq, fmt::format("echo tick{}=$(({}+0)).\r", seq, seq));
    if (!s.read_until([&] { return shows_row(s, row) || (acked(s) < seq && s.rejoined_at.size() > rejoins); },
                      what.c_str()))
      return false;
    if (shows_row(s, row)) return true;
  }
  ADD_FAILURE() << "the program rejoined twenty times while " << what;
  return false;
}

// The stale app sends for some seconds: the program reconnects after its frames fail, each time
// later than the last, where it used to reconnect after every eighth (hundreds of times a
// minute). The app that holds the room types on throughout and sees what it typed. A relay that
// drops the program afterwards is joined again at once, and typing goes on.
TEST(PairedStaleApp, ReconnectsAfterItsFramesBackOffWhileTheRoomsAppWorks) {
  qv::testing::TempDir project;
  test::RelaySessionHarness s(qv::LaunchTarget{"/bin/sh", {}, "shell", project.path(), std::nullopt}, {});
  s.on_rejoin = test::RelaySessionHarness::OnRejoin::Resume;
  s.snapshot_on_unusable_patch = true;
  s.send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  s.send(proto::ResumeV2{});
  ASSERT_TRUE(s.read_until([&] { return s.model.snapshots > 0; }, "the first snapshot"));

  // The app as it first joined, then the app rejoins with new keys: the copy's salt is spent.
  auto stale = s.app_twin();
  s.app_rejoin_with_new_keys();
  ASSERT_TRUE(s.read_until([&] { return s.model.snapshots > 0; }, "the snapshot after the rejoin"));
  std::uint64_t seq = 0;
  ASSERT_TRUE(type_and_see(s, ++seq, "the first input"));

  stale->join(s.pairing_uri());
  const link::SessionKeys stale_keys = stale->await_cli();
  s.app_reconnect(0ms);  // takes the room back, with its keys and salt

  const std::size_t joins_before = s.relay().cli_joins().size();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    auto session = link::new_secure_session(s.pairing_uri().room, stale_keys);
    while (!stop.load()) {
      auto frame = link::encode_secure_frame(session, proto::Direction::AppToCli, proto::Heartbeat{});
      if (!frame) break;
      stale->send(*frame);
      std::this_thread::sleep_for(5ms);
    }
  });
  struct StopFlood {
    std::atomic<bool>& stop;
    std::thread& flood;
    ~StopFlood() {
      stop = true;
      if (flood.joinable()) flood.join();
    }
  } stop_flood{stop, flood};

  const auto flood_end = std::chrono::steady_clock::now() + 8s;
  bool typing = true;
  while (typing && std::chrono::steady_clock::now() < flood_end) {
    typing = type_and_see(s, ++seq, fmt::format("input {} during the stale app's frames", seq));
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  flood.join();
  ASSERT_TRUE(typing);
  const std::size_t reconnects = s.relay().cli_joins().size() - joins_before;
  // At once, then 1, 2 and 4 s after the one before: four in eight seconds, with room for a slow
  // machine's late frames.
  EXPECT_LE(reconnects, 6u) << "the program reconnected after each run of the stale app's frames";
  EXPECT_GE(reconnects, 1u) << "the stale app's frames never made the program reconnect";

  const std::size_t joins = s.relay().cli_joins().size();
  s.relay().drop_cli();
  ASSERT_TRUE(s.relay().wait_cli_joins(joins + 1)) << "the program did not rejoin after the relay dropped it";
  ASSERT_TRUE(type_and_see(s, ++seq, "input after the relay dropped the program"));
  stale->leave();

  s.type(++seq, "exit\r");
  ASSERT_TRUE(s.read_until([&] { return s.got<proto::ProcessExit>(); }, "process_exit"));
  auto result = s.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error().message();
}

}  // namespace paired_stale_app_test
}  // namespace qv::session
