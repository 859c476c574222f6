/*
 * Checks how the terminal colours are chosen from the environment, which palette is used to answer
 * a program's colour queries, and how a colour becomes RGB. load_terminal_theme builds a theme
 * from an Env and a GUI bridge flag, query_palette_for_kind picks from that theme by command kind,
 * and format_osc_color_reply turns one colour of a palette into the reply text. The variables are
 * passed in as a map, so the environment of the test run has no effect.
 */
#include <gtest/gtest.h>

#include "session/theme.hpp"

namespace qv::session {
namespace theme_test {

using Vars = std::map<std::string, std::string, std::less<>>;

// A known theme word wins, with blanks and case ignored; next comes COLORFGBG, and light is the
// last resort. COLORFGBG needs two numbers and uses the last two: "1;2;3" gives foreground 2 and
// background 3, while "15" alone falls back to light.
TEST(Theme, ChoosesTheMirrorPaletteFromTheEnvironment) {
  const auto rgb = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) { return TerminalColor::rgb(r, g, b); };
  struct Case {
    const char* name;
    Vars vars;
    // The cursor is expected in the foreground colour in every case.
    TerminalColor fg, bg, cursor;
  };
  // Numbers from COLORFGBG are turned into RGB where possible: 21 becomes 0, 0, 255, but 300 is
  // outside the table and stays an index.
  const std::vector<Case> cases = {
      {"nothing set: light", {}, rgb(0, 0, 0), rgb(255, 255, 255), rgb(0, 0, 0)},
      {"theme word with blanks",
       {{"QUORVANE_TERMINAL_THEME", "  Dark \t"}},
       rgb(0xEE, 0xEE, 0xEE),
       rgb(0x11, 0x11, 0x11),
       rgb(0xEE, 0xEE, 0xEE)},
      {"unknown word falls through",
       {{"QUORVANE_TERMINAL_THEME", "solarized"}, {"COLORFGBG", "15;0"}},
       rgb(0xF2, 0xF2, 0xF2),
       rgb(0x0C, 0x0C, 0x0C),
       rgb(0xF2, 0xF2, 0xF2)},
      {"theme word wins",
       {{"QUORVANE_TERMINAL_THEME", "light"}, {"COLORFGBG", "15;0"}},
       rgb(0, 0, 0),
       rgb(255, 255, 255),
       rgb(0, 0, 0)},
      {"non-numeric part skipped",
       {{"COLORFGBG", "7;default;0"}},
       rgb(0xCC, 0xCC, 0xCC),
       rgb(0x0C, 0x0C, 0x0C),
       rgb(0xCC, 0xCC, 0xCC)},
      {"colon separates", {{"COLORFGBG", "12:8"}}, rgb(0x3B, 0x78, 0xFF), rgb(0x76, 0x76, 0x76), rgb(0x3B, 0x78, 0xFF)},
      {"one value: light", {{"COLORFGBG", "15"}}, rgb(0, 0, 0), rgb(255, 255, 255), rgb(0, 0, 0)},
      {"last two values",
       {{"COLORFGBG", "1;2;3"}},
       rgb(0x13, 0xA1, 0x0E),
       rgb(0xC1, 0x9C, 0x00),
       rgb(0x13, 0xA1, 0x0E)},
      {"beyond the table stays indexed",
       {{"COLORFGBG", "300;21"}},
       TerminalColor::indexed(300),
       rgb(0, 0, 0xFF),
       TerminalColor::indexed(300)},
      {"invalid utf-8 ignored",
       {{"QUORVANE_TERMINAL_THEME", "dark\xff"}},
       rgb(0, 0, 0),
       rgb(255, 255, 255),
       rgb(0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto theme = load_terminal_theme(qv::Env(c.vars), false);
    EXPECT_EQ(theme.mirror_palette.default_fg, c.fg) << c.name;
    EXPECT_EQ(theme.mirror_palette.default_bg, c.bg) << c.name;
    EXPECT_EQ(theme.mirror_palette.cursor, c.cursor) << c.name;
    // An assert, because the next check reads entry 1. That entry is the same red whichever theme
    // was chosen.
    ASSERT_EQ(theme.mirror_palette.ansi.size(), 16u) << c.name;
    EXPECT_EQ(theme.mirror_palette.ansi[1], rgb(0xC5, 0x0F, 0x1F)) << c.name;
    EXPECT_FALSE(theme.query_palette.has_value()) << c.name;
  }
}

TEST(Theme, QueryPaletteDependsOnBridgeAndKind) {
  Vars vars{{"QUORVANE_TERMINAL_THEME", "dark"}};
  // With the bridge the GUI palette replaces the dark theme asked for, and each kind tried gets it
  // for queries too.
  auto gui = load_terminal_theme(qv::Env(vars), true);
  EXPECT_EQ(gui.mirror_palette, gui_palette());
  for (const char* kind : {"shell", "claude", "codex"})
    EXPECT_EQ(query_palette_for_kind(gui, kind), gui_palette()) << kind;

  // Without the bridge just the exact kind "codex" gets a query palette. Its background is white
  // although the theme is dark.
  auto plain = load_terminal_theme(qv::Env(vars), false);
  auto codex = query_palette_for_kind(plain, "codex");
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(format_osc_color_reply("11", codex->default_bg, *codex), "\x1b]11;rgb:ffff/ffff/ffff\x07");
  EXPECT_FALSE(query_palette_for_kind(plain, "claude").has_value());
  EXPECT_FALSE(query_palette_for_kind(plain, "shell").has_value());
  EXPECT_FALSE(query_palette_for_kind(plain, "Codex").has_value());
}

TEST(Theme, ResolvesColoursToRgb) {
  // Has no entries of its own, so indexed colours come from the built-in table.
  PaletteState bare{TerminalColor::default_color(), TerminalColor::default_color(), TerminalColor::default_color(), {}};
  // Entry 1 names 2 and entry 2 names 1, so following them would go on forever; the lookup must
  // give up with the fallback grey.
  PaletteState looped = bare;
  looped.ansi = {TerminalColor::indexed(0), TerminalColor::indexed(2), TerminalColor::indexed(1)};
  // Entry 1 names itself, which is read as the built-in colour 1 and not as a loop.
  PaletteState self_ref = bare;
  self_ref.ansi = {TerminalColor::indexed(0), TerminalColor::indexed(1)};
  PaletteState fg_set = bare;
  fg_set.default_fg = TerminalColor::indexed(9);
  struct Case {
    const char* name;
    TerminalColor color;
    const PaletteState* palette;
    Rgb want;
  };
  // The cube starts at 16 with levels 0, 95, 135, 175, 215 and 255: 16 + 36 + 12 + 3 has levels 1,
  // 2 and 3, so 95, 135, 175. Greys run from 232 in steps of 10 starting at 8, so 255 is 8 + 23 *
  // 10 = 238, or 0xEE.
  const std::vector<Case> cases = {
      {"cube blue", TerminalColor::indexed(21), &bare, {0, 0, 0xFF}},
      {"cube mixed", TerminalColor::indexed(16 + 36 * 1 + 6 * 2 + 3), &bare, {95, 135, 175}},
      {"grey start", TerminalColor::indexed(232), &bare, {8, 8, 8}},
      {"grey end", TerminalColor::indexed(255), &bare, {0xEE, 0xEE, 0xEE}},
      {"beyond the table", TerminalColor::indexed(300), &bare, {0xEE, 0xEE, 0xEE}},
      {"default without fg", TerminalColor::default_color(), &bare, {0xEE, 0xEE, 0xEE}},
      {"default follows fg", TerminalColor::default_color(), &fg_set, {0xE7, 0x48, 0x56}},
      {"entries pointing at each other", TerminalColor::indexed(1), &looped, {0xEE, 0xEE, 0xEE}},
      {"entry naming itself is the built-in", TerminalColor::indexed(1), &self_ref, {0xC5, 0x0F, 0x1F}},
      {"direct", TerminalColor::rgb(1, 2, 3), &bare, {1, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_color_rgb(c.color, *c.palette, 0), c.want) << c.name;
  // Starting at 9 gives the fallback even for a direct colour, so the limit is applied before the
  // colour is looked at.
  EXPECT_EQ(resolve_color_rgb(TerminalColor::rgb(1, 2, 3), bare, 9), kFallbackColor);

  PaletteState gui = gui_palette();
  // Each 8-bit channel is written twice to fill four hex digits: 0x78 becomes 7878.
  EXPECT_EQ(format_osc_color_reply("12", gui.cursor, gui), "\x1b]12;rgb:f2f2/7878/3f3f\x07");
}

// Splits at semicolons and colons and drops the parts that aren't 16-bit numbers: 70000 is too
// large, 65535 just fits, and a sign without digits is no number, though "+3" is 3.
TEST(Theme, ColorfgbgParts) {
  struct Case {
    std::string in;
    std::vector<std::uint16_t> want;
  };
  for (const auto& [in, want] : std::vector<Case>{{"15;0", {15, 0}},
                                                  {"7;default;0", {7, 0}},
                                                  {"12:8", {12, 8}},
                                                  {";;+3;-;+;70000;65535", {3, 65535}},
                                                  {"", {}}}) {
    EXPECT_EQ(parse_colorfgbg(in), want) << in;
  }
}

}  // namespace theme_test
}  // namespace qv::session
