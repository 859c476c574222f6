// Reconnects after runs of frames that fail: spaced by the relay back-off while the failures go
// on, at once again after frames have opened for as long as the pause without a failure.
#include <gtest/gtest.h>

#include <vector>

#include "session/desync_backoff.hpp"

namespace qv::session {
namespace desync_backoff_test {

using namespace std::chrono_literals;
using Clock = DesyncBackoff::Clock;
const Clock::time_point T0 = Clock::time_point{} + 1000s;

// A stale app's frames fail every 100 ms on every connection, and the frames of the app that
// holds the room open in between: each reconnect keeps a growing pause from the last one.
TEST(DesyncBackoff, ReconnectsAfterFailuresAreSpacedWhileTheFailuresGoOn) {
  DesyncBackoff b;
  Clock::time_point t = T0;
  std::vector<Clock::duration> spacing;
  Clock::time_point last = T0;
  for (int n = 0; n < 8; ++n) {
    Clock::time_point at;
    for (;;) {
      b.frame_failed(t);
      b.frame_opened(t + 50ms);
      t += 100ms;
      at = b.reconnect_at(t);
      if (at <= t) break;
    }
    spacing.push_back(n == 0 ? Clock::duration(0) : at - last);
    b.reconnected(t);
    last = t;
  }
  // Measured at the first failure on or after the instant the back-off allows.
  const std::vector<Clock::duration> expected = {0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  ASSERT_EQ(spacing.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_GE(spacing[i], expected[i]) << "reconnect " << i;
    EXPECT_LT(spacing[i], expected[i] + 101ms) << "reconnect " << i;
  }
  EXPECT_EQ(b.pause(), 30s);
}

// Once the failures stop, frames that open for as long as the pause end the run: the next
// desync reconnects at once, as the first one did. Until then the pause stands.
TEST(DesyncBackoff, FramesOpeningForThePauseEndTheRun) {
  struct Case {
    const char* name;
    int runs;  // reconnects before the failures stop
    Clock::duration quiet;
    bool ended;
  } cases[] = {
      {"one mended desync, opened at once", 1, 10ms, false},
      {"one mended desync, opened a pause later", 1, 1s, true},
      {"four reconnects, opened within the pause", 4, 4s, false},
      {"four reconnects, opened a pause later", 4, 8s, true},
  };
  for (const auto& c : cases) {
    DesyncBackoff b;
    Clock::time_point t = T0;
    for (int n = 0; n < c.runs; ++n) {
      b.frame_failed(t);
      t = b.reconnect_at(t);
      b.reconnected(t);
    }
    b.frame_failed(t);
    const auto pause = b.pause();
    b.frame_opened(t + c.quiet);
    const Clock::time_point next = t + c.quiet + 1ms;
    b.frame_failed(next);
    if (c.ended) {
      EXPECT_EQ(b.reconnect_at(next), next) << c.name;
      EXPECT_EQ(b.pause(), 0s) << c.name;
    } else {
      EXPECT_EQ(b.pause(), pause) << c.name;
      EXPECT_GT(b.reconnect_at(next), next) << c.name;
    }
  }
}

// A reconnect slower than the pause: the frames of the app that holds the room open first on the
// new connection, before the refused app's next failures, and do not show that it helped.
TEST(DesyncBackoff, FramesOpeningJustAfterASlowReconnectDoNotEndTheRun) {
  DesyncBackoff b;
  b.frame_failed(T0);
  b.reconnected(T0 + 3s);
  b.frame_opened(T0 + 3s + 10ms);
  const Clock::time_point next = T0 + 3s + 20ms;
  b.frame_failed(next);
  EXPECT_EQ(b.pause(), 1s);
  EXPECT_EQ(b.reconnect_at(next), T0 + 4s);
}

}  // namespace desync_backoff_test
}  // namespace qv::session
