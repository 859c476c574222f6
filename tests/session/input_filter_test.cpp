#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/input_filter.hpp"

namespace qv::session {
namespace input_filter_test {

using namespace std::chrono_literals;
const InputClock::time_point T0{};

struct Read {
  std::string bytes;
  std::chrono::milliseconds at{0};
};

struct FilterCase {
  const char* name;
  std::vector<Read> reads;
  std::string kept;
  unsigned ctrl_g;
  std::string carry_after;
};

FilteredInput run_reads(ConsoleInputFilter& f, const std::vector<Read>& reads) {
  FilteredInput all;
  for (const auto& r : reads) {
    auto out = filter_console_input(f, r.bytes, T0 + r.at);
    all.kept += out.kept;
    all.ctrl_g += out.ctrl_g;
  }
  return all;
}

TEST(InputFilter, DropsRepliesKeepsKeysAndCountsCtrlG) {
  const std::vector<FilterCase> cases = {
      {"ctrl_g_between_letters",
       {{"a\x07"
         "b"}},
       "ab",
       1,
       ""},
      {"two_ctrl_g", {{"\x07\x07"}}, "", 2, ""},
      {"focus_reports_dropped_arrow_kept", {{"\x1b[I\x1b[A\x1b[O"}}, "\x1b[A", 0, ""},
      {"window_size_report_dropped", {{"\x1b[8;40;120t"}}, "", 0, ""},
      {"other_final_kept", {{"\x1b[8;40;120q"}}, "\x1b[8;40;120q", 0, ""},
      {"device_attributes_dropped", {{"\x1b[?62;22c\x1b[>1;10;0c"}}, "", 0, ""},
      {"plain_csi_c_kept", {{"\x1b[c"}}, "\x1b[c", 0, ""},
      {"mode_report_dropped", {{"\x1b[?2004;1$y"}}, "", 0, ""},
      {"x_report_dropped", {{"\x1b[2;1;1;128;128;1;0x"}}, "", 0, ""},
      {"osc_bel_dropped", {{"x\x1b]11;rgb:0000/0000/0000\x07y"}}, "xy", 0, ""},
      {"osc_st_dropped", {{"\x1b]10;rgb:ffff/ffff/ffff\x1b\\z"}}, "z", 0, ""},
      {"dcs_pm_apc_dropped", {{"\x1bP1$r0m\x1b\\\x1b^x\x07\x1b_y\x1b\\k"}}, "k", 0, ""},
      {"esc_inside_string_belongs_to_it",
       {{"\x1b]2;a\x1b"
         "b\x07q"}},
       "q",
       0,
       ""},
      {"alt_key_keeps_esc",
       {{"\x1b"
         "f"}},
       "\x1b"
       "f",
       0,
       ""},
      {"reply_split_over_reads_dropped_whole",
       {{"\x1b]11;rgb:1"},
        {"111/2222/3333\x07"
         "ok",
         5ms}},
       "ok",
       0,
       ""},
      {"csi_split_over_reads", {{"\x1b["}, {"A", 10ms}}, "\x1b[A", 0, ""},
      {"lone_esc_then_bracket_soon", {{"\x1b"}, {"[B", 20ms}}, "\x1b[B", 0, ""},
      {"unfinished_osc_held", {{"a\x1b]11;rgb"}}, "a", 0, "\x1b]11;rgb"},
      {"lone_esc_held_briefly", {{"\x1b"}}, "", 0, "\x1b"},
      // Alt+] then typing: once the hold has outlived its bound the bytes are typed text,
      // and Ctrl+G is a mode switch, not a string terminator.
      {"alt_bracket_then_ctrl_g_later", {{"\x1b]"}, {"ls\x07", 300ms}}, "\x1b]ls", 1, ""},
      {"stale_lone_esc_then_bracket", {{"\x1b"}, {"[B", 60ms}}, "\x1b[B", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleInputFilter f;
    auto out = run_reads(f, c.reads);
    EXPECT_EQ(out.kept, c.kept);
    EXPECT_EQ(out.ctrl_g, c.ctrl_g);
    EXPECT_EQ(f.carry, c.carry_after);
  }
}

TEST(InputFilter, LoneEscReachesChildAfterShortDelay) {
  ConsoleInputFilter f;
  EXPECT_EQ(filter_console_input(f, "\x1b", T0).kept, "");
  ASSERT_TRUE(filter_deadline(f));
  EXPECT_EQ(*filter_deadline(f), T0 + kLoneEscDelay);
  EXPECT_EQ(flush_console_input(f, T0 + 49ms), FilteredInput{});
  EXPECT_EQ(flush_console_input(f, T0 + 50ms), (FilteredInput{"\x1b", 0}));
  EXPECT_FALSE(filter_deadline(f));
  // What follows later is ordinary typing.
  EXPECT_EQ(filter_console_input(f, "[A", T0 + 80ms).kept, "[A");
}

TEST(InputFilter, HeldStringIsBoundedInTimeAndNeverEatsCtrlG) {
  ConsoleInputFilter f;
  filter_console_input(f, "\x1b]", T0);
  filter_console_input(f, "abc", T0 + 100ms);
  // The hold is measured from the start of the sequence, not the last read.
  EXPECT_EQ(*filter_deadline(f), T0 + kHeldSequenceMaxAge);
  auto out = flush_console_input(f, T0 + kHeldSequenceMaxAge);
  EXPECT_EQ(out.kept, "\x1b]abc");
  EXPECT_TRUE(f.carry.empty());
  // A stale hold is released before the new bytes are scanned.
  ConsoleInputFilter g;
  filter_console_input(g, "\x1bPx", T0);
  auto later = filter_console_input(g, "\x1b]y", T0 + 300ms);
  EXPECT_EQ(later.kept, "\x1bPx");
  EXPECT_EQ(g.carry, "\x1b]y");
  auto bel = filter_console_input(g, "\x07", T0 + 301ms);  // the fresh hold still ends on its BEL
  EXPECT_EQ(bel, FilteredInput{});
}

TEST(InputFilter, HeldStringIsBoundedInSize) {
  ConsoleInputFilter f;
  std::string big = "\x1b]" + std::string(kHeldSequenceMaxBytes, 'p');
  auto out = filter_console_input(f, big + "\x07", T0);
  // One complete string is dropped whatever its size ...
  EXPECT_EQ(out, FilteredInput{});
  // ... but an unfinished one past the bound is released as typing.
  out = filter_console_input(f, big, T0);
  EXPECT_EQ(out.kept, big);
  EXPECT_TRUE(f.carry.empty());
  // Released bytes are scanned again: a later complete sequence in them is still recognised.
  std::string mixed = "\x1b]" + std::string(kHeldSequenceMaxBytes, 'q') + "\x1b[I\x1b]7;x";
  out = filter_console_input(f, mixed, T0);
  EXPECT_EQ(out.kept, "\x1b]" + std::string(kHeldSequenceMaxBytes, 'q'));
  EXPECT_EQ(f.carry, "\x1b]7;x");
}

}  // namespace input_filter_test
}  // namespace qv::session
