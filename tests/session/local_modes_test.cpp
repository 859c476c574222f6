#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/local_modes.hpp"

namespace qv::session {
namespace local_modes_test {

// Only what is still on is switched off, so a child that cleans up after itself gets nothing
// added to its output; sequences split between reads count as whole.
TEST(LocalTerminalModes, SwitchesOffWhatIsStillOnAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string restore;
  };
  const Case cases[] = {
      {"nothing", {"plain text\r\n"}, ""},
      {"a full-screen program that cleaned up",
       {"\x1b[?1049h\x1b[?1h\x1b=\x1b[?25l\x1b[1;24r\x1b[1m", "\x1b[r\x1b[0m\x1b[?25h\x1b[?1l\x1b>\x1b[?1049l"},
       ""},
      {"alternate screen split between reads", {"\x1b[?10", "49h"}, "\x1b[?1049l"},
      {"scroll region, cursor kept", {"\x1b[1;30r"}, "\0337\033[r\0338"},
      {"mouse reports, hidden cursor", {"\x1b[?1000;1006h\x1b[?25l"}, "\x1b[?1000l\x1b[?1006l\x1b[?25h"},
      {"a colour whose index is 0", {"\x1b[38;5;0m"}, "\x1b[0m"},
      {"attributes reset by an empty SGR", {"\x1b[1;31m\x1b[m"}, ""},
      {"in order: screen, margins, input modes, cursor, pen",
       {"\x1b[1;20r\x1b[?1049h\x1b[?2004h\x1b=\x1b[?1h\x1b[?25l\x1b[7m"},
       "\x1b[?1049l\0337\033[r\0338\x1b[?1l\x1b[?2004l\x1b>\x1b[?25h\x1b[0m"},
      {"a full reset", {"\x1b[?1049h\x1b[?2004h\x1b[1;9r\033c"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTerminalModes modes;
    for (const auto& chunk : c.chunks) modes.feed(chunk);
    EXPECT_EQ(modes.restore_sequence(), c.restore);
  }
}

// What a child switches on beyond the usual few is followed too, back to the terminal's default
// (autowrap and the cursor are on by default); a string the output stopped in is ended first.
TEST(LocalTerminalModes, FollowsEveryKindOfModeAndEndsAnOpenString) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string restore;
  };
  const Case cases[] = {
      {"focus reports, synchronized output", "\x1b[?1004;2026h", "\x1b[?1004l\x1b[?2026l"},
      {"autowrap off, then on again", "\x1b[?7l\x1b[?7h", ""},
      {"autowrap off", "\x1b[?7l", "\x1b[?7h"},
      {"origin mode inside the alternate screen", "\x1b[?1049h\x1b[?6h", "\x1b[?6l\x1b[?1049l"},
      {"insert mode, reverse video", "\x1b[4h\x1b[?5h", "\x1b[?5l\x1b[4l"},
      {"line drawing, G1 shifted in", "\x1b(0\x1b)0\x0e", "\x0f\x1b(B\x1b)B"},
      {"line drawing switched back", "\x1b(0x\x1b(B", ""},
      {"cursor style", "\x1b[5 q", "\x1b[0 q"},
      {"modifyOtherKeys, then reset", "\x1b[>4;2m\x1b[>4m", ""},
      {"modifyOtherKeys", "\x1b[>4;2m", "\x1b[>4m"},
      {"kitty flags pushed twice, popped once", "\x1b[>1u\x1b[>3u\x1b[<u", "\x1b[<1u"},
      {"kitty flags on the alternate screen", "\x1b[>1u\x1b[?1049h\x1b[>5u", "\x1b[<1u\x1b[?1049l\x1b[<1u"},
      {"hyperlink left open", "\x1b]8;;http://x/\x1b\\text", "\x1b]8;;\x1b\\"},
      {"hyperlink closed", "\x1b]8;;http://x/\x1b\\text\x1b]8;;\x1b\\", ""},
      {"background colour", "\x1b]11;#000000\x07", "\x1b]111\x1b\\"},
      {"colour asked, not set", "\x1b]11;?\x07", ""},
      {"a soft reset", "\x1b[4h\x1b=\x1b[?6h\x1b[!p\x1b[?1004h", "\x1b[?1004l"},
      {"inside a DCS", "\x1b[?2004h\x1bPq#0;2", "\x18\x1b\\\x1b[?2004l"},
      {"inside an OSC", "\x1b[?2004h\x1b]2;tit", "\x18\x1b\\\x1b[?2004l"},
      {"inside a CSI", "\x1b[?2004h\x1b[1;3", "\x18\x1b[?2004l"},
      {"a full reset", "\x1b[?7l\x1b[4h\x1b(0\x1b[>1u\x1b[5 q\033c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTerminalModes modes;
    // Split mid-way: the sequences count as whole.
    modes.feed(std::string_view(c.bytes).substr(0, c.bytes.size() / 2));
    modes.feed(std::string_view(c.bytes).substr(c.bytes.size() / 2));
    EXPECT_EQ(modes.restore_sequence(), c.restore);
  }
}

// Output that stopped inside a string or a sequence leaves the terminal taking what follows (the
// shell's prompt) for its content: ended with nothing else on too, a string dropped by CAN and
// then ST (a query cut short must not be answered into the shell), a sequence by CAN; output that
// ended between sequences gets nothing.
TEST(LocalTerminalModes, EndsAStringOrSequenceTheOutputStoppedIn) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string restore;
  };
  const Case cases[] = {
      {"DCS", "\x1bP1$r", "\x18\x1b\\"},
      {"OSC", "\x1b]0;title", "\x18\x1b\\"},
      {"APC", "\x1b_Gf=24;AAAA", "\x18\x1b\\"},
      {"PM", "\x1b^note", "\x18\x1b\\"},
      {"SOS", "\x1bXtext", "\x18\x1b\\"},
      {"an ESC inside a DCS", "\x1bPq#0\x1b", "\x18"},
      {"ESC", "\x1b", "\x18"},
      {"ESC with an intermediate", "text\x1b(", "\x18"},
      {"a CSI cut short", "\x1b[1;3", "\x18"},
      {"a CSI with only its marker", "\x1b[?", "\x18"},
      {"an OSC query cut short", "\x1b]10;?", "\x18\x1b\\"},
      {"an OSC with a mode on", "\x1b[?2004h\x1b]0;title", "\x18\x1b\\\x1b[?2004l"},
      {"DCS ended", "\x1bP1$r\x1b\\", ""},
      {"OSC ended by BEL", "\x1b]0;title\x07", ""},
      {"OSC cancelled", "\x1b]0;title\x18", ""},
      {"a CSI ended", "\x1b[1;31mred\x1b[m", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t split : {c.bytes.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (split == 1 ? ", fed one byte first" : ""));
      LocalTerminalModes modes;
      modes.feed(std::string_view(c.bytes).substr(0, split));
      modes.feed(std::string_view(c.bytes).substr(split));
      EXPECT_EQ(modes.restore_sequence(), c.restore);
    }
  }
}

// After a stop, what was switched off comes back on: fed to a fresh follower after the restore,
// the switch back on leaves exactly the same to switch off again.
TEST(LocalTerminalModes, SwitchesBackOnWhatItSwitchedOff) {
  const std::string bytes =
      "\x1b[1;20r\x1b[?1049h\x1b[?1000;1006;2004;1004h\x1b[?7l\x1b=\x1b[?1h\x1b[?25l\x1b(0\x1b)0\x0e\x1b[5 "
      "q\x1b[>4;2m\x1b[>1u\x1b[4h";
  LocalTerminalModes child;
  child.feed(bytes);
  const std::string reenter = child.reenter_sequence();
  EXPECT_EQ(reenter.find("\x1b[?1049h"), 0u) << "the alternate screen first: entering it clears it";
  LocalTerminalModes again;
  again.feed(child.restore_sequence());
  again.feed(reenter);
  std::string expected = child.restore_sequence();
  EXPECT_EQ(again.restore_sequence(), expected);
  EXPECT_TRUE(LocalTerminalModes().reenter_sequence().empty());
}

}  // namespace local_modes_test
}  // namespace qv::session
