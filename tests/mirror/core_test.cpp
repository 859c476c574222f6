// TerminalCore construction, size clamps, attribute table and row conversion.
#include <gtest/gtest.h>

#include "support/mirror_test_util.hpp"

namespace qv::mirror {
namespace core_test {

using test::make_core;

// Ids start at 1, so 40 rows use up 1 to 40 and the next is 41. Snapshot id 1 is already taken
// although nothing has been issued, which is why the next id is 2.
TEST(TerminalCore, NewCoreStartsWithBlankSyncedRowsAndDefaultAttribute) {
  TerminalCore core = make_core(100, 40);
  ASSERT_EQ(state_of(core).synced.rows.size(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(state_of(core).synced.rows[i].line_id, i + 1);
    EXPECT_TRUE(state_of(core).synced.rows[i].cells.empty());
  }
  EXPECT_EQ(state_of(core).next_line_id, 41u);
  // Entry 0 is the default attribute and counts as sent from the start, so no patch has to carry
  // it on its own account.
  EXPECT_EQ(state_of(core).attr_table.entries.size(), 1u);
  EXPECT_TRUE(state_of(core).attr_table.entries[0] == proto::CellAttr{});
  EXPECT_EQ(state_of(core).attrs_sent, 1u);
  EXPECT_EQ(core.snapshot_id(), 1u);
  EXPECT_EQ(state_of(core).next_snapshot_id, 2u);
  EXPECT_FALSE(state_of(core).snapshot_issued);
  EXPECT_EQ(state_of(core).palette.ansi.size(), 16u);
  EXPECT_TRUE(state_of(core).palette.ansi[1] == proto::TerminalColor::rgb(0xC5, 0x0F, 0x1F));
  EXPECT_TRUE(state_of(core).palette.default_bg == proto::TerminalColor::rgb(0xFF, 0xFF, 0xFF));
}

// Each side is first held to 1 to 4096, then rows are cut until the screen has at most 262144
// cells. At 100 columns 262144 / 100 gives 2621 rows, and at 4096 columns it gives 64, while
// 4x4096 is small enough to stay whole.
TEST(TerminalCore, SizesAreClamped) {
  struct Case {
    uint32_t cols, rows;
    uint16_t want_cols, want_rows;
  } cases[] = {
      {0, 0, 1, 1},       {0, 5000, 1, 4096},   {100, 4096, 100, 2621},
      {4, 4096, 4, 4096}, {5000, 10, 4096, 10}, {4096, 4096, 4096, 64},
  };
  for (const auto& c : cases) {
    TermSize s = clamp_term_size(c.cols, c.rows);
    EXPECT_EQ(s.cols, c.want_cols) << c.cols << "x" << c.rows;
    EXPECT_EQ(s.rows, c.want_rows) << c.cols << "x" << c.rows;
  }
  // The constructor must apply the same clamp, and the synced rows must match the clamped height,
  // not the requested one.
  TerminalCore core = make_core(100, 4096);
  EXPECT_EQ(core.rows(), 2621);
  EXPECT_EQ(state_of(core).synced.rows.size(), 2621u);
}

// The cap is 262144 cells divided by the width, rounded down, and never above 2048 rows. Width 128
// gives exactly 2048, 129 gives 2032, and 80 would give 3276 but is held at 2048.
TEST(TerminalCore, HistoryCapFollowsWidth) {
  EXPECT_EQ(history_cap_for(80), 2048u);
  EXPECT_EQ(history_cap_for(128), 2048u);
  EXPECT_EQ(history_cap_for(129), 2032u);
  EXPECT_EQ(history_cap_for(4096), 64u);
}

TEST(AttrTable, InterningIsStableAndFullTableFallsBackToDefault) {
  AttrTable t;
  reset_attr_table(t, {proto::CellAttr{}});
  proto::CellAttr red;
  red.fg = proto::TerminalColor::indexed(1);
  red.bold = true;
  // Id 0 went to the default entry at reset, so the first new attribute gets 1, and asking again
  // must return the same id without adding an entry.
  uint32_t a = lookup_attr_id(t, red);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(lookup_attr_id(t, red), a);
  // The loop ends on the table's size, so every lookup has to add an entry. The changing
  // background makes each attribute new, and the underline keeps them apart from red.
  for (uint16_t i = 0; t.entries.size() < kMaxAttrs; ++i) {
    proto::CellAttr x;
    x.bg = proto::TerminalColor::indexed(i);
    x.underline = true;
    lookup_attr_id(t, x);
  }
  // A table that is exactly full has not overflowed; the flag is set only when a new attribute is
  // turned away, as the next lookup does.
  EXPECT_FALSE(t.overflowed);
  proto::CellAttr fresh;
  fresh.fg = proto::TerminalColor::rgb(1, 2, 3);
  EXPECT_EQ(lookup_attr_id(t, fresh), 0u);
  EXPECT_TRUE(t.overflowed);
  EXPECT_EQ(t.entries.size(), kMaxAttrs);
  // Attributes interned before the overflow must still be found under their old ids, or rows
  // already converted would change colour.
  EXPECT_EQ(lookup_attr_id(t, red), a);
}

// Builds one cell for the row conversion tests. The attribute id need not exist in a table, since
// the conversion only groups cells by id.
FlatCell flat(uint32_t attr, std::string text, uint8_t width = 1) {
  FlatCell f;
  f.attr_id = attr;
  f.cell.text = std::move(text);
  f.cell.width = width;
  return f;
}

TEST(RowConversion, TrailingDefaultBlanksAreDroppedButColouredSpacesStay) {
  std::vector<FlatCell> cells = {flat(0, "a"), flat(0, "b")};
  // Two letters and 78 blanks make an 80-column row, of which only the letters survive.
  for (int i = 0; i < 78; ++i) cells.push_back(blank_flat_cell());
  auto runs = compress_row_to_runs(cells).unpack();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].cells.size(), 2u);

