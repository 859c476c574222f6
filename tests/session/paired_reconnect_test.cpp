// Reconnects while the app types, over the loopback relay: each fault costs one reconnect, and the
// input the reconnect lost comes back from the app rather than setting off another.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link/aead.hpp"
#include "session/relay_harness.hpp"
#include "support/fs.hpp"
#include "support/relay_test_util.hpp"

namespace qv::session {
namespace paired_reconnect_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The highest input of the app's stream the program acknowledged.
std::uint64_t acked(const test::RelaySessionHarness& s) {
  std::uint64_t high = 0;
  for (const auto& m : s.received)
    if (auto* a = std::get_if<proto::InputAckV2>(&m); a && a->input_stream_id == "app")
      high = std::max(high, a->highest_contiguous_input_seq);
  return high;
}

// The room's app as a phone types: one input every 100 ms, and every input from the oldest
// unacknowledged one on sent again once that one's acknowledgement is 500 ms late. When the
// program joins anew the app re-keys, and the input it sends meanwhile is lost on the way, its
// sequence number with it.
class TypingApp {
 public:
  explicit TypingApp(test::RelaySessionHarness& s) : s_(s), rejoins_(s.rejoined_at.size()) {}

  void type_for(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) tick(true);
  }
  // Types for at least `span`, then on until a rejoin has cost an input: on a loaded machine the
  // rejoin can come later than the span.
  bool type_through_a_rejoin(std::chrono::milliseconds span, const char* what) {
    const std::size_t lost_before = lost_;
    type_for(span);
    const auto end = Clock::now() + 30s;
    while (lost_ == lost_before) {
      if (Clock::now() >= end) {
        ADD_FAILURE() << "typed for 30 s more without a rejoin after " << what;
        return false;
      }
      tick(true);
    }
    return true;
  }
  // Ticks on without new input until every input is acknowledged.
  bool until_acknowledged(const char* what) {
    const auto end = Clock::now() + 30s;
    while (acked(s_) < inputs_.size()) {
      if (Clock::now() >= end) {
        ADD_FAILURE() << "waited 30 s for " << what << ": acknowledged " << acked(s_) << " of " << inputs_.size();
        return false;
      }
      tick(false);
    }
    return true;
  }
  std::string typed() const {
    std::string all;
    for (const auto& i : inputs_) all += i;
    return all;
  }
  std::size_t lost() const { return lost_; }

 private:
  void tick(bool type_new) {
    const auto now = Clock::now();
    if (s_.rejoined_at.size() > rejoins_) {
      rejoins_ = s_.rejoined_at.size();
      lose_next_ = true;
    }
    const std::uint64_t a = acked(s_);
    if (a != last_ack_) {
      last_ack_ = a;
      oldest_since_ = now;
    }
    if (type_new) {
      inputs_.push_back(fmt::format("k{};", inputs_.size() + 1));
      const std::uint64_t seq = inputs_.size();
      if (a + 1 == seq) oldest_since_ = now;
      if (std::exchange(lose_next_, false)) {
        ++lost_;
      } else {
        s_.type(seq, inputs_.back());
      }
    }
    if (a < inputs_.size() && now - oldest_since_ >= 500ms) {
      for (std::uint64_t seq = a + 1; seq <= inputs_.size(); ++seq) s_.type(seq, inputs_[seq - 1]);
      oldest_since_ = now;
    }
    // Answered at once, so the read ends even while nothing else comes.
    const std::size_t beats = heartbeats();
    s_.send(proto::Heartbeat{});
    s_.read_for(100ms, [&] { return heartbeats() > beats; });
    std::this_thread::sleep_until(now + 100ms);
  }

  std::size_t heartbeats() const {
    return static_cast<std::size_t>(std::count_if(s_.received.begin(), s_.received.end(), [](const auto& m) {
      return std::holds_alternative<proto::Heartbeat>(m);
    }));
  }

  test::RelaySessionHarness& s_;
  std::size_t rejoins_;
  std::vector<std::string> inputs_;
  std::uint64_t last_ack_ = 0;
  Clock::time_point oldest_since_ = Clock::now();
  bool lose_next_ = false;
  std::size_t lost_ = 0;
};

// Data frames the program cannot open, as a desynced app sends them: more than a run that forces
// a reconnect.
void send_unopenable_frames(test::RelaySessionHarness& s) {
  constexpr auto dir = proto::Direction::AppToCli;
  for (std::uint64_t i = 0; i < 12; ++i) {
    const std::uint64_t seq = (1ull << 40) + i;
    auto frame = proto::encode_outer_frame(proto::DataFrame{s.pairing_uri().room, dir, seq, link::frame_nonce(dir, seq),
                                                            std::vector<std::uint8_t>(64, 0x5a)});
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    s.relay().send_to_cli(*frame);
  }
}

// The app types every 0.1 s through one burst of frames the program cannot open, then through a
// relay that drops the program. Each makes the program rejoin once: the input the rejoin lost is
// waited for until the app sends it again, where each gap it left used to reconnect again (tens
// of reconnects). Every input reaches the child once and in order, and each is acknowledged.
TEST(PairedReconnect, OneFaultWhileTheAppTypesCostsOneRejoinAndNoInput) {
  (void)link::testing::relay_test_log();
  qv::testing::TempDir dir;
  const auto sink = dir.path() / "keys";
  qv::LaunchTarget target{"/bin/sh",
                          {"-c", "stty raw -echo; echo ready; exec cat > '" + sink.string() + "'"},
                          "tool",
                          dir.path(),
                          std::nullopt};
  test::RelaySessionHarness s(target, RunnerOptions{});
  s.on_rejoin = test::RelaySessionHarness::OnRejoin::Resume;
  s.snapshot_on_unusable_patch = true;
  s.send(proto::ResumeV2{});
  ASSERT_TRUE(s.read_until([&] { return s.shows("ready"); }, "the child to be ready"));
  const std::size_t joins_before = s.relay().cli_joins().size();

  TypingApp app(s);
  app.type_for(1s);
  ASSERT_TRUE(app.until_acknowledged("the inputs before any fault"));
  ASSERT_EQ(s.relay().cli_joins().size(), joins_before) << "the program rejoined before any fault";

  send_unopenable_frames(s);
  ASSERT_TRUE(app.type_through_a_rejoin(3s, "the burst"));
  ASSERT_TRUE(app.until_acknowledged("the inputs typed through the burst"));
  const std::size_t after_burst = s.relay().cli_joins().size() - joins_before;

  s.relay().drop_cli();
  ASSERT_TRUE(app.type_through_a_rejoin(3s, "the relay's drop"));
  ASSERT_TRUE(app.until_acknowledged("the inputs typed through the relay's drop"));
  const std::size_t rejoins = s.relay().cli_joins().size() - joins_before;

  EXPECT_GE(after_burst, 1u) << "the burst never made the program rejoin";
  EXPECT_GT(rejoins, after_burst) << "the program did not rejoin after the relay dropped it";
  EXPECT_LE(rejoins, 3u) << "the program rejoined " << rejoins << " times for two faults (" << after_burst
                         << " for the burst)";
  EXPECT_GE(app.lost(), 2u) << "the app lost no input to the rejoins: nothing was there to wait for";

  const std::string want = app.typed();
  const auto end = Clock::now() + 30s;
  while (read_file(sink).size() < want.size() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_file(sink), want) << "the child did not get every input once and in order";

  qv::testing::kill_child_processes();
  auto result = s.finish();
  ASSERT_TRUE(result);
}

}  // namespace paired_reconnect_test
}  // namespace qv::session
