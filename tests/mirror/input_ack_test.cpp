// The input acknowledgement state of one terminal stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mirror/input_ack.hpp"
#include "mirror/stream.hpp"

namespace qv::mirror {
namespace input_ack_test {

using proto::default_input_stream_id;
using proto::InputAckV2;

// Resetting to the id the state already follows keeps its count, while a different id puts the
// count back to 0. A fresh state already acknowledges as {"legacy", 0}.
TEST(InputAckStateTest, RebindsOnlyOnANewStream) {
  InputAckState st;
  EXPECT_EQ(make_input_ack(st), (InputAckV2{"legacy", 0}));
  reset_input_ack_for_stream(st, default_input_stream_id());
  EXPECT_EQ(st.input_stream_id, std::optional<std::string>("legacy"));
  EXPECT_EQ(st.highest_contiguous_input_seq, 0u);
  // Set by hand so the next reset has something to lose: with the same id the 5 has to survive.
  st.highest_contiguous_input_seq = 5;
  reset_input_ack_for_stream(st, "legacy");
  EXPECT_EQ(st.highest_contiguous_input_seq, 5u);
  reset_input_ack_for_stream(st, "");
  EXPECT_EQ(st.input_stream_id, std::optional<std::string>(""));
  EXPECT_EQ(st.highest_contiguous_input_seq, 0u);
  st.highest_contiguous_input_seq = 2;
  reset_input_ack_for_stream(st, "other");
  EXPECT_EQ(make_input_ack(st), (InputAckV2{"other", 0}));
}

// One state through input events (accept) and the app's views from resumes and resizes (raise),
// the way both terminal streams drive it.
TEST(InputAckStateTest, AcceptsEachNumberOnceInOrderPerStream) {
  // At this value the expected number stays where it is, since adding 1 would wrap to 0.
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  enum class Op { Accept, Raise };
  struct Step {
    const char* name;
    Op op;
    std::string stream;
    uint64_t n;
    // Raise steps leave this at {} and the loop never compares it.
    InputDecision decision;  // for Accept
    // The state after the step, checked even when the input was not taken.
    InputAckV2 ack;
    // The next number the stream would take: ack plus 1, except at kTop.
    uint64_t expected;
  };
  // All steps share one state, so their order matters and each row starts from the ack of the row
  // before. On A, 1 is taken, 3 is a gap that leaves the ack at 1, then 2 is taken. Moving to B
  // forgets A's count, so A's 3 later meets a fresh count and is a gap with ack 0.
  const std::vector<Step> steps = {
      {"zero is never taken", Op::Accept, "A", 0, InputDecision::Duplicate, {"A", 0}, 1},
      {"first", Op::Accept, "A", 1, InputDecision::Accept, {"A", 1}, 2},
      {"replay", Op::Accept, "A", 1, InputDecision::Duplicate, {"A", 1}, 2},
      {"skip ahead", Op::Accept, "A", 3, InputDecision::Gap, {"A", 1}, 2},
      {"the missing one", Op::Accept, "A", 2, InputDecision::Accept, {"A", 2}, 3},
      {"new stream counts from 1", Op::Accept, "B", 1, InputDecision::Accept, {"B", 1}, 2},
      {"back to the old stream starts over: a gap", Op::Accept, "A", 3, InputDecision::Gap, {"A", 0}, 1},
      {"the app has seen 5", Op::Raise, "A", 5, {}, {"A", 5}, 6},
      {"at the app's view", Op::Accept, "A", 5, InputDecision::Duplicate, {"A", 5}, 6},
      {"after the app's view", Op::Accept, "A", 6, InputDecision::Accept, {"A", 6}, 7},
      {"a lower view never lowers", Op::Raise, "A", 2, {}, {"A", 6}, 7},
      {"a view of a new stream", Op::Raise, "C", 0, {}, {"C", 0}, 1},
      {"near the top", Op::Raise, "C", kTop - 1, {}, {"C", kTop - 1}, kTop},
      {"the top number", Op::Accept, "C", kTop, InputDecision::Accept, {"C", kTop}, kTop},
      {"no wrap to zero", Op::Accept, "C", 0, InputDecision::Duplicate, {"C", kTop}, kTop},
      {"top replayed", Op::Accept, "C", kTop, InputDecision::Duplicate, {"C", kTop}, kTop},
  };
  InputAckState st;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.op == Op::Accept) {
      EXPECT_EQ(accept_input(st, s.stream, s.n), s.decision);
    } else {
      raise_input_ack(st, s.stream, s.n);
    }
    // Checked after Duplicate and Gap too, because a new stream id moves the state even when the
    // input is refused.
    EXPECT_EQ(make_input_ack(st), s.ack);
    EXPECT_EQ(expected_input_seq(st), s.expected);
  }
  EXPECT_EQ(to_string(InputDecision::Accept), "Accept");
  EXPECT_EQ(to_string(InputDecision::Duplicate), "Duplicate");
  EXPECT_EQ(to_string(InputDecision::Gap), "Gap");
}

// The session's terminal decides a step before its bytes are queued and changes only when the
// step is taken, so input the child's queue refused is decided the same way again.
TEST(MainTerminalStreamTest, ChangesOnlyWhenAStepIsTaken) {
  auto input = [](std::string stream, uint64_t seq) { return proto::InputEventV2{std::move(stream), seq, {'k'}}; };
  MainTerminalStream t;
  // Deciding only works out the step; t stays as it was until take_main_terminal_input is given
  // the result.
  auto first = decide_main_terminal_input(t, input("A", 1));
  EXPECT_EQ(first.decision, InputDecision::Accept);
  // This is the acknowledgement as it will stand once the step is taken, not the one t would give
  // now.
  EXPECT_EQ(first.ack, (InputAckV2{"A", 1}));
  EXPECT_EQ(t.input_ack, InputAckState{});  // refused by the queue: nothing changed
  auto again = decide_main_terminal_input(t, input("A", 1));
  EXPECT_EQ(again.decision, InputDecision::Accept);
  take_main_terminal_input(t, again);
  EXPECT_EQ(make_input_ack(t.input_ack), (InputAckV2{"A", 1}));

  // A duplicate still carries the current acknowledgement, unlike the gap below.
  auto dup = decide_main_terminal_input(t, input("A", 1));
  EXPECT_EQ(dup.decision, InputDecision::Duplicate);
  EXPECT_EQ(dup.ack, (InputAckV2{"A", 1}));

  // A gap sends no acknowledgement; taken, the stream still follows the event's id.
  auto gap = decide_main_terminal_input(t, input("B", 2));
  EXPECT_EQ(gap.decision, InputDecision::Gap);
  EXPECT_FALSE(gap.ack.has_value());
  take_main_terminal_input(t, gap);
  // B starts from 0, and the 1 reached on A is gone.
  EXPECT_EQ(make_input_ack(t.input_ack), (InputAckV2{"B", 0}));

  // A view of 4 lifts B from 0 to 4, which makes 5 the next number. That 5 is decided but not
  // taken, so after the lower view of 1 the state still says 4.
  follow_main_terminal_view(t, "B", 4);
  EXPECT_EQ(decide_main_terminal_input(t, input("B", 5)).ack, (InputAckV2{"B", 5}));
  follow_main_terminal_view(t, "B", 1);
  EXPECT_EQ(make_input_ack(t.input_ack), (InputAckV2{"B", 4}));
}

}  // namespace input_ack_test
}  // namespace qv::mirror
