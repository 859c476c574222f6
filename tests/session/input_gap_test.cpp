// Gaps in the app's input after a reconnect: one the reconnect explains waits for the app to send
// the input again, each further reconnect for it later than the last; any other gap reconnects
// at once.
#include <gtest/gtest.h>

#include <vector>

#include "session/input_gap.hpp"

namespace qv::session {
namespace input_gap_test {

using namespace std::chrono_literals;
using Clock = InputGapWait::Clock;
const Clock::time_point T0 = Clock::time_point{} + 1000s;

// The program reconnected with the app's stream "app" taken up to 50; gaps come 100 ms later.
TEST(InputGapWait, OnlyTheInputTheReconnectLostIsWaitedFor) {
  struct Case {
    const char* what;
    std::string stream;
    std::uint64_t highest;
    Clock::time_point at;
  } cases[] = {
      {"the input after the one taken at the reconnect", "app", 50, T0 + kGapResendWait},
      {"input missing since after the reconnect", "app", 51, T0 + 100ms},
      {"input of another stream", "other", 50, T0 + 100ms},
  };
  for (const auto& c : cases) {
    InputGapWait w;
    EXPECT_EQ(w.reconnect_at(c.stream, c.highest, T0 + 100ms), T0 + 100ms) << c.what << ", before any reconnect";
    w.reconnected(std::string("app"), 50, T0);
    EXPECT_EQ(w.reconnect_at(c.stream, c.highest, T0 + 100ms), c.at) << c.what;
  }
  InputGapWait none;
  none.reconnected(std::nullopt, 0, T0);
  EXPECT_EQ(none.reconnect_at("app", 0, T0 + 100ms), T0 + 100ms) << "a reconnect before any input";
}

// The app never sends the input again: each reconnect for it waits longer than the one before, as
// the relay back-off does, and none comes sooner than the app is given to resend. Input taken
// meanwhile starts the count anew.
TEST(InputGapWait, ReconnectsForTheSameMissingInputBackOff) {
  InputGapWait w;
  Clock::time_point t = T0;
  std::vector<Clock::duration> spacing;
  for (int n = 0; n < 8; ++n) {
    const Clock::time_point at = w.reconnect_at("app", 50, t + 100ms);
    if (n > 0) spacing.push_back(at - t);
    w.reconnected(std::string("app"), 50, at);
    t = at;
  }
  const std::vector<Clock::duration> expected = {2s, 2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(spacing, expected);

  w.reconnected(std::string("app"), 60, t + 1s);
  EXPECT_EQ(w.wait(), kGapResendWait);
  EXPECT_EQ(w.reconnect_at("app", 60, t + 2s), t + 1s + kGapResendWait);
}

}  // namespace input_gap_test
}  // namespace qv::session
