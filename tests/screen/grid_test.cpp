// Capture of rows leaving the top, the grid's scrollback, alternate screen, reset, resize
// and clone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "screen/screen.hpp"
#include "screen_test_util.hpp"

namespace qv::screen {
namespace grid_test {

using testing::captured_text;
using testing::row_text;
using testing::screen_text;

// The range is half open and every line ends in CR LF, so the cursor finishes on a blank row below
// the last text. Feeding n lines to a fresh screen of r rows therefore pushes n - (r - 1) rows off
// the top, which is where the expected counts in these tests come from.
std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

std::vector<std::string> texts(const CapturedRows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(captured_text(r));
  return out;
}

TEST(Capture, RowsPushedOffTheTopAreCapturedSparselyInOrder) {
  Emulator emu(24, 80);
  emu.feed(lines(0, 30));
  const Grid& g = emu.screen().main_grid();
  // Thirty line feeds start from row 0: the first 23 only move the cursor down to row 23, the
  // other 7 each scroll one row out.
  ASSERT_EQ(g.captured().size(), 7u);
  EXPECT_EQ(texts(g.captured()),
            (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4", "line 5", "line 6"}));
  for (const CapturedRow& r : g.captured()) {
    EXPECT_EQ(r.width, 80);
    EXPECT_FALSE(r.wrapped);
    EXPECT_EQ(r.cells.size(), 6u) << "only the non-default cells";
    EXPECT_EQ(r.cells.front().first, 0);
  }
  EXPECT_EQ(g.scrollback().size(), 7u);
  EXPECT_EQ(row_text(g.scrollback().front()), "line 0");
  EXPECT_EQ(row_text(g.line(0)), "line 7");
  EXPECT_EQ(g.cursor(), (CursorPos{23, 0}));

  // Taking hands over the pending rows and empties the grid's list, so a second reader would not
  // see the same rows again.
  auto taken = emu.screen().take_captured();
  EXPECT_EQ(taken.size(), 7u);
  EXPECT_TRUE(emu.screen().main_grid().captured().empty());
}

TEST(Capture, WrappedFlagAndBlankRowsTravel) {
  Emulator emu(2, 5);
  // On 2 rows of 5 columns, "abcde" wraps into "fg" on the bottom row. The first line feed
  // captures "abcde", the second "fg", and the third the blank row between "fg" and the red space.
  // The row with the red space is then still on screen at row 0, so it is not among the three.
  emu.feed("abcdefg\r\n\r\n\x1b[41m \x1b[m\r\n");
  const auto& cap = emu.screen().main_grid().captured();
  ASSERT_EQ(cap.size(), 3u);
  EXPECT_TRUE(cap[0].wrapped);
  EXPECT_EQ(captured_text(cap[0]), "abcde");
  EXPECT_FALSE(cap[1].wrapped);
  EXPECT_EQ(captured_text(cap[1]), "fg");
  EXPECT_TRUE(cap[2].cells.empty()) << "a blank row has no cells";
  EXPECT_EQ(cap[2].width, 5);
}

// A captured cell as a reader of its text sees it: a cell of one ASCII character or none as its
// colours, style and character (a blank for none), any other cell whole.
struct SeenCell {
  uint16_t col = 0;
  Cell cell;
  // Selects how the cell is compared: true uses the pen and `ch`, false uses the whole `cell`, and
  // `ch` then plays no part.
  bool one_byte = false;
  char ch = 0;
  // For one-byte cells the flags and contents of `cell` are left out on purpose. A run pairs one
  // Cell with all of its characters, so those two fields cannot match the cell read singly at each
  // column, while the pen and the character must.
  friend bool operator==(const SeenCell& a, const SeenCell& b) {
    if (a.col != b.col || a.one_byte != b.one_byte) return false;
    if (!a.one_byte) return a.cell == b.cell;
    return a.cell.fg == b.cell.fg && a.cell.bg == b.cell.bg && a.cell.style == b.cell.style && a.ch == b.ch;
  }
  // Lets a failed vector comparison print columns and characters instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const SeenCell& c) {
    return os << c.col << (c.one_byte ? " '" + std::string(1, c.ch) + "'" : " " + std::string(c.cell.text()));
  }
};

std::vector<SeenCell> cells_of(const PackedRowView& row) {
  std::vector<SeenCell> out;
  row.for_each_cell([&](uint16_t col, const Cell& cell) {
    // A cell with flags 0 holds no text and is shown as a blank. Flags 1 with a first byte below
    // 0x80 is one ASCII character. The contents are looked at only in that second case, and
    // everything else, such as a wide or combined character, is kept whole.
    const bool one_byte = cell.flags == 0 || (cell.flags == 1 && static_cast<uint8_t>(cell.contents[0]) < 0x80);
    out.push_back({col, cell, one_byte, one_byte ? (cell.flags == 0 ? ' ' : cell.contents[0]) : '\0'});
  });
  return out;
}

// Expands runs back into single cells so they can be compared with the result of cells_of. The
// caller's `runs` is added to and not reset, so it totals over all rows of a case.
std::vector<SeenCell> runs_of(const PackedRowView& row, size_t& runs) {
  std::vector<SeenCell> out;
  row.for_each_run([&](uint16_t col, const Cell& cell, std::string_view text) {
    ++runs;
    // An empty text marks a cell that is handed over whole and not as one-byte characters.
    if (text.empty()) out.push_back({col, cell, false, '\0'});
    // One byte of text stands for one column: a run "ab" starting at column 4 gives 'a' at 4 and
    // 'b' at 5, both with the run's pen.
    for (size_t k = 0; k < text.size(); ++k) out.push_back({static_cast<uint16_t>(col + k), cell, true, text[k]});
  });
  return out;
}

// Runs of one-byte cells in one pen stand for exactly the cells they cover, whatever else the
// row holds: pens changing mid-line, gaps, erased coloured cells, wide, combined and non-ASCII
// characters, runs longer than one piece, far columns, and blocks of lines in one pen.
TEST(Capture, RunsOfCellsAreTheCellsOneByOne) {
  struct Case {
    const char* name;
    uint16_t cols;
    std::string input;
    bool runs_form;  // some run covers more than one cell
  };
  // 290 characters fit in the 300 columns of its case without wrapping. The next line of that case
  // puts a 'z' at column index 289, a column number too large for one byte.
  const std::string red_line(290, 'x');
  const Case cases[] = {
      {"pens and gaps", 20, "\x1b[31mab\x1b[34mcd\x1b[m  ef\x1b[41m   \x1b[m gh\x1b[31mij\x1b[18Gkl\r\n", true},
      {"wide, combined and non-ASCII", 20, "x\xe4\xb8\xadye\xcc\x81\xc3\xa9z\r\n", false},
      {"erased coloured cells under text", 20, "\x1b[42m\x1b[K\x1b[mabc\r\n", true},
      {"a long run in pieces and a far column", 300, "\x1b[31m" + red_line + "\r\na\x1b[2;290Hz\r\n", true},
      {"a row past the short form", 60, "\x1b[33m" + std::string(40, 'y') + "\x1b[m" + std::string(10, 'n') + "\r\n",
       true},
      {"a block of lines in one pen", 20, "\x1b[35m" + lines(0, 12) + "\x1b[m", true},
  };
  for (const Case& c : cases) {
    Emulator emu(3, c.cols);
    // The pen is reset and three more line feeds push the text out of the 3-row screen. A case
    // with one line leaves the cursor on row 1, so one feed moves down and two scroll, capturing
    // the text row and a blank one.
    emu.feed(c.input + "\x1b[m\r\n\r\n\r\n");
    const CapturedRows rows = emu.screen().take_captured();
    ASSERT_FALSE(rows.empty()) << c.name;
    // The cursor hands out rows in order, so next() has to be called once per pass to stay in step
    // with `i`.
    CapturedRows::Cursor walk(rows);
    size_t runs = 0;
    size_t cells = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const PackedRowView row = walk.next();
      // The same view is read twice, cell by cell and then by runs, so the two readings must agree
      // for the same row.
      const auto expected = cells_of(row);
      EXPECT_EQ(runs_of(row, runs), expected) << c.name << ", row " << i;
      cells += expected.size();
    }
    // A run covers at least one cell, so the counts are equal when nothing was joined and runs is
    // smaller once a run covers two or more. In the wide and combined case each ASCII letter
    // stands alone between other characters, so no run can grow.
    EXPECT_EQ(runs < cells, c.runs_form) << c.name << ": " << runs << " runs for " << cells << " cells";
  }
}

TEST(Capture, AlternateScreenNeverCapturesOrKeepsScrollback) {
  Emulator emu(24, 80);
  // The alternate screen is entered before any text, so the 30 lines scroll only there. The main
  // grid is checked too, to show that nothing leaks into it.
  emu.feed("\x1b[?1049h" + lines(0, 30));
  EXPECT_TRUE(emu.screen().main_grid().captured().empty());
  EXPECT_TRUE(emu.screen().alternate_grid().captured().empty());
  EXPECT_TRUE(emu.screen().alternate_grid().scrollback().empty());
  EXPECT_TRUE(emu.screen().main_grid().scrollback().empty());
}

struct RegionCase {
  const char* name;
  std::string setup;  // sets a region and puts the cursor somewhere
  std::string action;
  // Rows captured by `action` alone; whatever came before is discarded first.
  size_t captured;
  // Rows in the scrollback at the end. It can be lower than `captured`, since scrolling a partial
  // region captures without keeping history.
  size_t scrollback;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

// Runs one body over the table below, with a fresh 24 by 80 screen for each entry.
class RegionCapture : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionCapture, CapturesOnlyFromTheTopRow) {
  const RegionCase& c = GetParam();
  Emulator emu(24, 80);
  std::string fill;
  // Rows are addressed directly instead of with line feeds, so filling the last row does not
  // scroll the screen before the action is fed.
  for (int i = 0; i < 24; ++i) fill += "\x1b[" + std::to_string(i + 1) + ";1Hrow " + std::to_string(i);
  emu.feed(fill + c.setup);
  // Drops anything captured so far, so that the count checked below belongs to the action.
  emu.screen().take_captured();
  emu.feed(c.action);
  const Grid& g = emu.screen().main_grid();
  EXPECT_EQ(g.captured().size(), c.captured);
  EXPECT_EQ(g.scrollback().size(), c.scrollback);
  if (c.captured > 0) {
    // Captured rows are oldest first, so the front one is the row that stood at the top, "row 0".
    EXPECT_EQ(captured_text(g.captured().front()), "row 0");
  }
}

// A capture needs a region that starts at row 0, and history also needs that region to reach the
// last row. A line feed at the bottom of rows 0 to 19 gives 1 captured and 0 kept; on the full
// screen it gives 1 and 1. Deleting lines at row 0 captures only when a footer lies below the
// region. Scrolling up by 100 in a 10-row region yields 10 rows, not 100. Scrolling down pushes
// nothing off the top.
INSTANTIATE_TEST_SUITE_P(
    Table, RegionCapture,
    ::testing::Values(RegionCase{"footer region LF captures without scrollback", "\x1b[1;20r\x1b[20;1H", "\n", 1, 0},
                      RegionCase{"footer region keeps rows below", "\x1b[1;20r\x1b[20;1H", "", 0, 0},
                      RegionCase{"inner region LF captures nothing", "\x1b[6;20r\x1b[20;1H", "\n", 0, 0},
                      RegionCase{"full screen LF captures and keeps scrollback", "\x1b[24;1H", "\n", 1, 1},
                      RegionCase{"DL on row 0 under a footer captures", "\x1b[1;20r\x1b[1;1H", "\x1b[2M", 2, 0},
                      RegionCase{"DL on row 0 of the full screen does not", "\x1b[1;1H", "\x1b[M", 0, 0},
                      RegionCase{"DL below row 0 does not", "\x1b[1;20r\x1b[2;1H", "\x1b[M", 0, 0},
                      RegionCase{"SU clamps to the region height", "\x1b[1;10r", "\x1b[100S", 10, 0},
                      RegionCase{"SU on the full screen", "", "\x1b[3S", 3, 3},
                      RegionCase{"SD captures nothing", "", "\x1b[3T", 0, 0},
                      RegionCase{"reverse index captures nothing", "\x1b[1;1H", "\x1bM", 0, 0}));

TEST(Capture, FooterRowsStayPutWhileTheRegionScrolls) {
  Emulator emu(24, 80);
  // The region covers rows 0 to 19 and the cursor stands on row 19, so the line feed scrolls those
  // rows and 'x' lands on the emptied row 19. Row 20 lies outside and must not move.
  emu.feed("\x1b[21;1Hfooter\x1b[1;20r\x1b[20;1H\nx");
  const Grid& g = emu.screen().main_grid();
  EXPECT_EQ(row_text(g.line(20)), "footer");
  EXPECT_EQ(row_text(g.line(19)), "x");
}

TEST(Scrollback, LimitFollowsTheWidthAndDropsOldestRows) {
  Emulator wide(3, 4096);
  // The limits checked here and in the resize test fit 262144 cells divided by the width, rounded
  // down and capped at 2048 rows: 4096 columns give 64, 129 give 2032, 1000 give 262, and 80 would
  // give 3276 but stop at 2048.
  EXPECT_EQ(wide.screen().main_grid().scrollback_limit(), 64u);
  wide.feed(lines(0, 100));
  const Grid& g = wide.screen().main_grid();
  EXPECT_EQ(g.scrollback().size(), 64u);
  EXPECT_EQ(row_text(g.scrollback().front()), "line 34");
  EXPECT_EQ(row_text(g.scrollback().back()), "line 97");
  EXPECT_EQ(g.captured().size(), 98u) << "capture is not bounded by the scrollback limit";

  EXPECT_EQ(Emulator(24, 80).screen().main_grid().scrollback_limit(), 2048u);
  EXPECT_EQ(Emulator(24, 129).screen().main_grid().scrollback_limit(), 2032u);
  EXPECT_EQ(Emulator(24, 80).screen().alternate_grid().scrollback_limit(), 0u);

  Grid& mg = wide.screen().main_grid();
  mg.set_scrollback_limit(10);
  EXPECT_EQ(mg.scrollback().size(), 10u);
  EXPECT_EQ(row_text(mg.scrollback().front()), "line 88");
  // A full ring keeps taking rows in order, the newest last.
  wide.feed(lines(100, 125));
  EXPECT_EQ(mg.scrollback().size(), 10u);
  EXPECT_EQ(row_text(mg.scrollback().front()), "line 113");
  EXPECT_EQ(row_text(mg.scrollback().back()), "line 122");
  std::vector<std::string> in_order;
  // Iteration must give age order even after the storage has wrapped round.
  for (const Row& r : mg.scrollback()) in_order.push_back(row_text(r));
  EXPECT_EQ(in_order.front(), "line 113");
  EXPECT_EQ(in_order.back(), "line 122");
  // Comparing as text is enough here because all the numbers have three digits.
  EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
}

TEST(AlternateScreen, Mode1049SavesClearsAndRestores) {
  Emulator emu(4, 10);
  // The cursor is at row 1, column 2 with a bold pen when the alternate screen is entered; both
  // have to come back on leaving.
  emu.feed("main\x1b[2;3H\x1b[1m\x1b[?1049h");
  const Screen& s = emu.screen();
  EXPECT_TRUE(s.mode(kAlternateScreen));
  EXPECT_EQ(s.active().cursor(), (CursorPos{0, 0}));
  // Changes the pen and the cursor while on the alternate screen, so the checks below can tell a
  // restored state from one that was never touched.
  emu.feed("\x1b[malt\x1b[3;1H\x1b[?1049l");
  EXPECT_FALSE(s.mode(kAlternateScreen));
  EXPECT_EQ(screen_text(s.active())[0], "main");
  EXPECT_EQ(s.active().cursor(), (CursorPos{1, 2}));
  EXPECT_EQ(s.pen().style, kBold);

  // The alternate contents are cleared on the next 1049 entry but kept across 47.
  emu.feed("\x1b[?47h");
  // "alt" was written before the 1049 exit, so seeing it shows that leaving does not clear the
  // alternate grid.
  EXPECT_EQ(screen_text(s.active())[0], "alt");
  emu.feed("\x1b[?47l\x1b[?1049h");
  EXPECT_EQ(screen_text(s.active())[0], "");
}

TEST(AlternateScreen, Mode47KeepsCursorAndContents) {
  Emulator emu(4, 10);
  emu.feed("\x1b[?47hone\x1b[?47l\x1b[?47h");
  EXPECT_EQ(screen_text(emu.screen().active())[0], "one");
  // The alternate grid has its own cursor, still just after "one" on the second entry.
  EXPECT_EQ(emu.screen().active().cursor(), (CursorPos{0, 3}));
  emu.feed("\x1b[?1047h");
  EXPECT_TRUE(emu.screen().mode(kAlternateScreen)) << "1047 is not recognised, so nothing changes";
  emu.feed("\x1b[?47l");
  // "one" went to the alternate grid, so the main one is still blank.
  EXPECT_EQ(screen_text(emu.screen().active())[0], "");
}

TEST(Reset, FullResetKeepsTitleAndClearsTheRest) {
  Emulator emu(3, 10);
  // Four lines on 3 rows leave one row captured and one in the scrollback, and the rest sets the
  // alternate screen, paste mode, a region, a pen and the bell, so each check below has something
  // to undo. The literal is split before "c" because C++ would read a hex digit after \x1b as part
  // of the escape.
  emu.feed(
      "\x1b]0;kept\x07"
      "a\r\nb\r\nc\r\nd\x1b[?1049hzz\x1b[?2004h\x1b[1;2r\x1b[31m\x07\x1b"
      "c");
  Screen& s = emu.screen();
  EXPECT_EQ(s.title(), "kept");
  EXPECT_EQ(s.modes(), 0);
  EXPECT_FALSE(s.bell());
  EXPECT_EQ(s.pen(), Pen{});
  EXPECT_EQ(screen_text(s.active()), (std::vector<std::string>{"", "", ""}));
  EXPECT_TRUE(s.main_grid().captured().empty()) << "rows captured before the reset are dropped";
  EXPECT_TRUE(s.main_grid().scrollback().empty());
  // The region 1;2 is gone: the bottom is the last row again, index 2 of 3 rows.
  EXPECT_EQ(s.main_grid().scroll_bottom(), 2);
  EXPECT_EQ(s.main_grid().scrollback_limit(), 2048u);
  // Reading the flag clears it, so one reset is reported once.
  EXPECT_TRUE(s.take_was_reset());
  EXPECT_FALSE(s.take_was_reset());
  // The used alternate grid is reset in place: entering it again shows a blank screen with the
  // cursor home, as a new one would.
  emu.feed("\x1b[?47h");
  EXPECT_EQ(screen_text(s.active()), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(s.active().cursor(), (CursorPos{0, 0}));
  EXPECT_EQ(s.active().scroll_bottom(), 2);

  // One never used stays without lines.
  Emulator fresh(3, 10);
  fresh.feed(
      "x\x1b"
      "c");
  EXPECT_FALSE(fresh.screen().alternate_grid().has_lines());
}

// Erases and resets skip rows already cleared with the same pen. Each case ends in a state
// where a wrong skip would leave a visible difference: every cell must be blank with the
// expected background.
TEST(Reset, ClearsThatSkipUnchangedRowsStillRepaintEveryChangedCell) {
  const ScreenColor red = ScreenColor::indexed(1), green = ScreenColor::indexed(2), none{};
  struct Case {
    const char* what;
    std::string input;
    ScreenColor bg;
    // Zero leaves the size alone, and then `after` is not fed either.
    uint16_t grow_to_cols = 0;  // resize before feeding `after`
    std::string after = {};
  };
  // The pen in force at the last erase decides the expected colour. The erases below and above
  // start at the first and the last cell, so they cover the whole screen as well. In the last case
  // the pen is still red after growing from 5 to 8 columns, and the second erase must paint
  // columns 5 to 7 even though the old part of each row was already red.
  const Case cases[] = {
      {"second erase with another pen", "\x1b[41m\x1b[2J\x1b[42m\x1b[2J", green},
      {"erase back to the default pen", "\x1b[41m\x1b[2J\x1b[m\x1b[2J", none},
      {"text between two erases", "\x1b[2Jabc\x1b[2J", none},
      {"text between two line erases", "\x1b[2Kabc\r\x1b[2K", none},
      {"erase below from home", "\x1b[2Jx\x1b[3;2Hy\x1b[H\x1b[J", none},
      {"erase above from the last cell", "\x1b[2Jx\x1b[2;3Hy\x1b[3;5H\x1b[1J", none},
      {"rows scrolled in after a coloured erase", "\x1b[41m\x1b[2J\x1b[3;1H\n\n\x1b[41m\x1b[2J", red},
      {"inserted cells after a coloured erase", "\x1b[41m\x1b[2J\x1b[H\x1b[2@\x1b[2J", red},
      {"reset after text",
       "\x1b[41m\x1b[2Jabc\x1b"
       "c",
       none},
      {"reset of a used alternate screen",
       "\x1b[?47h\x1b[41m\x1b[2Jzz\x1b"
       "c\x1b[?47h",
       none},
      {"columns grown after a coloured erase", "\x1b[41m\x1b[2J", red, 8, "\x1b[2J"},
  };
  for (const auto& c : cases) {
    Emulator emu(3, 5);
    emu.feed(c.input);
    if (c.grow_to_cols) {
      emu.screen().resize(3, c.grow_to_cols);
      emu.feed(c.after);
    }
    const Grid& g = emu.screen().active();
    for (uint16_t r = 0; r < g.rows(); ++r) {
      // Looks at every cell of the row, including columns added by a resize, because a skipped row
      // may differ in just a few of them.
      for (const Cell& cell : g.line(r).cells) {
        ASSERT_FALSE(cell.has_text()) << c.what << " row " << r;
        ASSERT_EQ(cell.bg, c.bg) << c.what << " row " << r;
      }
    }
    EXPECT_TRUE(emu.screen().main_grid().clear_marks_hold()) << c.what;
    EXPECT_TRUE(emu.screen().alternate_grid().clear_marks_hold()) << c.what;
  }
}

TEST(Resize, FitsRowsAndClampsCursorAndRegion) {
  Emulator emu(24, 80);
  emu.feed("\x1b[21;1H" + std::string(85, 'x') + "\x1b[24;1Hbottom" + lines(0, 1) + "\x1b[24;80Hz");
  Grid& g = emu.screen().main_grid();
  ASSERT_TRUE(g.line(19).wrapped);
  EXPECT_EQ(g.cursor(), (CursorPos{23, 80}));
  // A change of width ends all wraps and fits scrollback rows as well as visible ones. Column 80
  // was one past the end and is now an ordinary column, so the cursor keeps it.
  g.resize(24, 100);
  for (const Row& r : g.visible_rows()) {
    EXPECT_EQ(r.cells.size(), 100u);
    EXPECT_FALSE(r.wrapped);
  }
  for (const Row& r : g.scrollback()) EXPECT_EQ(r.cells.size(), 100u);
  EXPECT_TRUE(g.line(19).cells[99].is_default());
  EXPECT_EQ(g.cursor(), (CursorPos{23, 80}));

  g.resize(20, 100);
  EXPECT_EQ(g.visible_rows().size(), 20u);
  // Row 23 no longer exists, so the cursor moves to the last row, 19; column 80 still fits in 100.
  EXPECT_EQ(g.cursor(), (CursorPos{19, 80}));
  EXPECT_EQ(g.scroll_bottom(), 19) << "a region ending at the last row follows the size";
  EXPECT_EQ(g.captured().size(), 1u) << "dropped rows are not captured";

  emu.feed("\x1b[20;100Hq");
  // Column 100 equals the width, so a wrap is pending again before the next resize.
  EXPECT_EQ(g.cursor(), (CursorPos{19, 100}));
  g.resize(20, 50);
  EXPECT_EQ(g.cursor(), (CursorPos{19, 49})) << "pending wrap is pulled back to the last column";
}

TEST(Resize, TruncationEmptiesAWideCellWhoseHalfIsCut) {
  Emulator emu(2, 10);
  // The wide character takes columns 3 and 4. Cutting to 4 columns would leave its left half alone
  // in column 3, so that cell must become empty.
  emu.feed("abc\xe4\xb8\xad");
  Grid& g = emu.screen().main_grid();
  g.resize(2, 4);
  EXPECT_EQ(row_text(g.line(0)), "abc");
  EXPECT_FALSE(g.line(0).cells[3].is_wide());
}

TEST(Resize, RegionInsideTheScreenIsClampedOrReset) {
  Emulator emu(24, 80);
  // The region covers rows 4 to 19. At 10 rows its bottom is pulled up to 9; at 3 rows its top, 4,
  // lies past the last row, so the whole screen becomes the region.
  emu.feed("\x1b[5;20r");
  Grid& g = emu.screen().main_grid();
  g.resize(10, 80);
  EXPECT_EQ(g.scroll_top(), 4);
  EXPECT_EQ(g.scroll_bottom(), 9);
  g.resize(3, 80);
  EXPECT_EQ(g.scroll_top(), 0);
  EXPECT_EQ(g.scroll_bottom(), 2);
}

TEST(Resize, ScreenResizeRefitsBothGridsAndTheHistoryLimit) {
  Emulator emu(4, 80);
  // Entering the alternate screen first gives it lines, so the resize has something to refit. The
  // 600 lines then scroll 597 rows out of the 4-row main screen.
  emu.feed("\x1b[?47halt\x1b[?47l" + lines(0, 600));
  Screen& s = emu.screen();
  EXPECT_EQ(s.main_grid().scrollback().size(), 597u);
  s.resize(6, 1000);
  EXPECT_EQ(s.main_grid().scrollback_limit(), 262u);
  EXPECT_EQ(s.main_grid().scrollback().size(), 262u);
  EXPECT_EQ(row_text(s.main_grid().scrollback().front()), "line 335");
  EXPECT_EQ(s.alternate_grid().visible_rows().size(), 6u);
  EXPECT_EQ(s.alternate_grid().line(0).cells.size(), 1000u);
  EXPECT_EQ(row_text(s.alternate_grid().line(0)), "alt");
  EXPECT_EQ(s.main_grid().cols(), 1000);

  Emulator fresh(4, 80);
  fresh.screen().resize(10, 20);
  EXPECT_FALSE(fresh.screen().alternate_grid().has_lines()) << "an unused alternate grid stays empty";
  // The lines are created on first entry and must use the size set by the earlier resize, not the
  // one given at construction.
  fresh.feed("\x1b[?1049h");
  EXPECT_EQ(fresh.screen().active().visible_rows().size(), 10u);
  EXPECT_EQ(fresh.screen().active().line(9).cells.size(), 20u);
}

TEST(Clone, CopiesEverythingButTheCapturedRows) {
  Emulator emu(3, 10);
  emu.feed(lines(0, 5));
  const Grid& g = emu.screen().main_grid();
  // Five lines on 3 rows leave three captured rows. The copy starts without them and the original
  // keeps them, so they cannot be taken twice.
  Grid copy = g.clone();
  EXPECT_TRUE(copy.captured().empty());
  EXPECT_EQ(g.captured().size(), 3u);
  EXPECT_EQ(screen_text(copy), screen_text(g));
  EXPECT_EQ(copy.scrollback().size(), 3u);
  EXPECT_EQ(copy.cursor(), g.cursor());
  // Writing to the original afterwards must not show in the copy, which proves that they share no
  // rows.
  emu.feed("changed");
  EXPECT_NE(screen_text(copy), screen_text(g));
}

}  // namespace grid_test
}  // namespace qv::screen
