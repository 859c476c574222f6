// Bytes in, screen out: text, cursor (including the pending-wrap column), wrapped rows,
// modes, title, bell and the scroll region after feeding a sequence to a fresh screen.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "screen/screen.hpp"
#include "screen_test_util.hpp"

namespace qv::screen {
namespace screen_actions_test {

using testing::screen_text;

// One input and the state expected after it. `rows`, `cursor` and `wrapped` are checked for every
// case. The optional members are compared only when set, so a case names just the extra state it
// is about.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> rows;  // top rows; the rest must be blank
  // Row and column count from 0. A column equal to `ncols` means that the last column has been
  // written and the wrap is still pending: ten characters on a 10-column row give {0, 10}.
  CursorPos cursor;
  // Left empty it is still checked, and then means that no row may carry the flag.
  std::vector<int> wrapped = {};  // rows with the wrapped flag
  // The whole mode byte, so a case fails on an unexpected extra bit as well as on a missing one.
  std::optional<uint8_t> modes = {};
  std::optional<std::string> title = {};
  std::optional<bool> bell = {};
  // First and last row of the scroll region, both included and counted from 0, while the sequences
  // count from 1: 3;10 is expected as {2, 9}.
  std::optional<std::pair<int, int>> region = {};
  uint16_t nrows = 5;
  uint16_t ncols = 10;
};

// Being a separate string, it can be followed by letters such as "c", which inside one literal
// would be read as more digits of the hex escape.
const std::string kEsc = "\x1b";
// Feeding exactly this leaves the cursor in the pending-wrap column, the starting point of several
// cases.
const std::string kFill = "0123456789";  // one full 10-column row

// A wrap is marked on the row only when text fills its last column. With one column left, a wide
// character moves to the next row and the first row stays unmarked. In the case that wraps at the
// bottom, the full row first stands on row 4; printing X scrolls it to row 3 with its mark and
// puts X on row 4. Erasing the last column of a wrapped row removes the mark, while erasing two
// cells from column 4 keeps it.
std::vector<Case> cases() {
  // Setting a region also sends the cursor to column 0 of its top row, so region 2;3 gives {1, 0}.
  // In origin mode rows count from the region top and stop at its bottom: with rows 1 to 3, asking
  // for row 1 lands on row 1 and asking for row 9 on row 3. In the long title the two-byte
  // character would fill bytes 4096 and 4097, so it is dropped whole and 4095 bytes remain. In the
  // title with invalid bytes, a cut-off E2 82 becomes one replacement and ED A0 80 becomes three.
  return {
      // Printing and wrapping.
      {"plain text", "abc", {"abc"}, {0, 3}},
      {"last column leaves pending wrap", kFill, {kFill}, {0, 10}},
      {"pending wrap then print wraps", kFill + "X", {kFill, "X"}, {1, 1}, {0}},
      {"CR LF instead of wrap", kFill + "\r\nX", {kFill, "X"}, {1, 1}},
      {"wrap at the bottom scrolls", "a\r\nb\r\nc\r\nd\r\n" + kFill + "X", {"b", "c", "d", kFill, "X"}, {4, 1}, {3}},
      {"wide char wraps when one column is left; empty last cell is no wrap",
       "012345678\xe4\xb8\xad",
       {"012345678", "\xe4\xb8\xad"},
       {1, 2}},
      {"wide char fills the last two columns", "01234567\xe4\xb8\xad", {"01234567\xe4\xb8\xad"}, {0, 10}},
      {"text over the right half of a wide char blanks the left half", "\xe4\xb8\xad" + kEsc + "[2Gx", {" x"}, {0, 2}},
      {"text over the left half turns the right half into a space", "\xe4\xb8\xad\rx", {"x"}, {0, 1}},
      {"combining mark joins the previous cell", "e\xcc\x81", {"e\xcc\x81"}, {0, 1}},
      {"combining mark after a wide char joins it", "\xe4\xb8\xad\xcc\x81", {"\xe4\xb8\xad\xcc\x81"}, {0, 2}},
      {"combining mark at column 0 of an unwrapped row is dropped", "a\r\n\xcc\x81", {"a"}, {1, 0}},
      {"combining mark at column 0 joins the end of a wrapped row",
       kFill + "X\r\xcc\x81",
       {"012345678"
        "9\xcc\x81",
        "X"},
       {1, 0},
       {0}},
      {"combining mark in pending wrap joins the last cell",
       kFill + "\xcc\x81",
       {"012345678"
        "9\xcc\x81"},
       {0, 10}},
      {"invalid UTF-8 prints one replacement column",
       "a\xff"
       "b",
       {"a\xef\xbf\xbd"
        "b"},
       {0, 3}},
      {"truncated sequence before ASCII prints U+FFFD then the byte",
       "\xe2\x82"
       "A",
       {"\xef\xbf\xbd"
        "A"},
       {0, 2}},
      {"U+FFFD itself is printed", "\xef\xbf\xbd", {"\xef\xbf\xbd"}, {0, 1}},
      {"DEL and C1 controls print nothing",
       "a\x7f\xc2\x85"
       "b",
       {"ab"},
       {0, 2}},

      // C0 controls.
      {"backspace", "abc\bX", {"abX"}, {0, 3}},
      {"backspace at column 0 stays", "\b\bX", {"X"}, {0, 1}},
      {"tab to the next multiple of 8", "a\tb", {"a       b"}, {0, 9}},
      {"tab stops at the last column", "a\t\t\tb", {"a        b"}, {0, 10}},
      {"LF keeps the column", "ab\ncd", {"ab", "  cd"}, {1, 4}},
      {"VT and FF act as LF",
       "a\x0b"
       "b\x0c"
       "c",
       {"a", " b", "  c"},
       {2, 3}},
      {"BEL rings", "\x07", {}, {0, 0}, {}, {}, {}, true},
      {"ESC g rings", kEsc + "g", {}, {0, 0}, {}, {}, {}, true},
      {"ESC c clears the bell", "\x07" + kEsc + "c", {}, {0, 0}, {}, {}, {}, false},
      {"controls inside a CSI run mid-sequence", kEsc + "[2\r\nC", {"", ""}, {1, 2}},

      // Cursor moves.
      {"CUP", kEsc + "[3;4HX", {"", "", "   X"}, {2, 4}},
      {"CUP clamps", kEsc + "[99;99H", {}, {4, 9}},
      {"CUP zero and empty parameters are 1", kEsc + "[0;0HX" + kEsc + "[;3HY", {"X Y"}, {0, 3}},
      {"CUU CUD CUF CUB", kEsc + "[3B" + kEsc + "[5C" + kEsc + "[A" + kEsc + "[2D", {}, {2, 3}},
      {"CUF stops at the last column", kEsc + "[99C", {}, {0, 9}},
      {"CNL CPL go to column 0", "abc" + kEsc + "[2E", {"abc"}, {2, 0}},
      {"CPL", kEsc + "[4;5H" + kEsc + "[2F", {}, {1, 0}},
      {"CHA and VPA", kEsc + "[7G" + kEsc + "[3d", {}, {2, 6}},
      {"VPA clamps", kEsc + "[40d", {}, {4, 0}},
      {"CUU stops at the region top",
       kEsc + "[2;4r" + kEsc + "[3;1H" + kEsc + "[9A",
       {},
       {1, 0},
       {},
       {},
       {},
       {},
       std::pair{1, 3}},
      {"CUD stops at the region bottom", kEsc + "[2;4r" + kEsc + "[9B", {}, {3, 0}, {}, {}, {}, {}, std::pair{1, 3}},
      {"CUD below the region goes to the last row",
       kEsc + "[1;2r" + kEsc + "[4;1H" + kEsc + "[9B",
       {},
       {4, 0},
       {},
       {},
       {},
       {},
       std::pair{0, 1}},

      // Erasing and editing.
      {"ED 0", "aaaa\r\nbbbb\r\ncccc" + kEsc + "[2;3H" + kEsc + "[J", {"aaaa", "bb"}, {1, 2}},
      {"ED 1", "aaaa\r\nbbbb\r\ncccc" + kEsc + "[2;3H" + kEsc + "[1J", {"", "   b", "cccc"}, {1, 2}},
      {"ED 2", "aaaa\r\nbbbb" + kEsc + "[2J", {}, {1, 4}},
      {"ED 3 changes nothing", "aaaa" + kEsc + "[3J", {"aaaa"}, {0, 4}},
      {"EL 0 1 2",
       "abcdef" + kEsc + "[3G" + kEsc + "[K\r\nabcdef" + kEsc + "[3G" + kEsc + "[1K\r\nabc" + kEsc + "[2K",
       {"ab", "   def"},
       {2, 3}},
      {"EL in pending wrap does nothing", kFill + kEsc + "[K", {kFill}, {0, 10}},
      {"EL 1 in pending wrap clears the row", kFill + kEsc + "[1K", {}, {0, 10}},
      {"ED with ? marker erases", "abc" + kEsc + "[?2J", {}, {0, 3}},
      {"ICH", "abcdef" + kEsc + "[2G" + kEsc + "[2@", {"a  bcdef"}, {0, 1}},
      {"ICH pushes cells off the end", kFill + kEsc + "[1G" + kEsc + "[3@", {"   0123456"}, {0, 0}},
      {"DCH", "abcdef" + kEsc + "[2G" + kEsc + "[2P", {"adef"}, {0, 1}},
      {"ECH", "abcdef" + kEsc + "[2G" + kEsc + "[2X", {"a  def"}, {0, 1}},
      {"ECH past the end", "abcdef" + kEsc + "[5G" + kEsc + "[99X", {"abcd"}, {0, 4}},
      {"EL to the end of a wrapped row ends its wrap",
       kFill + "X" + kEsc + "[1;5H" + kEsc + "[K",
       {"0123", "X"},
       {0, 4}},
      {"ECH short of the last column keeps the wrap",
       kFill + "X" + kEsc + "[1;5H" + kEsc + "[2X",
       {"0123  6789", "X"},
       {0, 4},
       {0}},
      {"ECH on the right half of a wide char blanks the left half",
       "ab\xe4\xb8\xad"
       "cd" +
           kEsc + "[4G" + kEsc + "[X",
       {"ab  cd"},
       {0, 3}},
      {"ECH on the left half of a wide char empties the right half",
       "ab\xe4\xb8\xad"
       "cd" +
           kEsc + "[3G" + kEsc + "[X",
       {"ab  cd"},
       {0, 2}},
      {"ECH of a wide char before the last column ends the wrap",
       "01234567\xe4\xb8\xadX" + kEsc + "[1;9H" + kEsc + "[X",
       {"01234567", "X"},
       {0, 8}},
      {"IL", "a\r\nb\r\nc" + kEsc + "[2;1H" + kEsc + "[L", {"a", "", "b", "c"}, {1, 0}},
      {"DL", "a\r\nb\r\nc" + kEsc + "[1;1H" + kEsc + "[2M", {"c"}, {0, 0}},
      {"DL outside the region does nothing",
       "a\r\nb\r\nc" + kEsc + "[2;3r" + kEsc + "[1;1H" + kEsc + "[M",
       {"a", "b", "c"},
       {0, 0},
       {},
       {},
       {},
       {},
       std::pair{1, 2}},
      {"SU", "a\r\nb\r\nc" + kEsc + "[2S", {"c"}, {2, 1}},
      {"SD", "a\r\nb\r\nc" + kEsc + "[2T", {"", "", "a", "b", "c"}, {2, 1}},
      {"SD inside a region",
       "a\r\nb\r\nc\r\nd" + kEsc + "[2;3r" + kEsc + "[T",
       {"a", "", "b", "d"},
       {1, 0},
       {},
       {},
       {},
       {},
       std::pair{1, 2}},

      // Scroll region.
      {"region 5;3 is the whole screen, cursor home",
       "ab" + kEsc + "[5;3r",
       {"ab"},
       {0, 0},
       {},
       {},
       {},
       {},
       std::pair{0, 4}},
      {"region 3;10 on 24 rows", kEsc + "[3;10r", {}, {2, 0}, {}, {}, {}, {}, std::pair{2, 9}, 24, 80},
      {"region without parameters is the whole screen",
       kEsc + "[2;3r" + kEsc + "[r",
       {},
       {0, 0},
       {},
       {},
       {},
       {},
       std::pair{0, 4}},
      {"LF at the region bottom scrolls only the region",
       "a\r\nb\r\nc\r\nd\r\ne" + kEsc + "[2;3r" + kEsc + "[3;1H\nX",
       {"a", "c", "X", "d", "e"},
       {2, 1},
       {},
       {},
       {},
       {},
       std::pair{1, 2}},
      {"LF below the region stops at the last row",
       kEsc + "[1;2r" + kEsc + "[5;1Hx\ny",
       {"", "", "", "", "xy"},
       {4, 2},
       {},
       {},
       {},
       {},
       std::pair{0, 1}},
      {"origin mode homes to the region top",
       kEsc + "[2;4r" + kEsc + "[?6h" + kEsc + "[1;1HX" + kEsc + "[9;1HY",
       {"", "X", "", "Y"},
       {3, 1},
       {},
       {},
       {},
       {},
       std::pair{1, 3}},
      {"origin mode off homes to row 0", kEsc + "[2;4r" + kEsc + "[?6h" + kEsc + "[?6l", {}, {0, 0}},
      {"reverse index at the top scrolls down", "a\r\nb" + kEsc + "[H" + kEsc + "M", {"", "a", "b"}, {0, 0}},
      {"reverse index elsewhere moves up", "a\r\nb" + kEsc + "M", {"a", "b"}, {0, 1}},

      // Modes.
      {"cursor key, keypad, cursor hidden, bracketed paste",
       kEsc + "[?1;2004h" + kEsc + "[?25l" + kEsc + "=",
       {},
       {0, 0},
       {},
       uint8_t{0x01 | 0x02 | 0x04 | 0x10}},
      {"modes off again",
       kEsc + "[?1;2004h" + kEsc + "[?25l" + kEsc + "=" + kEsc + "[?1;2004l" + kEsc + "[?25h" + kEsc + ">",
       {},
       {0, 0},
       {},
       uint8_t{0}},
      {"unknown and sub-parameter modes are skipped, the rest applied",
       kEsc + "[?1047;1:2;9999;2004h",
       {},
       {0, 0},
       {},
       uint8_t{0x10}},
      {"mode without ? marker is not private", kEsc + "[2004h", {}, {0, 0}, {}, uint8_t{0}},
      {"other private markers do nothing", kEsc + "[>4;1m" + kEsc + "[>1049h", {}, {0, 0}, {}, uint8_t{0}},

      // Title.
      {"OSC 0 with BEL", kEsc + "]0;hello\x07", {}, {0, 0}, {}, {}, "hello"},
      {"OSC 2 with ST", kEsc + "]2;hi there" + kEsc + "\\", {}, {0, 0}, {}, {}, "hi there"},
      {"title with ; is ignored", kEsc + "]2;a;b\x07", {}, {0, 0}, {}, {}, ""},
      {"OSC 1 is ignored", kEsc + "]1;icon\x07", {}, {0, 0}, {}, {}, ""},
      {"invalid UTF-8 in a title is replaced",
       kEsc + "]0;a\xff"
              "b\xe2\x82"
              "c\xed\xa0\x80\xe2\x82\x07",
       {},
       {0, 0},
       {},
       {},
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"long title cut on a character boundary",
       kEsc + "]2;" + std::string(4095, 'a') + "\xc3\xa9xyz\x07",
       {},
       {0, 0},
       {},
       {},
       std::string(4095, 'a')},
      {"title survives a reset", kEsc + "]0;t\x07" + kEsc + "c", {}, {0, 0}, {}, {}, "t"},
      {"BEL ending an OSC does not ring", kEsc + "]0;t\x07", {}, {0, 0}, {}, {}, "t", false},
      {"cancelled OSC sets nothing",
       kEsc + "]0;t\x18"
              "x",
       {"x"},
       {0, 1},
       {},
       {},
       ""},
      {"DCS, APC and PM strings are skipped",
       kEsc + "Pq#0;1;2\x07junk" + kEsc + "\\a" + kEsc + "_apc" + kEsc + "\\b" + kEsc +
           "^pm\x1a"
           "c",
       {"abc"},
       {0, 3}},
  };
}

// gtest prints the parameter of a failed test through this, so the report shows the case's name
// and not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScreenActions : public ::testing::TestWithParam<Case> {};

// Each case gets a new emulator of its own size, and its input is fed in one call. The checks read
// the active grid, which is the main one unless the input switched screens.
TEST_P(ScreenActions, BytesInScreenOut) {
  const Case& c = GetParam();
  Emulator emu(c.nrows, c.ncols);
  emu.feed(c.input);
  const Grid& g = emu.screen().active();
  std::vector<std::string> expected = c.rows;
  // Cases list the top rows alone. Padding with empty strings to the screen height makes the
  // comparison below demand that the remaining rows are blank.
  expected.resize(c.nrows);
  EXPECT_EQ(screen_text(g), expected);
  EXPECT_EQ(g.cursor(), c.cursor) << "cursor at " << g.cursor().row << "," << g.cursor().col;
  // Gathers the marked rows from top to bottom, so the lists in the table must be in rising order.
  std::vector<int> wrapped;
  for (int r = 0; r < c.nrows; ++r)
    if (g.line(static_cast<uint16_t>(r)).wrapped) wrapped.push_back(r);
  EXPECT_EQ(wrapped, c.wrapped);
  // Zero is a real expectation here: the test is whether the optional is set, not whether the
  // modes are nonzero.
  if (c.modes) {
    EXPECT_EQ(emu.screen().modes(), *c.modes);
  }
  // An empty title can be expected in the same way, which is how the ignored and cancelled title
  // sequences are verified.
  if (c.title) {
    EXPECT_EQ(emu.screen().title(), *c.title);
  }
  // A case can ask for silence too: a BEL that ends an OSC expects false, while a BEL on its own
  // expects true.
  if (c.bell) {
    EXPECT_EQ(emu.screen().bell(), *c.bell);
  }
  if (c.region) {
    // Both rows go into one pair so that a mismatch is reported with top and bottom together.
    std::pair<int, int> region(g.scroll_top(), g.scroll_bottom());
    EXPECT_EQ(region, *c.region);
  }
}

// gtest accepts only letters, digits and underscores in a test name, so other characters are
// replaced: "ED 0" becomes "ED_0" followed by an underscore and its index. The index keeps names
// apart when two cases differ only in replaced characters. It is also the case's position in the
// table, so inserting a case renames the ones after it.
std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
  std::string n;
  // The cast below is needed because std::isalnum is undefined for negative values, which a plain
  // char can have.
  for (char ch : std::string(param_info.param.name))
    n.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return n + "_" + std::to_string(param_info.index);
}

// Passing case_name makes the names of the cases usable in a test filter, in place of the plain
// index gtest would use by default.
INSTANTIATE_TEST_SUITE_P(Table, ScreenActions, ::testing::ValuesIn(cases()), case_name);

}  // namespace screen_actions_test
}  // namespace qv::screen
