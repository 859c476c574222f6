#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "session/relay_harness.hpp"
#include "session/throttled_proxy.hpp"
#include "support/fs.hpp"
#include "support/peak_rss.hpp"
#include "support/relay_test_util.hpp"
#include "support/sh_env.hpp"

namespace qv::session {
namespace paired_slow_relay_test {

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

// The program reaches the relay through a proxy of the test's own, made once the relay's port is
// known; long sends, so a stalled relay is never taken for a dead one within the test.
test::RelaySessionHarness::ProgramRoute through(std::shared_ptr<std::optional<test::ThrottledProxy>> proxy) {
  test::RelaySessionHarness::ProgramRoute route;
  route.through = [proxy](std::uint16_t relay_port) {
    proxy->emplace(relay_port);
    return "ws://127.0.0.1:" + std::to_string((*proxy)->port());
  };
  route.send_timeout = 120s;
  return route;
}

// Waits until the log says `text` after `mark`.
bool logged(std::size_t mark, const std::string& text, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (link::testing::log_since(mark).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool shows(const mirror::test::AppModel& model, const std::string& text) {
  return std::any_of(model.screen.begin(), model.screen.end(),
                     [&](const auto& r) { return mirror::test::row_text(r) == text; });
}

// Steady output until `stop` exists, then one last line; with `then` what the child does after it.
std::string flood_until(const std::filesystem::path& stop, const std::string& then) {
  return "stty -icanon -echo; echo ready; "
         "(while [ ! -e '" +
         stop.string() + "' ]; do seq 1 300; done; echo output-ended) " + then;
}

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
  // With its line end: cat may echo it just after the flood's last number and before the
  // child's last line, which would otherwise end up on the marker's row.
  s.type_locally(marker + "\r");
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

// The relay reads slowly while the child floods and not at all while the child ends, then steadily,
// and the app acknowledges what it draws as it reads: the app still gets the child's last screen and
// its exit, and the session ends with the child's status. The child ends with the program's socket
// full and the relay takes it 64 KiB at a time: fast enough to take it all within the program's
// wait for delivery, slow enough that the app speaks while the socket still holds frames. Closing
// the connection then would lose them at the app's next acknowledgement (the connection is reset).
TEST(PairedSlowRelay, AnExitWhileTheLinkIsBehindReachesTheApp) {
  (void)link::testing::relay_test_log();
  qv::testing::TempDir dir;
  const auto stop = dir.path() / "stop";
  qv::LaunchTarget target{"/bin/sh", {"-c", flood_until(stop, "; exit 0")}, "tool", dir.path(), std::nullopt};
  auto proxy_for = std::make_shared<std::optional<test::ThrottledProxy>>();
  test::RelaySessionHarness s(target, {}, std::nullopt, through(proxy_for));
  auto& proxy = **proxy_for;
  s.acknowledge_renders = true;
  s.send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  s.send(proto::ResumeV2{});
  if (!s.read_until([&] { return s.model.snapshots > 0; }, "the first snapshot")) return;

  auto mark = link::testing::log_mark();
  proxy.throttle(1024, 500ms);
  ASSERT_TRUE(logged(mark, "relay link cannot keep up")) << "waited 30 s for the link to fall behind";
  // The child ends while the relay takes nothing: what is left for the app fills the socket.
  proxy.hold();
  std::ofstream(stop).put('\n');
  std::this_thread::sleep_for(2s);
  proxy.throttle(64 << 10, 10ms);
  s.read_for(90s, [&] { return s.got<proto::ProcessExit>(); });
  ASSERT_TRUE(s.got<proto::ProcessExit>()) << "the app never got process_exit; log:\n"
                                           << link::testing::log_since(mark);
  EXPECT_EQ(std::get<proto::ProcessExit>(s.received.back()).code, 0);
  EXPECT_TRUE(shows(s.model, "output-ended")) << "the app's last screen is not the child's";
  auto result = s.finish();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error().message();
  EXPECT_EQ(result->value().code, 0u);
}

// The ordinary end beside it: a relay that keeps up, the same acknowledging app.
TEST(PairedSlowRelay, AnExitOnALinkThatKeepsUpReachesTheApp) {
  qv::testing::TempDir dir;
  qv::LaunchTarget target{"/bin/sh", {"-c", "seq 1 3000; echo output-ended"}, "tool", dir.path(), std::nullopt};
  test::RelaySessionHarness s(target, {});
  s.acknowledge_renders = true;
  s.send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  s.send(proto::ResumeV2{});
  s.read_for(60s, [&] { return s.got<proto::ProcessExit>(); });
  ASSERT_TRUE(s.got<proto::ProcessExit>());
  EXPECT_TRUE(shows(s.model, "output-ended"));
  auto result = s.finish();
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(result->value().code, 0u);
}

// While the relay reads only in bursts, a workspace shell runs `yes` and the app asks for large
// file previews eight times a second: a command typed locally still echoes on the local terminal
// while all that is behind, and memory stays bounded (what is kept for the link, not only what is
// sent). Once the relay reads again, every preview is answered: the requests waited, none was lost.
TEST(PairedSlowRelay, FloodsOfOtherTrafficNeverHoldUpTheLocalTerminal) {
  (void)link::testing::relay_test_log();
  qv::testing::TempDir dir;
  std::string text;
  std::mt19937 rng(11);
  while (text.size() < 500000) text += std::to_string(rng()) + (rng() % 8 == 0 ? "\n" : " ");
  qv::testing::write_file(dir / "big.txt", text);
  const std::string marker = "typed-while-the-link-is-flooded";
  LocalScreen local(marker);
  RunnerOptions options;
  options.write_local = local.writer();
  options.workspace_shells = workspace::ShellOptions{[] { return qv::testing::sh_environment(); }};
  qv::LaunchTarget target{
      "/bin/sh", {"-c", "stty -icanon -echo; echo ready; exec cat"}, "shell", dir.path(), std::nullopt};
  auto proxy_for = std::make_shared<std::optional<test::ThrottledProxy>>();
  // Answers that come slowly on a loaded machine get their time below; the session its own.
  test::RelaySessionHarness s(target, options, platform::TermSize{80, 24}, through(proxy_for), 600s);
  auto& proxy = **proxy_for;
  s.send(proto::HelloV2{{2},
                        {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery,
                         proto::ProtocolCapability::TerminalStreams}});
  s.send(proto::ResumeV2{});
  if (!s.read_until([&] { return s.got<proto::CliMetadata>() && s.model.snapshots > 0; }, "cli_metadata")) return;
  const std::string project_id = *std::get<proto::CliMetadata>(s.received.front()).project_id;
  auto answered = [&](const std::string& id) {
    return std::any_of(s.received.begin(), s.received.end(), [&](const auto& m) {
      auto* r = std::get_if<proto::WorkspaceResponseEnvelope>(&m);
      return r && r->request_id == id;
    });
  };
  s.send(proto::WorkspaceRequestEnvelope{"shell", project_id, ~0ULL, std::nullopt, proto::req::ShellCreate{80, 24}});
  if (!s.read_until([&] { return answered("shell"); }, "the workspace shell")) return;
  s.send(proto::TerminalStreamV2{mirror::kWorkspaceShellStreamId,
                                 proto::TerminalStreamInput{"app-shell", 1, {'y', 'e', 's', '\r'}}});

  const double rss_before = qv::testing::status_mib("VmRSS");
  ASSERT_TRUE(qv::testing::reset_peak_rss());
  auto mark = link::testing::log_mark();
  proxy.throttle(1024, 500ms);
  int previews = 0;
  for (; previews < 40; ++previews) {
    s.send(proto::WorkspaceRequestEnvelope{"preview" + std::to_string(previews), project_id, ~0ULL, std::nullopt,
                                           proto::req::ReadFile{"big.txt", 600000, proto::ImageVariant::Thumbnail}});
    std::this_thread::sleep_for(125ms);
  }
  ASSERT_TRUE(logged(mark, "workspace_request op=read_file")) << "no preview was served";
  s.type_locally(marker);
  EXPECT_TRUE(local.wait_marker(30s)) << "waited 30 s for the local terminal to echo a key typed while the link is "
                                         "flooded with a shell's output and previews";
  // A while longer behind: what the floods keep stays within their bounds, well below what keeping
  // every shell chunk and answer until the link takes them costs by then.
  std::this_thread::sleep_for(3s);
  const double grown = qv::testing::peak_rss_mib() - rss_before;
  EXPECT_LT(grown, 120.0) << "the process grew by " << grown << " MiB while the link was behind";
  std::cerr << "peak resident set grew by " << grown << " MiB while the link was behind\n";

  // The shell's `yes` stopped, the relay reads again: every preview is answered, in the end.
  s.send(proto::TerminalStreamV2{mirror::kWorkspaceShellStreamId, proto::TerminalStreamInput{"app-shell", 2, {3}}});
  proxy.release();
  // Served side by side, so answered in any order. A loaded machine stretches the whole, so the
  // wait asks for progress: each next answer within its own 90 s, all of them within 420 s (inside
  // the session's 600 s, so the checks below name the missing ones).
  auto count_answered = [&] {
    int n = 0;
    for (int i = 0; i < previews; ++i) n += answered("preview" + std::to_string(i)) ? 1 : 0;
    return n;
  };
  const auto give_up = std::chrono::steady_clock::now() + 420s;
  for (int got = count_answered(); got < previews;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    s.read_for(std::min<std::chrono::milliseconds>(90s, left), [&] { return count_answered() > got; });
    const int now = count_answered();
    if (now == got) break;
    got = now;
  }
  for (int i = 0; i < previews; ++i) EXPECT_TRUE(answered("preview" + std::to_string(i))) << "preview" << i;
  qv::testing::kill_child_processes();
  (void)s.finish();
}

// An app that comes back with new keys while the relay is behind: from its first frame it can open
// on, it can open every frame, and its screen comes back whole through a snapshot.
TEST(PairedSlowRelay, AnAppWithNewKeysDuringOutputOnASlowRelayOpensAllItGets) {
  (void)link::testing::relay_test_log();
  qv::testing::TempDir dir;
  const auto stop = dir.path() / "stop";
  qv::LaunchTarget target{"/bin/sh", {"-c", flood_until(stop, "& exec cat")}, "tool", dir.path(), std::nullopt};
  auto proxy_for = std::make_shared<std::optional<test::ThrottledProxy>>();
  test::RelaySessionHarness s(target, {}, std::nullopt, through(proxy_for));
  auto& proxy = **proxy_for;
  s.send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  s.send(proto::ResumeV2{});
  if (!s.read_until([&] { return s.model.snapshots > 0; }, "the first snapshot")) return;
  auto mark = link::testing::log_mark();
  proxy.throttle(1024, 500ms);
  ASSERT_TRUE(logged(mark, "relay link cannot keep up")) << "waited 30 s for the link to fall behind";

  // Frames already in the sockets' buffers were sealed for the app that left; nothing after them.
  s.count_unopened = true;
  s.app_rejoin_with_new_keys();
  s.send(proto::HelloV2{{2}, {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery}});
  s.send(proto::ResumeV2{});
  proxy.release();
  std::ofstream(stop).put('\n');
  std::size_t unopened_before_first = 0;
  s.read_for(60s, [&] {
    if (s.received.size() <= s.rejoined_at.back()) unopened_before_first = s.unopened;
    return s.model.snapshots > 0 && shows(s.model, "output-ended");
  });
  EXPECT_TRUE(s.model.snapshots > 0 && shows(s.model, "output-ended")) << "the new app never got the child's screen";
  EXPECT_EQ(s.unopened, unopened_before_first) << "frames the new app cannot open came after ones it could";
  std::cerr << "frames sealed for the old app: " << s.unopened << "\n";
  qv::testing::kill_child_processes();
  (void)s.finish();
}

}  // namespace paired_slow_relay_test
}  // namespace qv::session
