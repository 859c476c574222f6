// What the xterm-256color entry promises the child (which runs with that TERM): character widths
// as the C library counts them, REP, insert mode, tab stops, background colour erase and the
// DEC line-drawing set. Bytes in, screen out, on 20 columns unless a case says otherwise.
#include <gtest/gtest.h>
#include <locale.h>
#include <utf8proc.h>
#include <wchar.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "screen/screen.hpp"
#include "screen_test_util.hpp"
#include "support/hex.hpp"

namespace qv::screen {
namespace terminfo_test {

using testing::row_text;
using testing::screen_text;

// ---- widths ----

// Where the screen's widths deliberately part from glibc's wcwidth.
struct Deliberate {
  // Doubles as the key of the tally in the test below, which compares the pointer and not the
  // text, so two entries need two separate strings.
  const char* why;
  // Asked once the two widths are known to differ. `libc` is what wcwidth returned, so an entry
  // can judge by the character, by the library's answer or by both.
  bool (*applies)(char32_t c, int libc);
};
// The first entry that applies takes the code point, so order decides the tally. U+0007, for which
// wcwidth gives -1, fits both entries and is counted as a control.
const Deliberate kDeliberate[] = {
    {"controls are never printed (the screen drops them before asking a width)",
     [](char32_t c, int) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CC; }},
    {"the C library's tables predate the character (it says -1): Unicode's own width stands",
     [](char32_t, int libc) { return libc == -1; }},
};

// Walks the whole code space and compares char_width with wcwidth. A difference passes when an
// entry of kDeliberate covers it; other differences are gathered and reported together at the end,
// so one run shows many of them.
TEST(Widths, EveryAssignedCodePointAsTheCLibraryCountsIt) {
  // wcwidth answers by the LC_CTYPE category of the current locale. Under the plain C locale it
  // would return -1 for most non-ASCII characters, and the second entry above would then excuse
  // nearly every difference.
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(utf8, static_cast<locale_t>(nullptr)) << "the C.UTF-8 locale";
  // uselocale changes the calling thread alone and hands back the locale it replaces, which has to
  // go back before the test ends.
  const locale_t before = uselocale(utf8);
  std::map<const char*, int> used;
  std::vector<std::string> unexplained;
  int checked = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are UTF-16 code units and not characters, so neither side owes them a width.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // CN is the category of unassigned code points, which also takes in the noncharacters such as
    // U+FFFF.
    if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CN) continue;
    // Counted after both skips, so the total covers just the code points that are really compared.
    ++checked;
    const int libc = wcwidth(static_cast<wchar_t>(c));
    const int ours = char_width(c);
    if (ours == libc) continue;
    bool explained = false;
    for (const Deliberate& d : kDeliberate) {
      if (d.applies(c, libc)) {
        ++used[d.why];
        explained = true;
        break;
      }
    }
    // Keeps the first 20 differences so that a broad mismatch stays readable. Dropping the rest
    // cannot hide a failure, since a single entry already makes the list non-empty.
    if (!explained && unexplained.size() < 20) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "U+%04X: %d, the C library %d", static_cast<unsigned>(c), ours, libc);
      unexplained.push_back(buf);
    }
  }
  // The old locale goes back first: freeing a locale that a thread still uses is undefined
  // behaviour.
  uselocale(before);
  freelocale(utf8);
  // Without this floor the test could pass having compared almost nothing, for example if the
  // category lookup called most code points unassigned. The list of differences would then be
  // empty for the wrong reason.
  EXPECT_GT(checked, 280000);
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // collected lines.
  EXPECT_EQ(unexplained, std::vector<std::string>{});
  for (const auto& [why, n] : used) std::printf("deliberate: %d code points: %s\n", n, why);
}

// ---- bytes in, screen out ----

