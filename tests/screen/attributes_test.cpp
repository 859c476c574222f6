// SGR: what the pen puts into printed and erased cells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/screen.hpp"

namespace qv::screen {
namespace attributes_test {

// Feeds escape sequences to small Emulators and reads back the colours and style bits left in the
// cells. A table of SGR strings drives one parameterised test, where a single printed x shows the
// pen each string leaves behind. The Pen tests then follow that pen through erasing, inserting,
// deleting, wide characters and a saved cursor. Colour equality and character widths are checked
// directly, without an Emulator. Tests that need a screen build their own, so no pen or cursor
// passes from one case to the next.
struct SgrCase {
  const char* sgr;  // parameters between ESC [ and m, applied in order
  ScreenColor fg;
  ScreenColor bg;
  uint8_t style;
};

// GoogleTest finds this overload through the argument's namespace; without it a failing case would
// be shown as the raw bytes of the struct.
void PrintTo(const SgrCase& c, std::ostream* os) { *os << "ESC[" << c.sgr; }

const ScreenColor kDef{};
ScreenColor idx(uint8_t i) { return ScreenColor::indexed(i); }

// Unsupported codes are skipped, but a bad colour ends its sequence: in 1;38;5;300;4m the bold
// stays and the underline is not reached. The next sequence starts afresh, so 1;38;7;1m followed
// by ESC[4m gives bold and underline.
std::vector<SgrCase> sgr_cases() {
  return {
      {"m", kDef, kDef, 0},
      {"1m", kDef, kDef, kBold},
      {"2m", kDef, kDef, kDim},
      {"1;2m", kDef, kDef, kDim},  // bold and dim exclude each other
      {"2;1m", kDef, kDef, kBold},
      {"1;3;4;7m", kDef, kDef, kBold | kItalic | kUnderline | kInverse},
      {"1;3;4;7;22;23;24;27m", kDef, kDef, 0},
      {"2;22m", kDef, kDef, 0},
      {"1;31;42m\x1b[0m", kDef, kDef, 0},
      {"1;31;42m\x1b[m", kDef, kDef, 0},
      {"31;42m", idx(1), idx(2), 0},
      {"37;47m", idx(7), idx(7), 0},
      {"90;107m", idx(8), idx(15), 0},
      {"97;100m", idx(15), idx(8), 0},
      {"31;42;39;49m", kDef, kDef, 0},
      {"5;6;8;9;21;53;1m", kDef, kDef, kBold},  // unsupported values skipped, the rest applied
      {"38;5;200m", idx(200), kDef, 0},
      {"48;5;17;1m", kDef, idx(17), kBold},
      {"38;2;1;2;3;48;2;4;5;6m", ScreenColor::rgb(1, 2, 3), ScreenColor::rgb(4, 5, 6), 0},
      {"38:5:100m", idx(100), kDef, 0},
      {"38:2:1:2:3;1m", ScreenColor::rgb(1, 2, 3), kDef, kBold},
      {"48:2:9:8:7m", kDef, ScreenColor::rgb(9, 8, 7), 0},
      {"38:2:0:1:2:3;1m", kDef, kDef, kBold},  // other colon shapes ignored, processing goes on
      {"4:3;1m", kDef, kDef, kBold},
      // Stops that keep what was applied before.
      {"1;38;5;300;4m", kDef, kDef, kBold},
      {"38;5;300;1m", kDef, kDef, 0},
      {"1;38;5m", kDef, kDef, kBold},
      {"1;38;2;1;2m", kDef, kDef, kBold},
      {"1;38;7;1m\x1b[4m", kDef, kDef, kBold | kUnderline},
      {"1;38;3m", kDef, kDef, kBold},
      {"1;38;5:1;4m", kDef, kDef, kBold},
      {"38:5:256;1m", kDef, kDef, 0},
      {"38;2;1;2;256;1m", kDef, kDef, 0},
  };
}

class Sgr : public ::testing::TestWithParam<SgrCase> {};

TEST_P(Sgr, PrintedCellTakesThePen) {
  const SgrCase& c = GetParam();
  Emulator emu(2, 10);
  // The table string brings its own final m, so only ESC [ goes in front, and it may hold a second
  // whole sequence.
  emu.feed(std::string("\x1b[") + c.sgr + "x");
  const Cell& cell = emu.screen().active().line(0).cells[0];
  EXPECT_EQ(cell.text(), "x");
  EXPECT_EQ(cell.fg, c.fg);
  EXPECT_EQ(cell.bg, c.bg);
  EXPECT_EQ(cell.style, c.style);
}

INSTANTIATE_TEST_SUITE_P(Table, Sgr, ::testing::ValuesIn(sgr_cases()));

TEST(Pen, ErasingFillsWithThePenButKeepsNoText) {
  Emulator emu(3, 6);
  // The pen turns blue and bold only after both rows are written. K then clears row 0 from column
  // 2 to the edge, and 2X clears columns 1 and 2 of row 1, so the d in column 3 stays.
  emu.feed("abcdef\r\nabcdef\x1b[44;1m\x1b[1;3H\x1b[K\x1b[2;2H\x1b[2X");
  const Grid& g = emu.screen().active();
  for (int col = 2; col < 6; ++col) {
    const Cell& c = g.line(0).cells[col];
    EXPECT_FALSE(c.has_text());
    EXPECT_EQ(c.bg, ScreenColor::indexed(4));
    EXPECT_EQ(c.style, kBold);
  }
  EXPECT_EQ(g.line(0).cells[1].text(), "b");
  EXPECT_EQ(g.line(0).cells[1].bg, ScreenColor{});
  EXPECT_EQ(g.line(1).cells[1].bg, ScreenColor::indexed(4));
  EXPECT_EQ(g.line(1).cells[3].text(), "d");
}

// The terminal erases with the background colour (bce): inserted and deleted cells leave
// blanks of the pen's background, without its foreground or style.
TEST(Pen, InsertedAndDeletedCellsTakeThePensBackgroundOnly) {
  Emulator emu(1, 6);
  const Row& row = emu.screen().active().line(0);
  Cell red_blank;
  red_blank.clear(Pen{ScreenColor{}, ScreenColor::indexed(1), 0});
  // The cursor goes to column 1 and P removes the b, leaving acdef and one new blank in column 5.
  // Comparing that whole cell with red_blank also catches a leaked green foreground or bold.
  emu.feed("abcdef\x1b[1;32;41m\x1b[2G\x1b[P");
  EXPECT_EQ(row.cells[1].text(), "c");
  EXPECT_EQ(row.cells[5], red_blank);
  // The blank enters at column 0 and pushes acdef right by one, so the earlier blank drops off the
  // edge and f ends in column 5.
  emu.feed("\x1b[1G\x1b[@");
  EXPECT_EQ(row.cells[0], red_blank);
  EXPECT_EQ(row.cells[1].text(), "a");
  EXPECT_EQ(row.cells[5].text(), "f");
}

TEST(Pen, WideRightHalfHasDefaultColoursUnderAColouredPen) {
  Emulator emu(2, 10);
  // Nine digits leave one free column of ten, too few for the wide character, so it wraps to row 1
  // as a whole.
  emu.feed("\x1b[45m012345678\xe4\xb8\xad");
  const Row& row = emu.screen().active().line(1);
  EXPECT_TRUE(row.cells[0].is_wide());
  EXPECT_EQ(row.cells[0].bg, ScreenColor::indexed(5));
  EXPECT_EQ(row.cells[1].flags, Cell::kWideCont);
  EXPECT_EQ(row.cells[1].bg, ScreenColor{});
}

TEST(Pen, SaveAndRestoreCursorCarryThePen) {
  Emulator emu(3, 10);
  // The literal is split after each \x1b because a hex escape would otherwise take in the
  // following 7 or 8 as another digit.
  emu.feed(
      "\x1b[2;3H\x1b[1;31m\x1b"
      "7\x1b[0m\x1b[H\x1b"
      "8x");
  const Grid& g = emu.screen().active();
  const Cell& c = g.line(1).cells[2];
  EXPECT_EQ(c.text(), "x");
  EXPECT_EQ(c.fg, ScreenColor::indexed(1));
  EXPECT_EQ(c.style, kBold);
}

TEST(Color, EqualityIgnoresUnusedValueBytes) {
  // Default ignores all three bytes and Indexed looks only at the first, so leftovers in the
  // others must not make equal colours differ.
  EXPECT_EQ((ScreenColor{ScreenColor::Default, {1, 2, 3}}), ScreenColor{});
  EXPECT_EQ((ScreenColor{ScreenColor::Indexed, {7, 1, 2}}), ScreenColor::indexed(7));
  EXPECT_NE(ScreenColor::indexed(7), ScreenColor::rgb(7, 0, 0));
  EXPECT_NE(ScreenColor::rgb(1, 2, 3), ScreenColor::rgb(1, 2, 4));
}

}  // namespace attributes_test
}  // namespace qv::screen

namespace qv::screen {
namespace attributes_test {

TEST(CharWidth, ColumnsPerCharacter) {
  struct W {
    char32_t c;
    int width;
  };
  const W table[] = {
      {U'a', 1},    {U' ', 1}, {U'~', 1}, {0x00E9, 1},  // é
      {0x0301, 0},                                      // combining acute
      {0x200B, 0},                                      // zero-width space
      {0x4E2D, 2},                                      // CJK
      {0xFF21, 2},                                      // full-width A
      {0x1F600, 2},                                     // emoji
      {0xFFFD, 1},                                      // replacement character
  };
  for (const W& w : table) EXPECT_EQ(char_width(w.c), w.width) << std::hex << static_cast<uint32_t>(w.c);
}

}  // namespace attributes_test
}  // namespace qv::screen
