// Counted edits (SD, IL, ICH, DCH, SU, DL) are computed as one block move clamped to the
// band they can affect. These tests hold them to the one-step-at-a-time definition on
// random small screens, and show that huge counts on a wide screen finish with the same
// result as a full-band count.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "screen/screen.hpp"
#include "screen_test_util.hpp"

namespace qv::screen {
namespace counted_ops_test {

using testing::row_text;
using testing::same_rows;

// The one-step definitions, applied literally to a copy of the lines. Blanks they bring in take
// the pen's background.
struct Reference {
  std::vector<Row> lines;
  uint16_t cols;
  // Both region bounds are zero-based row numbers inside the region, so a region of top 1 and
  // bottom 3 has three rows.
  uint16_t top;
  uint16_t bottom;
  CursorPos cur;
  Cell fill;
  // Rows expected to be handed over as captured; compared with the size of the main grid's
  // captured list after the edit.
  size_t captured = 0;

  Row blank() const { return Row{std::vector<Cell>(cols, fill), false}; }

  // Removing before inserting keeps the line count and leaves rows below the region in place: A B
  // C D E with region 1 to 3 becomes A, blank, B, C, E. The count needs no clamp, since once the
  // region is blank further steps change nothing.
  void scroll_down(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      lines.erase(lines.begin() + bottom);
      lines.insert(lines.begin() + top, blank());
      // The row that now ends the region has lost the row it ran on into, so it can no longer
      // count as wrapped.
      lines[bottom].wrapped = false;
    }
  }
  void insert_lines(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      lines.erase(lines.begin() + bottom);
      lines.insert(lines.begin() + cur.row, blank());
      lines[bottom].wrapped = false;
    }
  }
  void scroll_up(uint32_t n) {
    // The clamp matters for the captured count: without it, 40 steps on a four-row region would
    // also count the blanks that had just come in.
    n = std::min<uint32_t>(n, bottom - top + 1u);
    for (uint32_t i = 0; i < n; ++i) {
      // The blank goes in below bottom first; removing the top row then shifts it up to bottom,
      // and rows under the region keep their places.
      lines.insert(lines.begin() + bottom + 1, blank());
      lines.erase(lines.begin() + top);
      if (top == 0) ++captured;
    }
  }
  void delete_lines(uint32_t n) {
    if (cur.row < top || cur.row > bottom) return;
    n = std::min<uint32_t>(n, bottom - cur.row + 1u);
    // Deleted rows count as captured only when the region starts at the first line, the cursor is
    // on it and the region stops short of the last line. With a full-height region nothing is
    // captured.
    bool capture = top == 0 && cur.row == 0 && bottom != lines.size() - 1;
    for (uint32_t i = 0; i < n; ++i) {
      lines.insert(lines.begin() + bottom + 1, blank());
      lines.erase(lines.begin() + cur.row);
      if (capture) ++captured;
    }
  }
  void insert_cells(uint32_t n) {
    Row& row = lines[cur.row];
    // The cursor may stand at cols while a wrap is pending, where there is no cell to read.
    // Inserting there adds a cell that pop_back removes at once.
    bool cont = cur.col < cols && row.cells[cur.col].is_continuation();
    for (uint32_t i = 0; i < n; ++i) {
      // On the right half of a wide character the mark moves from the shifted cell to the new one,
      // so the wide cell to the left still has its partner.
      if (cont) row.cells[cur.col].flags &= static_cast<uint8_t>(~Cell::kWideCont);
      row.cells.insert(row.cells.begin() + cur.col, fill);
      if (cont) row.cells[cur.col].flags |= Cell::kWideCont;
      row.cells.pop_back();  // what passes the right edge never comes back
    }
    row.cells.resize(cols);
    row.wrapped = false;
    // A wide cell left in the last column has had its right half pushed off, so it is emptied.
    if (row.cells.back().is_wide()) row.cells.back().empty();
  }
  void delete_cells(uint32_t n) {
    if (cur.col >= cols) return;
    Row& row = lines[cur.row];
    n = std::min<uint32_t>(n, cols - cur.col);
    for (uint32_t i = 0; i < n; ++i) {
      Cell& c = row.cells[cur.col];
      // Deleting one half of a wide pair empties the other half. This comes before the erase,
      // while the neighbours still have their old indexes; the size is read afresh because the row
      // shrinks with each step.
      if (c.is_wide() && cur.col + 1u < row.cells.size()) row.cells[cur.col + 1].empty();
      if (c.is_continuation() && cur.col > 0) row.cells[cur.col - 1].empty();
      row.cells.erase(row.cells.begin() + cur.col);
      row.wrapped = false;
    }
    row.cells.resize(cols, fill);
  }
};