struct Case {
  // Also becomes part of the test's name through case_name, with spaces and punctuation turned
  // into underscores.
  const char* name;
  std::string input;
  // Written as row_text gives them, with trailing spaces trimmed, so an expected row that ends in
  // a space can never match.
  std::vector<std::string> rows;  // top rows; the rest must be blank
  // Zero-based. The column may equal ncols: after a character lands in the last column the cursor
  // reads 20 on a 20-column row, and the wrap waits for the next character.
  CursorPos cursor;
  // Per row, each cell's background: '.' default, a digit an indexed colour. Rows not given
  // are not checked.
  std::vector<std::string> bg = {};
  // Zero-based numbers, in ascending order, of the rows marked as wrapped. Unlike bg this is
  // checked for each case, so leaving it empty states that no row wrapped.
  std::vector<int> wrapped = {};
  // kFill, row_of and the background patterns are built for 20 columns, so a case with another
  // width needs strings of its own.
  uint16_t nrows = 5;
  uint16_t ncols = 20;
};

// Kept as a separate string because a hex escape in a literal takes in all the hex digits that
// follow: ESC and then "cabc" written as one literal would read as a single oversized escape.
const std::string kEsc = "\x1b";
// Its characters all differ, so a shifted or lost cell shows: inserting one character at the front
// must leave the first 19 and drop the J.
const std::string kFill = "0123456789ABCDEFGHIJ";  // one full 20-column row
// Serves as text and as a background pattern: row_of('4') is also a row whose 20 cells all have
// indexed colour 4.
std::string row_of(char c) { return std::string(20, c); }

