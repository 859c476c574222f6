#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/local_modes.hpp"

namespace qv::session {
namespace {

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

}  // namespace
}  // namespace qv::session