// Random text with wide characters, wrapped rows and colours, then a region and a cursor.
std::string random_screen(std::mt19937& rng, int rows, int cols) {
  std::string s;
  const char* pieces[] = {"ab", "xyz ", "\xe4\xb8\xad", "\xe6\x96\x87\xe5\xad\x97", "\x1b[41m", "\x1b[m", "\r\n"};
  for (int i = 0; i < rows * cols / 2; ++i) s += pieces[rng() % std::size(pieces)];
  int top = static_cast<int>(rng() % rows);
  // Top may come out below bottom. That does no harm here, because the test reads the region back
  // from the grid instead of relying on these numbers.
  int bottom = static_cast<int>(rng() % rows);
  s += "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(bottom + 1) + "r";
  // The cursor is placed after the region is set, because setting the region moves the cursor.
  s += "\x1b[" + std::to_string(rng() % rows + 1) + ";" + std::to_string(rng() % cols + 1) + "H";
  if (rng() % 4 == 0) s += "\x1b[" + std::to_string(cols) + "G" + "w";  // pending wrap
  return s;
}

TEST(CountedOps, BlockEditsMatchTheStepwiseDefinition) {
  std::mt19937 rng(20261214);
  const char finals[] = {'T', 'L', '@', 'P', 'S', 'M'};
  // Screens have at most 7 rows and 12 columns, so 13, 40 and 65535 exceed any band, while the
  // small counts also stop partway.
  const uint32_t counts[] = {1, 2, 3, 5, 7, 11, 13, 40, 65535};
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    const int rows = 2 + static_cast<int>(rng() % 6);
    const int cols = 2 + static_cast<int>(rng() % 11);
    Emulator emu(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
    emu.feed(random_screen(rng, rows, cols));
    // Printing the random text may already have captured rows. Taking them here makes the later
    // count cover only the edit under test.
    emu.screen().take_captured();
    const Grid& g = emu.screen().active();
    Cell fill;
    fill.clear(Pen{ScreenColor{}, emu.screen().pen().bg, 0});
    Reference ref{g.visible_rows(), g.cols(), g.scroll_top(), g.scroll_bottom(), g.cursor(), fill};
    const char f = finals[rng() % std::size(finals)];
    const uint32_t n = counts[rng() % std::size(counts)];
    switch (f) {
      case 'T': ref.scroll_down(n); break;
      case 'L': ref.insert_lines(n); break;
      case '@': ref.insert_cells(n); break;
      case 'P': ref.delete_cells(n); break;
      case 'S': ref.scroll_up(n); break;
      case 'M': ref.delete_lines(n); break;
    }
    emu.feed("\x1b[" + std::to_string(n) + f);
    ASSERT_TRUE(same_rows(g.visible_rows(), ref.lines))
        << "ESC[" << n << f << " on " << rows << "x" << cols << " round " << round;
    ASSERT_EQ(emu.screen().main_grid().captured().size(), ref.captured) << "ESC[" << n << f;
    ++checked;
  }
  EXPECT_EQ(checked, 400);
}

TEST(CountedOps, HugeCountsOnAWideScreenClampToTheBand) {
  Emulator emu(24, 4096);
  std::string fill;
  for (int r = 0; r < 24; ++r) fill += "\x1b[" + std::to_string(r + 1) + ";1Hrow" + std::to_string(r);
  // The word end fills the last three of 4096 columns, so row 0 has text at both edges.
  emu.feed(fill + "\x1b[1;4094Hend");
  const Grid& g = emu.screen().active();

  emu.feed("\x1b[5;10r\x1b[65535T");  // region rows 4..9 become blank
  for (uint16_t r = 4; r <= 9; ++r) EXPECT_EQ(row_text(g.line(r)), "") << r;
  EXPECT_EQ(row_text(g.line(10)), "row10");

  // The region is reset first so that the inserted lines push rows out at the last line of the
  // screen, not at row 9.
  emu.feed("\x1b[r\x1b[21;1H\x1b[65535L");  // rows 20..23 blank, rows above untouched
  EXPECT_EQ(row_text(g.line(19)), "row19");
  for (uint16_t r = 20; r < 24; ++r) EXPECT_EQ(row_text(g.line(r)), "") << r;

  emu.feed("\x1b[2;3H\x1b[65535@");
  EXPECT_EQ(row_text(g.line(1)), "ro");
  EXPECT_EQ(g.line(1).cells.size(), 4096u);

  emu.feed("\x1b[3;2H\x1b[65535P");
  EXPECT_EQ(row_text(g.line(2)), "r");
  EXPECT_EQ(g.line(2).cells.size(), 4096u);

  // These run in a row on the full region: X clears row 3 from column 1, S then scrolls every row
  // out, and M works on a blank screen.
  emu.feed("\x1b[4;2H\x1b[65535X\x1b[65535S\x1b[65535M");
  for (uint16_t r = 0; r < 24; ++r) EXPECT_EQ(row_text(g.line(r)), "") << r;
}

}  // namespace counted_ops_test
}  // namespace qv::screen