// Expected values follow from the width of 20. For the huge REP, one printed "a" and 65535 repeats
// make 65536 characters; 3276 full rows hold 65520, so 16 remain on the last row, the cursor
// stands at column 16 and the four rows above are wrapped. Insert mode with a REP of 25 prints 26
// X's: 20 on the first row, 6 on the next, and "abc" is pushed off the end.
std::vector<Case> cases() {
  return {
      // Spacing marks take a column as the C library counts them; other marks join.
      {"spacing mark takes a column",
       "\xe0\xa4\x95\xe0\xa4\xbe"
       "X|",
       {"\xe0\xa4\x95\xe0\xa4\xbe"
        "X|"},
       {0, 4}},
      {"non-spacing mark joins its character", "\xe0\xa4\x95\xe0\xa4\x82X", {"\xe0\xa4\x95\xe0\xa4\x82X"}, {0, 2}},
      {"Hangul vowel and final join the leading consonant",
       "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8X",
       {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8X"},
       {0, 3}},
      {"prepended concatenation mark takes a column", "\xd8\x80X", {"\xd8\x80X"}, {0, 2}},

      // REP.
      {"REP repeats the last character", "a" + kEsc + "[3bZ", {"aaaaZ"}, {0, 5}},
      {"REP without a count repeats once", "a" + kEsc + "[bZ", {"aaZ"}, {0, 3}},
      {"REP before anything printed does nothing", kEsc + "[3bZ", {"Z"}, {0, 1}},
      {"REP of a wide character", "\xe4\xb8\xad" + kEsc + "[2b", {"\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"}, {0, 6}},
      {"REP after a combining mark repeats the base",
       "e\xcc\x81" + kEsc + "[1b",
       {"e\xcc\x81"
        "e"},
       {0, 2}},
      {"REP wraps as printing does", "a" + kEsc + "[24b", {row_of('a'), "aaaaa"}, {1, 5}, {}, {0}},
      {"REP after a line of output", "ab\r\n" + kEsc + "[2b", {"ab", "bb"}, {1, 2}},
      {"REP of a huge count ends where the whole count would",
       "a" + kEsc + "[65535b",
       {row_of('a'), row_of('a'), row_of('a'), row_of('a'), std::string(16, 'a')},
       {4, 16},
       {},
       {0, 1, 2, 3}},
      {"REP repeats a line-drawing character",
       kEsc + "(0q" + kEsc + "[2b" + kEsc + "(Bq",
       {"\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80q"},
       {0, 4}},

      // Insert mode.
      {"insert mode shifts the row right", "abc\r" + kEsc + "[4hX", {"Xabc"}, {0, 1}},
      {"insert mode off overwrites again", "abc\r" + kEsc + "[4hX" + kEsc + "[4lY", {"XYbc"}, {0, 2}},
      {"insert mode pushes cells off the end", kFill + "\r" + kEsc + "[4hX", {"X" + kFill.substr(0, 19)}, {0, 1}},
      {"insert mode with a wide character",
       "abc\r" + kEsc + "[4h\xe4\xb8\xad",
       {"\xe4\xb8\xad"
        "abc"},
       {0, 2}},
      {"insert mode among other modes", "abc\r" + kEsc + "[20;4hX", {"Xabc"}, {0, 1}},
      {"private mode 4 is not insert mode", "abc\r" + kEsc + "[?4hX", {"Xbc"}, {0, 1}},
      {"insert mode and REP", "abc\r" + kEsc + "[4hX" + kEsc + "[2b", {"XXXabc"}, {0, 3}},
      {"insert mode and REP over the row end",
       "abc\r" + kEsc + "[4hX" + kEsc + "[25b",
       {row_of('X'), "XXXXXX"},
       {1, 6},
       {},
       {0}},
      {"insert mode and REP of a wide character",
       "abc\r" + kEsc + "[4h\xe4\xb8\xad" + kEsc + "[2b",
       {"\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"
        "abc"},
       {0, 6}},
      {"reset leaves insert mode", kEsc + "[4h" + kEsc + "cabc\rX", {"Xbc"}, {0, 1}},

      // Tab stops; the first as the tabs program sets stops at 5 and 9 (columns 4 and 8).
      {"stops set by tabs 5,9", kEsc + "[3g\r    " + kEsc + "H    " + kEsc + "H\rA\tB\tC", {"A   B   C"}, {0, 9}},
      {"default stops every 8", "A\tB\tC", {"A       B       C"}, {0, 17}},
      {"no stops: a tab goes to the last column", kEsc + "[3g\tX", {std::string(19, ' ') + "X"}, {0, 20}},
      {"TBC 0 clears the stop under the cursor",
       kEsc + "[9G" + kEsc + "[g\r\tX",
       {std::string(16, ' ') + "X"},
       {0, 17}},
      {"CHT follows the stops", kEsc + "[5G" + kEsc + "H\r" + kEsc + "[2IX", {"        X"}, {0, 9}},
      {"CBT follows the stops",
       kEsc + "[3g" + kEsc + "[5G" + kEsc + "H" + kEsc + "[15G" + kEsc + "[ZX",
       {"    X"},
       {0, 5}},
      {"CBT over the default stops", kEsc + "[15G" + kEsc + "[2ZX", {"X"}, {0, 1}},
      {"CBT without a stop goes to column 0", kEsc + "[3g" + kEsc + "[15G" + kEsc + "[ZX", {"X"}, {0, 1}},
      {"reset brings back the default stops", kEsc + "[3g" + kEsc + "c\tX", {"        X"}, {0, 9}},

      // Blanks take the pen's background (bce).
      {"ICH blanks take the background",
       "abcdef" + kEsc + "[2G" + kEsc + "[44m" + kEsc + "[2@",
       {"a  bcdef"},
       {0, 1},
       {".44" + std::string(17, '.')}},
      {"DCH blanks take the background",
       "abcdef" + kEsc + "[2G" + kEsc + "[44m" + kEsc + "[2P",
       {"adef"},
       {0, 1},
       {std::string(18, '.') + "44"}},
      {"DCH with the default background leaves default blanks",
       "abcdef" + kEsc + "[2G" + kEsc + "[2P",
       {"adef"},
       {0, 1},
       {std::string(20, '.')}},
      {"IL brings in a coloured row",
       "a\r\nb" + kEsc + "[1;1H" + kEsc + "[44m" + kEsc + "[L",
       {"", "a", "b"},
       {0, 0},
       {row_of('4'), std::string(20, '.'), std::string(20, '.')}},
      {"DL brings in a coloured row at the bottom",
       "a\r\nb\r\nc" + kEsc + "[1;1H" + kEsc + "[44m" + kEsc + "[M",
       {"b", "c"},
       {0, 0},
       {std::string(20, '.'), std::string(20, '.'), std::string(20, '.'), std::string(20, '.'), row_of('4')}},
      {"SU brings in a coloured row",
       "a\r\nb" + kEsc + "[41m" + kEsc + "[S",
       {"b"},
       {1, 1},
       {std::string(20, '.'), std::string(20, '.'), std::string(20, '.'), std::string(20, '.'), row_of('1')}},
      {"SD brings in a coloured row",
       "a\r\nb" + kEsc + "[41m" + kEsc + "[T",
       {"", "a", "b"},
       {1, 1},
       {row_of('1'), std::string(20, '.')}},
      {"reverse index at the top brings in a coloured row",
       "a" + kEsc + "[H" + kEsc + "[42m" + kEsc + "M",
       {"", "a"},
       {0, 0},
       {row_of('2'), std::string(20, '.')}},
      {"a line feed at the bottom brings in a coloured row",
       "1\r\n2\r\n3\r\n4\r\n5" + kEsc + "[44m\r\n",
       {"2", "3", "4", "5"},
       {4, 0},
       {std::string(20, '.'), std::string(20, '.'), std::string(20, '.'), std::string(20, '.'), row_of('4')}},
      {"a wrap at the bottom brings in a coloured row",
       "1\r\n2\r\n3\r\n4\r\n" + kEsc + "[44m" + kFill + "x",
       {"2", "3", "4", kFill, "x"},
       {4, 1},
       {std::string(20, '.'), std::string(20, '.'), std::string(20, '.'), row_of('4'), row_of('4')},
       {3}},
      // As ncurses deletes a character on a white-on-black screen (recorded).
      {"recorded: ncurses deletes a character",
       "\x1b[39;49m\x1b[37m\x1b[40m\x1b[H\x1b[2J\x1b[2dthe quick brown\r\x1b[6G\x1b[1P",
       {"", "the qick brown"},
       {1, 5},
       {row_of('0'), row_of('0')}},

      // The DEC special graphics set.
      {"G0 designated as the graphics set draws boxes",
       kEsc + "(0lqk" + kEsc + "(Bq",
       {"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90q"},
       {0, 4}},
      {"every graphics character",
       kEsc + "(0_`abcdefghijklmnopqrstuvwxyz{|}~",
       {"\xc2\xa0\xe2\x97\x86\xe2\x96\x92\xe2\x90\x89\xe2\x90\x8c\xe2\x90\x8d\xe2\x90\x8a\xc2\xb0\xc2\xb1"
        "\xe2\x90\xa4\xe2\x90\x8b\xe2\x94\x98\xe2\x94\x90\xe2\x94\x8c\xe2\x94\x94\xe2\x94\xbc\xe2\x8e\xba"
        "\xe2\x8e\xbb\xe2\x94\x80\xe2\x8e\xbc",
        "\xe2\x8e\xbd\xe2\x94\x9c\xe2\x94\xa4\xe2\x94\xb4\xe2\x94\xac\xe2\x94\x82\xe2\x89\xa4\xe2\x89\xa5\xcf\x80"
        "\xe2\x89\xa0\xc2\xa3\xc2\xb7"},
       {1, 12},
       {},
       {0}},
      {"characters below 0x5F stay", kEsc + "(0AZ^ 1", {"AZ^ 1"}, {0, 5}},
      {"G1 by SO and SI", kEsc + ")0a\x0eq\x0fq", {"a\xe2\x94\x80q"}, {0, 3}},
      {"SO without G1 designated prints ASCII", "\x0eq\x0f", {"q"}, {0, 1}},
      {"any other set shows as ASCII", kEsc + "(0" + kEsc + "(Aq", {"q"}, {0, 1}},
      {"restoring the cursor restores the sets",
       kEsc + "(0" + kEsc + "7" + kEsc + "(B" + kEsc + "8q",
       {"\xe2\x94\x80"},
       {0, 1}},
      {"leaving the alternate screen restores the sets",
       kEsc + "[?1049h" + kEsc + "(0" + kEsc + "[?1049lq",
       {"q"},
       {0, 1}},
      {"reset returns to ASCII", kEsc + "(0" + kEsc + "cq", {"q"}, {0, 1}},
      {"graphics set then a line of output",
       kEsc + "(0qq\r\nqq\r\n" + kEsc + "(Bqq\r\n",
       {"\xe2\x94\x80\xe2\x94\x80", "\xe2\x94\x80\xe2\x94\x80", "qq"},
       {3, 0}},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would dump the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state: the test body builds a fresh emulator for each way of cutting the input.
class TerminfoCaps : public ::testing::TestWithParam<Case> {};

// Gives one character per cell, with the right halves of wide characters included and nothing
// trimmed, so the position in the string is the column. That differs from row_text, where a wide
// character's two cells yield one character.
std::string background_of(const Row& row) {
  std::string out;
  for (const Cell& cell : row.cells) {
    // A single digit can name the indexed colours 0 to 9. Higher indexes and other kinds of colour
    // become '?', which no pattern in the table uses, so they fail instead of passing for
    // something else.
    if (cell.bg.kind == ScreenColor::Default)
      out.push_back('.');
    else if (cell.bg.kind == ScreenColor::Indexed && cell.bg.v[0] < 10)
      out.push_back(static_cast<char>('0' + cell.bg.v[0]));
    else
      out.push_back('?');
  }
  return out;
}

// An input of n bytes runs n + 1 times: whole, then cut after each byte, the last cut leaving an
// empty second piece. For "a", ESC, "[3bZ", cut 3 ends the first piece just after the bracket, so
// the emulator must carry the half-read sequence over to the next feed. Cuts also fall inside
// UTF-8 characters.
TEST_P(TerminfoCaps, BytesInScreenOut) {
  const Case& c = GetParam();
  // Whole, and split at every byte: the new states must survive any chunking.
  for (size_t cut = 0; cut <= c.input.size(); ++cut) {
    // Names the cut in any failure below; the same expectations are checked for all cuts, so the
    // message alone would not tell which one broke.
    SCOPED_TRACE(cut == 0 ? std::string("whole") : "split at " + std::to_string(cut));
    Emulator emu(c.nrows, c.ncols);
    if (cut == 0) {
      emu.feed(c.input);
    } else {
      emu.feed(std::string_view(c.input).substr(0, cut));
      emu.feed(std::string_view(c.input).substr(cut));
    }
    // Fetched after the input is fed, because a case may switch between the main and the alternate
    // screen.
    const Grid& g = emu.screen().active();
    std::vector<std::string> expected = c.rows;
    // Pads the list with empty strings, so rows a case does not mention must be blank. A list
    // longer than nrows would be cut short without notice.
    expected.resize(c.nrows);
    // Fatal on purpose of length: the first bad cut ends the test instead of repeating much the
    // same failure for each remaining one.
    ASSERT_EQ(screen_text(g), expected);
    ASSERT_EQ(g.cursor(), c.cursor) << "cursor at " << g.cursor().row << "," << g.cursor().col;
    std::vector<int> wrapped;
    for (int r = 0; r < c.nrows; ++r)
      if (g.line(static_cast<uint16_t>(r)).wrapped) wrapped.push_back(r);
    ASSERT_EQ(wrapped, c.wrapped);
    for (size_t r = 0; r < c.bg.size(); ++r)
      ASSERT_EQ(background_of(g.line(static_cast<uint16_t>(r))), c.bg[r]) << "row " << r;
    ASSERT_TRUE(g.clear_marks_hold());
    ASSERT_TRUE(g.used_marks_hold());
  }
}

// GoogleTest accepts letters, digits and underscores in a parameter name and wants the names
// unique. The fifth case, at index 4, becomes REP_repeats_the_last_character_4.
std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
  std::string n;
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (char ch : std::string(param_info.param.name))
    n.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  // Two names that differ just in punctuation would come out the same; the index keeps them apart.
  return n + "_" + std::to_string(param_info.index);
}

INSTANTIATE_TEST_SUITE_P(Table, TerminfoCaps, ::testing::ValuesIn(cases()), case_name);

// A box as ncurses draws it for Python's curses under TERM=xterm-256color (window.box() on a
// 6x20 terminal, "ok" inside), recorded from the pty: the graphics set comes and goes with
// every attribute change. The program ends by leaving the alternate screen that holds the box.
TEST(DecGraphics, RecordedCursesBox) {
  const std::vector<uint8_t> recorded = qv::testing::unhex(
      "1b5b3f31303439681b5b32323b303b30741b5b313b36721b28421b5b6d1b5b346c1b5b3f37681b5b3f31681b3d1b5b33393b34396d1b5b"
      "3f32356c1b5b33393b34396d1b5b33376d1b5b34306d1b5b481b5b324a1b5b326420201b28301b5b306d1b5b33393b34396d1b5b3337"
      "6d1b5b34306d6c71717171717171716b1b28421b5b33393b34396d1b5b33376d1b5b34306d1b5b333b33481b28301b5b306d1b5b3339"
      "3b34396d1b5b33376d1b5b34306d781b28421b5b33393b34396d1b5b33376d1b5b34306d206f6b20202020201b28301b5b306d1b5b33"
      "393b34396d1b5b33376d1b5b34306d781b28421b5b33393b34396d1b5b33376d1b5b34306d1b5b343b33481b28301b5b306d1b5b3339"
      "3b34396d1b5b33376d1b5b34306d781b28421b5b33393b34396d1b5b33376d1b5b34306d1b5b343b3132481b28301b5b306d1b5b3339"
      "3b34396d1b5b33376d1b5b34306d781b28421b5b33393b34396d1b5b33376d1b5b34306d1b5b353b33481b28301b5b306d1b5b33393b"
      "34396d1b5b33376d1b5b34306d6d71717171717171716a1b28421b5b33393b34396d1b5b33376d1b5b34306d1b5b333b37481b28301b"
      "5b306d1b5b33393b34396d1b5b33376d1b5b34306d1b28421b5b33393b34396d1b5b33376d1b5b34306d1b5b3f316c1b3e1b5b33393b"
      "34396d0d1b5b36641b5b4b1b5b363b31481b5b3f31326c1b5b3f3235681b5b3f313034396c1b5b32333b303b30740d1b5b3f316c1b3e");
  // Has to match the size of the terminal the bytes were recorded on, since the program laid out
  // its output for it.
  Emulator emu(6, 20);
  emu.feed(recorded);
  EXPECT_FALSE(emu.screen().mode(kAlternateScreen));
  // The box is ten cells wide from column 2: a corner, eight line cells and a corner. The middle
  // rows keep eight cells between the sides, "ok" and its padding included.
  const std::vector<std::string> box = {
      "",
      "  \xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
      "\xe2\x94\x80\xe2\x94\x90",
      "  \xe2\x94\x82 ok     \xe2\x94\x82",
      "  \xe2\x94\x82        \xe2\x94\x82",
      "  \xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
      "\xe2\x94\x80\xe2\x94\x98",
      "",
  };
  // Read from the alternate grid by name, as active() no longer refers to it here. This relies on
  // the grid keeping its content after the program has left it.
  EXPECT_EQ(screen_text(emu.screen().alternate_grid()), box);
  // If the graphics set stayed designated, lower-case letters printed by whatever runs next would
  // come out as line pieces.
  EXPECT_EQ(emu.screen().charset(0), Charset::Ascii);
}

// Stops set within the width survive a resize; columns it adds take the default stops.
TEST(TabStops, AResizeKeepsTheStopsItCanAndDefaultsTheRest) {
  Emulator emu(3, 20);
  // The columns in the sequences count from 1, so 5 and 19 are columns 4 and 18. The clear comes
  // first, or the default stops at 8 and 16 would remain.
  emu.feed("\x1b[3g\x1b[5G\x1bH\x1b[19G\x1bH");  // stops at 4 and 18 only
  emu.screen().resize(3, 40);
  std::vector<int> stops;
  for (uint16_t c = 0; c < 40; ++c)
    if (emu.screen().tab_stop(c)) stops.push_back(c);
  // Columns 20 to 39 are new and bring the defaults 24 and 32. Columns 8 and 16 lie within the old
  // width, where the stops had been cleared, so they stay without one.
  EXPECT_EQ(stops, (std::vector<int>{4, 18, 24, 32}));

  // Narrowing to 10 forgets the stops from column 10 on, 18 among them. Widening to 30 then treats
  // columns 10 to 29 as new, which gives 16 and 24. Column 8 was kept throughout, still cleared.
  emu.screen().resize(3, 10);
  emu.screen().resize(3, 30);
  stops.clear();
  for (uint16_t c = 0; c < 30; ++c)
    if (emu.screen().tab_stop(c)) stops.push_back(c);
  EXPECT_EQ(stops, (std::vector<int>{4, 16, 24}));
  // A lands on 4, B on 16 and C on 24. With no stop left, the next tab goes to the last column,
  // 29, where D is printed. The tab after that stays on this column, so E overwrites D, which is
  // why the expected row has no D.
  emu.feed("\r\tA\tB\tC\tD\tE");
  EXPECT_EQ(row_text(emu.screen().active().line(0)), "    A           B       C    E");
}

// Blanks take the background only: no foreground, no style.
TEST(BackgroundErase, BlanksTakeNoStyleOrForeground) {
  // One emulator serves all the steps: the pen set in the first one stays in force, and each later
  // step works on the screen its predecessors left.
  Emulator emu(3, 20);
  const Grid& g = emu.screen().active();
  struct Step {
    const char* bytes;
    // Zero-based, and chosen inside the area that the step blanks.
    uint16_t row, col;  // a blank the step made
  };
  // Inserting two cells at column 0 blanks columns 0 and 1; deleting five blanks columns 15 to 19.
  // Inserting a line and scrolling down blank row 0, scrolling up blanks row 2, and so does the
  // line feed from the bottom row.
  const Step steps[] = {{"abc\r\x1b[1;4;7;31;44m\x1b[2@", 0, 1},
                        {"\x1b[5P", 0, 19},
                        {"\x1b[L", 0, 5},
                        {"\x1b[S", 2, 0},
                        {"\x1b[T", 0, 7},
                        {"\x1b[3;1H\n", 2, 9}};
  for (const Step& s : steps) {
    emu.feed(s.bytes);
    // Looked up again after each feed, because the steps move rows and cells about.
    const Cell& cell = g.line(s.row).cells[s.col];
    EXPECT_FALSE(cell.has_text()) << s.bytes;
    // The pen has reverse video on, and the blank must still hold the pen's own background, 4 from
    // SGR 44, not the red foreground swapped in.
    EXPECT_EQ(cell.bg, ScreenColor::indexed(4)) << s.bytes;
    EXPECT_EQ(cell.fg, ScreenColor{}) << s.bytes;
    // Bold, underline and reverse are all set on the pen, so a blank that copied the whole pen
    // would show here.
    EXPECT_EQ(cell.style, 0) << s.bytes;
  }
}

}  // namespace terminfo_test
}  // namespace qv::screen