  // The spaces in attribute 3 are visible on screen, so trimming must stop at them and remove only
  // the last cell.
  cells = {flat(0, "a"), flat(0, "b"), flat(3, " "), flat(3, " "), blank_flat_cell()};
  runs = compress_row_to_runs(cells).unpack();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].attr_id, 3u);
  EXPECT_EQ(runs[1].cells.size(), 2u);

  EXPECT_TRUE(compress_row_to_runs(std::vector<FlatCell>(5, blank_flat_cell())).empty());
}

TEST(RowConversion, ExpandPadsAndTruncates) {
  // The input packs into two runs, "xy" in attribute 2 and "z" in attribute 0. Width 5 adds two
  // blanks after them, and width 2 stops before "z".
  auto runs = compress_row_to_runs({flat(2, "x"), flat(2, "y"), flat(0, "z")});
  auto wide = expand_cell_runs(runs, 5);
  ASSERT_EQ(wide.size(), 5u);
  EXPECT_EQ(wide[1].attr_id, 2u);
  EXPECT_EQ(wide[2].cell.text, "z");
  EXPECT_EQ(wide[4].cell.text, " ");
  auto narrow = expand_cell_runs(runs, 2);
  ASSERT_EQ(narrow.size(), 2u);
  EXPECT_EQ(narrow[1].cell.text, "y");
}

TEST(RowConversion, WideCharacterBecomesCellAndEmptyContinuation) {
  TerminalCore core = make_core(10, 2);
  test::feed(core, "\xe4\xb8\xad!");  // U+4E2D, then '!'
  const auto runs = state_of(core).synced.rows[0].cells.unpack();
  ASSERT_EQ(runs.size(), 1u);
  // The empty continuation cell keeps cell index and screen column equal, so "!" is at index 2
  // although only two characters were printed.
  ASSERT_EQ(runs[0].cells.size(), 3u);
  EXPECT_EQ(runs[0].cells[0].width, 2);
  EXPECT_EQ(runs[0].cells[1].width, 0);
  EXPECT_EQ(runs[0].cells[1].text, "");
  EXPECT_EQ(runs[0].cells[2].text, "!");
}

// Screen rows and the rows that scrolled off become the same runs: only blanks in the
// default attribute are dropped at the end; spaces inside, coloured blanks and a wide
// character's empty half stay.
TEST(RowConversion, ScreenAndScrolledRowsKeepAllButDefaultTrailingBlanks) {
  TerminalCore core = make_core(12, 2);
  test::feed(core, "\x1b[41m \x1b[0mA \x1b[42m  \x1b[0m\xe4\xb8\xad  \r\n");
  test::feed(core, "x\x1b[44m\x1b[K\x1b[0m");
  // The lookup would add a missing attribute. The later check for four entries, the default and
  // three backgrounds, therefore shows that the output had already interned these same attributes.
  auto attr_on = [&](uint8_t bg) {
    proto::CellAttr a;
    a.bg = color_indexed(bg);
    return lookup_attr_id(state_of(core).attr_table, a);
  };
  using Cells = std::vector<proto::TerminalCell>;
  const proto::TerminalCell sp{" ", 1};
  const std::vector<proto::CellRun> first = {
      {attr_on(1), Cells{sp}},
      {0, Cells{{"A", 1}, sp}},
      {attr_on(2), Cells{sp, sp}},
      {0, Cells{{"\xe4\xb8\xad", 2}, {"", 0}}},
  };
  // "x" takes the first of 12 columns and the coloured erase fills the other 11, so those blanks
  // must stay.
  const std::vector<proto::CellRun> second = {{0, Cells{{"x", 1}}}, {attr_on(4), Cells(11, sp)}};
  ASSERT_EQ(state_of(core).attr_table.entries.size(), 4u);
  EXPECT_EQ(state_of(core).synced.rows[0].cells, first);
  EXPECT_EQ(state_of(core).synced.rows[1].cells, second);

  // The cursor is on the lower of two rows, so each line feed scrolls one row off, and both rows
  // end up in history in order.
  test::feed(core, "\r\n\r\n");
  ASSERT_EQ(state_of(core).history.size(), 2u);
  EXPECT_EQ(state_of(core).history[0].cells, first);
  EXPECT_EQ(state_of(core).history[1].cells, second);
  EXPECT_FALSE(state_of(core).history[0].wrapped);
  EXPECT_TRUE(state_of(core).synced.rows[0].cells.empty());
}

TEST(RowConversion, RemapRewritesIdsAndUnknownBecomesDefault) {
  std::vector<proto::TerminalRow> rows(1);
  rows[0].cells = compress_row_to_runs({flat(4, "a"), flat(7, "b"), flat(9, "c")});
  // Ids 4 and 7 have new numbers in the map, but 9 has none and must fall back to 0 instead of
  // pointing at an unrelated entry.
  remap_attr_ids(rows, {{4, 1}, {7, 2}});
  const auto runs = rows[0].cells.unpack();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].attr_id, 1u);
  EXPECT_EQ(runs[1].attr_id, 2u);
  EXPECT_EQ(runs[2].attr_id, 0u);
}

}  // namespace core_test
}  // namespace qv::mirror
