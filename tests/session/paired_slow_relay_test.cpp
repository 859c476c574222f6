#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "session/relay_harness.hpp"
#include "session/throttled_proxy.hpp"
#include "support/fs.hpp"
#include "support/relay_test_util.hpp"

namespace qv::session {
namespace {

using namespace std::chrono_literals;

// What the local terminal was shown: only whether `marker` went by, since a flood passes here.
class LocalScreen {
 public:
  explicit LocalScreen(std::string marker) : marker_(std::move(marker)) {}
  std::function<int(std::string_view)> writer() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu_);
      tail_.append(b);
      if (tail_.find(marker_) != std::string::npos) seen_ = true;
      if (tail_.size() > marker_.size()) tail_.erase(0, tail_.size() - marker_.size());
      cv_.notify_all();
      return 0;
    };
  }
  bool wait_marker(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_; });
  }

 private:
  std::string marker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string tail_;
  bool seen_ = false;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A relay that reads the program's side only in tiny bursts, while the child writes without a
// pause: the local terminal keeps showing the child (a key typed locally echoes while the relay
// is still stalled), the link that cannot keep up is logged once, and once the relay reads again
// the app's screen comes back to the child's through a snapshot.
TEST(PairedSlowRelay, ARelayThatReadsSlowlyNeverHoldsUpTheLocalTerminal) {
  (void)link::testing::relay_test_log();  // this binary's log, opened before any session
  qv::testing::TempDir dir;
  const auto stop = dir.path() / "stop";
  // Steady output until told to stop, then one last line; the keyboard's bytes come back from cat
  // at once (no line editing), and lines keep their carriage returns.
  const std::string script =
      "stty -icanon -echo; echo ready; "
      "(while [ ! -e '" +
      stop.string() +
      "' ]; do seq 1 300; done; echo output-ended) & "
      "exec cat";
  qv::LaunchTarget target{"/bin/sh", {"-c", script}, "tool", dir.path(), std::nullopt};
  const std::string marker = "typed-while-the-relay-stalls";
  LocalScreen local(marker);
  RunnerOptions options;
  options.write_local = local.writer();

  // The proxy needs the relay's port before the session connects: a relay of its own first.
  auto proxy_for = std::make_shared<std::optional<test::ThrottledProxy>>();
  test::RelaySessionHarness::ProgramRoute route;
  route.through = [proxy_for](std::uint16_t relay_port) {
    proxy_for->emplace(relay_port);
    return "ws://127.0.0.1:" + std::to_string((*proxy_for)->port());
  };
  // Long enough that a stalled send never gives up within the test: the stall is the relay's.
  route.send_timeout = 120s;
  test::RelaySessionHarness s(target, options, platform::TermSize{80, 24}, route);
  auto& proxy = **proxy_for;
  s.send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  s.send(proto::ResumeV2{});
  if (!s.read_until([&] { return s.model.snapshots > 0; }, "the first snapshot")) return;

  auto mark = link::testing::log_mark();
  proxy.throttle(1024, 500ms);
  // Only once the relay's stall has reached the program is the key typed behind it.
  const std::string behind = "relay link cannot keep up";
  auto end = std::chrono::steady_clock::now() + 30s;
  while (link::testing::log_since(mark).find(behind) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(link::testing::log_since(mark).find(behind), std::string::npos)
      << "waited 30 s for the program to log that the relay link cannot keep up";
  s.type_locally(marker);
  EXPECT_TRUE(local.wait_marker(30s))
      << "waited 30 s for the local terminal to echo a key typed while the relay reads only in bursts";
  auto stalled_log = link::testing::log_since(mark);
  EXPECT_EQ(count(stalled_log, behind), 1u) << "once per stretch, not per frame:\n" << stalled_log;

  proxy.release();
  std::ofstream(stop).put('\n');
  int snapshots_before = s.model.snapshots;
  // A patch the app cannot apply fails the test (the harness does not ask for a snapshot).
  auto shows = [&](const std::string& text) {
    return std::any_of(s.model.screen.begin(), s.model.screen.end(),
                       [&](const auto& r) { return mirror::test::row_text(r) == text; });
  };
  if (!s.read_until([&] { return s.model.snapshots > snapshots_before && shows("output-ended"); },
                    "the app's screen to catch up with the child's last line through a snapshot", 60s))
    return;
  EXPECT_EQ(s.relay().cli_joins().size(), 1u) << "the program reconnected: the slow relay was taken for a dead one";

  qv::testing::kill_child_processes();
  (void)s.finish();
}

}  // namespace
}  // namespace qv::session
