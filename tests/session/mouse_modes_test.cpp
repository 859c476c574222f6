/*
 * Checks both directions of mouse wheel handling: which mouse reports a child's output has asked
 * for, and how wheel reports on their way to the child are turned into that form. Output goes
 * chunk by chunk into a MouseModeState, whose carry joins a sequence cut between two calls, and
 * the encoding is read from that state. The rewriting tests take no state: each case names its
 * encoding directly, so a failure there is not a failure of the mode tracking.
 */
#include <gtest/gtest.h>

#include "session/mouse_modes.hpp"

namespace qv::session {
namespace mouse_modes_test {

const std::string ESC = "\x1b";

// One state lives through all the chunks and is read only after the last, so a split sequence
// counts only if the state carried its first part over.
WheelEncoding track(const std::vector<std::string>& chunks, MouseModeState& st) {
  for (const auto& c : chunks) track_mouse_modes(st, c);
  return read_wheel_encoding(st);
}

TEST(MouseModes, FollowsTrackingAndEncodingModesAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    WheelEncoding want;
  };
  // Tracking (9, 1000, 1002 or 1003) decides whether there are reports at all; 1006 or 1016 then
  // gives Sgr, ahead of 1015 for Urxvt, with X10 when none of these is on.
  const std::vector<Case> cases = {
      {"nothing", {"plain text"}, WheelEncoding::Disabled},
      {"tracking and sgr", {ESC + "[?1000;1006h"}, WheelEncoding::Sgr},
      {"sgr off again leaves x10", {ESC + "[?1000;1006h", ESC + "[?1006l"}, WheelEncoding::X10},
      {"split after the parameter start", {"ab" + ESC + "[?10", "00h"}, WheelEncoding::X10},
      {"split inside the introducer", {ESC, "[", "?1002h"}, WheelEncoding::X10},
      {"urxvt", {ESC + "[?1003h" + ESC + "[?1015h"}, WheelEncoding::Urxvt},
      {"sgr wins over urxvt", {ESC + "[?9;1015;1016h"}, WheelEncoding::Sgr},
      {"utf8 encoding is ignored", {ESC + "[?1000;1005h"}, WheelEncoding::X10},
      {"tracking off", {ESC + "[?1000h", "x" + ESC + "[?1000l"}, WheelEncoding::Disabled},
      {"other final byte", {ESC + "[?1000p"}, WheelEncoding::Disabled},
      {"parameter must match exactly", {ESC + "[?10000h" + ESC + "[?01000h"}, WheelEncoding::Disabled},
      // Longer than the carry: dropped, so its final "h" in the next chunk changes nothing.
      {"overlong unfinished sequence", {ESC + "[?1000;" + std::string(70, '1'), "h"}, WheelEncoding::Disabled},
  };
  for (const auto& c : cases) {
    MouseModeState st;
    EXPECT_EQ(track(c.chunks, st), c.want) << c.name;
    // The overlong case leaves 78 bytes unfinished (8 and then 70 digits), so output that never
    // ends a sequence cannot grow the carry past 64.
    EXPECT_LE(st.carry.size(), 64u) << c.name;
  }
}

TEST(MouseModes, AnySplitOfTheOutputEndsInTheSameModes) {
  // Each prefix of the stream ends in a different state, so a lost or doubled sequence shows.
  const std::string stream = "text" + ESC + "[?1000h" + ESC + "[1m" + ESC + "[?1006;25h more " + ESC + "[?1006l" + ESC +
                             "[?1015h" + ESC + "(B" + ESC + "[?1016h" + ESC + "[?1003;1016l";
  for (std::size_t end = 0; end <= stream.size(); ++end) {
    MouseModeState whole;
    track_mouse_modes(whole, stream.substr(0, end));
    const std::string prefix = stream.substr(0, end);
    // Both ends are included: a cut at 0 or at the full length feeds an empty chunk, which must
    // change nothing.
    for (std::size_t cut = 0; cut <= prefix.size(); ++cut) {
      MouseModeState split;
      track_mouse_modes(split, prefix.substr(0, cut));
      track_mouse_modes(split, prefix.substr(cut));
      ASSERT_EQ(read_wheel_encoding(split), read_wheel_encoding(whole)) << end << "/" << cut;
      // The flags are compared one by one because the encoding hides some: with sgr on, a wrong
      // urxvt would still read as Sgr.
      ASSERT_EQ(split.tracking, whole.tracking);
      ASSERT_EQ(split.sgr, whole.sgr);
      ASSERT_EQ(split.urxvt, whole.urxvt);
    }
  }
}

TEST(MouseModes, RewritesPlainWheelReportsToTheChildsEncoding) {
  struct Case {
    const char* name;
    std::string in;
    WheelEncoding enc;
    std::string out;
    // Counts plain wheel reports recognised, including one dropped under Disabled and those Sgr
    // leaves byte for byte the same.
    std::uint64_t count;
  };
  const std::string up = ESC + "[<64;10;5M";
  // X10 adds 32 to each value: 64;10;5 becomes bytes 96, 42, 37, and column 300 is capped at 255.
  // Urxvt adds 32 to the button only, so 65 becomes 97.
  const std::vector<Case> cases = {
      {"disabled drops", "a" + up + "b", WheelEncoding::Disabled, "ab", 1},
      {"x10", up, WheelEncoding::X10, ESC + "[M" + std::string{char(96), char(42), char(37)}, 1},
      {"x10 far column", ESC + "[<65;300;222M", WheelEncoding::X10,
       ESC + "[M" + std::string{char(97), char(255), char(254)}, 1},
      {"urxvt", ESC + "[<65;10;5M", WheelEncoding::Urxvt, ESC + "[97;10;5M", 1},
      {"sgr normalises", ESC + "[<+64;0;0M", WheelEncoding::Sgr, ESC + "[<64;1;1M", 1},
      {"zero coordinates raised", ESC + "[<65;0;0M", WheelEncoding::Urxvt, ESC + "[97;1;1M", 1},
      {"shift wheel untouched", ESC + "[<68;10;5M", WheelEncoding::Disabled, ESC + "[<68;10;5M", 0},
      {"click untouched", ESC + "[<0;10;5M", WheelEncoding::Disabled, ESC + "[<0;10;5M", 0},
      {"release form untouched", ESC + "[<64;10;5m", WheelEncoding::Disabled, ESC + "[<64;10;5m", 0},
      {"two fields", ESC + "[<64;10M", WheelEncoding::Disabled, ESC + "[<64;10M", 0},
      {"four fields", ESC + "[<64;1;2;3M", WheelEncoding::Disabled, ESC + "[<64;1;2;3M", 0},
      {"sign alone", ESC + "[<64;+;5M", WheelEncoding::Disabled, ESC + "[<64;+;5M", 0},
      {"parameters too long", ESC + "[<64;00000010;000005M", WheelEncoding::Disabled, ESC + "[<64;00000010;000005M", 0},
      {"unfinished", ESC + "[<64;1", WheelEncoding::Disabled, ESC + "[<64;1", 0},
      {"several in order", "x" + up + "y" + up + "z", WheelEncoding::Sgr, "x" + up + "y" + up + "z", 2},
      {"empty", "", WheelEncoding::Sgr, "", 0},
  };
  for (const auto& c : cases) {
    auto r = rewrite_wheel_input(c.in, c.enc);
    EXPECT_EQ(r.bytes, c.out) << c.name;
    EXPECT_EQ(r.rewritten, c.count) << c.name;
  }
}

}  // namespace mouse_modes_test
}  // namespace qv::session
