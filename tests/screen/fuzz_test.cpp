// Properties over generated input: any split into chunks gives the same screen, and random
// bytes never break the grid's invariants.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "screen/screen.hpp"
#include "screen_test_util.hpp"

namespace qv::screen {
namespace fuzz_test {

using testing::same_row;

// Terminal-like output: text in several scripts, controls, CSI/ESC/OSC and skipped strings.
std::string plausible_output(std::mt19937& rng, size_t pieces) {
  // Some pieces are broken on purpose, such as a lone ff byte or a cut-off UTF-8 character, so
  // what follows them decides how they end. Adding or removing a piece changes what each seed
  // produces.
  static const std::vector<std::string> kPieces = {
      "hello ", "x", "\r\n", "\n", "\r", "\t", "\b", "\x07", "\xc3\xa9", "e\xcc\x81", "\xe4\xb8\xad\xe6\x96\x87",
      "\xf0\x9f\x98\x80", "\xff", "\xe2\x82", "\x1b[1;31m", "\x1b[38;2;10;20;30m", "\x1b[38:5:99m", "\x1b[m", "\x1b[2J",
      "\x1b[K", "\x1b[1K", "\x1b[H", "\x1b[5;3H", "\x1b[3A", "\x1b[2B", "\x1b[4C", "\x1b[D", "\x1b[2E", "\x1b[F",
      "\x1b[7G", "\x1b[2d", "\x1b[3@", "\x1b[2P", "\x1b[4X", "\x1b[2L", "\x1b[M", "\x1b[S", "\x1b[2T", "\x1b[2;5r",
      "\x1b[r", "\x1b[?6h", "\x1b[?6l", "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l", "\x1b[?25l",
      "\x1b[?2004h",
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1bM",
      "\x1b"
      "c",
      "\x1b]0;title \xe2\x9c\x93\x07", "\x1b]2;t\x1b\\", "\x1bPq#1;2\x1b\\", "\x1b_apc\x07\x1b\\", "\x1b[999;999H",
      "\x1b[65535@", "\x1b[65535L",
      // Single-cell edits at odd columns split wide pairs.
      "\x1b[P", "\x1b[@", "\x1b[X", "\x1b[2G", "\x1b[3G", "\x1b[11G", "\x1b[12G", "\xe4\xb8\xad",
      "\xef\xbc\xa1\xcc\x81",
      // Coloured erases and resets, repeated: the cleared-row shortcuts.
      "\x1b[41m\x1b[2J", "\x1b[44m\x1b[K", "\x1b[42m\x1b[J", "\x1b[1J", "\x1b[2K", "\x1b[2J\x1b[2J",
      "\x1b"
      "c\x1b"
      "c",
      // Insert mode, REP, tab stops, character sets and blanks in the pen's background.
      "\x1b[4h", "\x1b[4l", "\x1b[3b", "\x1b[65535b", "\x1bH", "\x1b[g", "\x1b[3g", "\x1b[2I", "\x1b[Z", "\x1b(0",
      "\x1b(B", "\x1b)0", "\x0e", "\x0f", "lqk", "\x1b[44m\r\n", "\x1b[43m\x1b[2@\x1b[P\x1b[L\x1b[M"};
  std::string s;
  for (size_t i = 0; i < pieces; ++i) s += kPieces[rng() % kPieces.size()];
  return s;
}

std::string random_bytes(std::mt19937& rng, size_t n) {
  // Biased towards bytes that drive the parser into its states.
  static const uint8_t kHot[] = {0x1b, '[',  ']',  ';',  ':',  '?',  '0',  '1',  '9',  'm',  'H',  'J',
                                 'K',  'r',  'h',  'l',  '@',  'L',  'P',  'M',  0x07, 0x0a, 0x0d, 0x08,
                                 0x09, 0x18, 0xe4, 0xb8, 0xad, 0xcc, 0x81, 0xc2, 0x9b, 'P',  '\\', 'c'};
  std::string s(n, '\0');
  // About one byte in three is drawn from all 256 values and the rest from the list, where P
  // stands twice and so comes up twice as often. Dividing by sizeof works as an element count
  // because the entries are single bytes.
  for (char& c : s) c = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : kHot[rng() % sizeof kHot]);
  return s;
}

// Scrollback is compared by size only; a test that cares about its rows must compare them itself.
// A failed ASSERT leaves just this helper, so the caller runs on.
void expect_same_grid(const Grid& a, const Grid& b) {
  ASSERT_EQ(a.visible_rows().size(), b.visible_rows().size());
  for (size_t r = 0; r < a.visible_rows().size(); ++r)
    ASSERT_TRUE(same_row(a.visible_rows()[r], b.visible_rows()[r])) << "row " << r;
  ASSERT_EQ(a.cursor(), b.cursor());
  ASSERT_EQ(a.saved_cursor(), b.saved_cursor());
  ASSERT_EQ(a.scroll_top(), b.scroll_top());
  ASSERT_EQ(a.scroll_bottom(), b.scroll_bottom());
  ASSERT_EQ(a.origin_mode(), b.origin_mode());
  ASSERT_EQ(a.scrollback().size(), b.scrollback().size());
  ASSERT_EQ(a.captured().size(), b.captured().size());
  for (size_t i = 0; i < a.captured().size(); ++i) {
    ASSERT_EQ(a.captured()[i].cells, b.captured()[i].cells);
    ASSERT_EQ(a.captured()[i].wrapped, b.captured()[i].wrapped);
  }
}

// Covers state that cannot be seen in the cells, such as the pen, character sets, insert mode,
// last character and tab stops. Two screens that look alike but differ there would drift apart on
// later input.
void expect_same_screen(const Screen& a, const Screen& b) {
  expect_same_grid(a.main_grid(), b.main_grid());
  expect_same_grid(a.alternate_grid(), b.alternate_grid());
  ASSERT_EQ(a.modes(), b.modes());
  ASSERT_EQ(a.title(), b.title());
  ASSERT_EQ(a.bell(), b.bell());
  ASSERT_EQ(a.was_reset(), b.was_reset());
  ASSERT_EQ(a.pen(), b.pen());
  ASSERT_EQ(a.insert_mode(), b.insert_mode());
  ASSERT_EQ(a.charset(0), b.charset(0));
  ASSERT_EQ(a.charset(1), b.charset(1));
  ASSERT_EQ(a.shifted_set(), b.shifted_set());
  ASSERT_EQ(a.last_char(), b.last_char());
  for (uint16_t c = 0; c < a.main_grid().cols(); ++c) ASSERT_EQ(a.tab_stop(c), b.tab_stop(c)) << "tab stop " << c;
}

TEST(ChunkSplits, AnySplitGivesTheSameScreen) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    std::string input = round % 2 ? plausible_output(rng, 200) : random_bytes(rng, 2000);
    Emulator whole(6, 12);
    whole.feed(input);

    Emulator bytewise(6, 12);
    // Sequences and multi-byte characters are cut at every possible point here, so the Emulator
    // has to carry unfinished input from one feed to the next.
    for (char c : input) bytewise.feed(std::string_view(&c, 1));
    // This trace stays active until the round ends, so a failure in the chunked comparison below
    // shows both trace lines.
    SCOPED_TRACE("round " + std::to_string(round) + " bytewise");
    expect_same_screen(whole.screen(), bytewise.screen());

    Emulator chunked(6, 12);
    for (size_t pos = 0; pos < input.size();) {
      // Chunks are 1 to 17 bytes long, cut to what is left: with 5 bytes remaining, a draw of 9
      // gives 5, and the loop ends exactly at the end of the input.
      size_t len = std::min<size_t>(1 + rng() % 17, input.size() - pos);
      chunked.feed(std::string_view(input).substr(pos, len));
      pos += len;
    }
    SCOPED_TRACE("chunked");
    expect_same_screen(whole.screen(), chunked.screen());
  }
}

// Plain lines ending in CR LF take a fast way (many at once at the bottom of the screen);
// with it off every byte goes the general way. Both must leave the same screens, scrollback
// and captured rows, whatever surrounds the lines and however they are split.
TEST(FastLines, GiveWhatTheGeneralWayGives) {
  std::mt19937 rng(99);
  // The last digits matter on 12-column screens: 0123456789ab fills the row exactly, while the
  // line ending in c runs over by one character and wraps.
  const std::vector<std::string> kLines = {
      "y\r\n", "\r\n", "a line\r\n", "0123456789ab\r\n", "0123456789abc\r\n", "  spaced  \r\n"};
  struct Size {
    uint16_t rows, cols;
  };
  const Size sizes[] = {{1, 1}, {1, 12}, {2, 5}, {6, 12}, {24, 80}};
  for (const Size& sz : sizes) {
    for (int round = 0; round < 12; ++round) {
      // Every other round with a short scrollback, so that most lines of a flood are kept
      // only for the diff.
      const uint64_t limit = round % 2 == 0 ? 0 : 1 + rng() % 6;
      std::string input;
      for (int piece = 0; piece < 60; ++piece) {
        // About a third of the pieces are mixed output that interrupts the plain lines; the others
        // are runs of 0 to 39 lines, long enough to scroll even the 24-row screen.
        if (rng() % 3 == 0) {
          input += plausible_output(rng, 1 + rng() % 3);
        } else {
          for (int n = static_cast<int>(rng() % 40); n > 0; --n) input += kLines[rng() % kLines.size()];
        }
      }
      Emulator fast(sz.rows, sz.cols);
      Emulator general(sz.rows, sz.cols);
      // This switch is the only difference between the two Emulators; size, scrollback limit and
      // chunks must stay the same for both, or the comparison means nothing.
      general.screen().set_fast_lines(false);
      // Zero means the grids keep the limit they were built with; odd rounds set one of 1 to 6
      // rows.
      if (limit != 0) {
        fast.screen().main_grid().set_scrollback_limit(limit);
        general.screen().main_grid().set_scrollback_limit(limit);
      }
      for (size_t pos = 0; pos < input.size();) {
        const size_t len = std::min<size_t>(1 + rng() % 700, input.size() - pos);
        fast.feed(std::string_view(input).substr(pos, len));
        general.feed(std::string_view(input).substr(pos, len));
        pos += len;
        // The captured rows, taken as the mirror takes them after each feed.
        const CapturedRows ca = fast.screen().take_captured(), cb = general.screen().take_captured();
        // Equal sizes are required first, because the loop below tests only ia against its end and
        // moves ib along with it.
        ASSERT_EQ(ca.size(), cb.size());
        auto ib = cb.begin();
        for (auto ia = ca.begin(); ia != ca.end(); ++ia, ++ib) {
          ASSERT_EQ((*ia).cells, (*ib).cells);
          ASSERT_EQ((*ia).wrapped, (*ib).wrapped);
          ASSERT_EQ((*ia).width, (*ib).width);
        }
      }
      SCOPED_TRACE(std::to_string(sz.rows) + "x" + std::to_string(sz.cols) + " round " + std::to_string(round));
      expect_same_screen(fast.screen(), general.screen());
      const ScrollbackRing& a = fast.screen().main_grid().scrollback();
      const ScrollbackRing& b = general.screen().main_grid().scrollback();
      // The screen comparison checks only how many rows the scrollback holds, so their contents
      // are compared here.
      for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same_row(a[i], b[i])) << "scrollback row " << i;
      ASSERT_TRUE(fast.screen().main_grid().clear_marks_hold());
      ASSERT_TRUE(fast.screen().main_grid().used_marks_hold());
    }
  }
}

// Checks what must hold after any input, whatever the bytes were. The cursor and region checks
// come first because they apply even to a grid that has no lines yet.
void check_grid(const Grid& g, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_LT(g.cursor().row, g.rows());
  // The column may equal cols, one past the last cell, which is how a pending wrap is held; the
  // row has no such extra value.
  ASSERT_LE(g.cursor().col, g.cols());
  ASSERT_LT(g.saved_cursor().row, g.rows());
  ASSERT_LE(g.saved_cursor().col, g.cols());
  ASSERT_LE(g.scroll_top(), g.scroll_bottom());
  ASSERT_LT(g.scroll_bottom(), g.rows());
  ASSERT_LE(g.scrollback().size(), g.scrollback_limit());
  ASSERT_TRUE(g.clear_marks_hold()) << "a row marked cleared holds other cells";
  // Blanking and packing a row stop at its used mark: nothing past it may be written.
  ASSERT_TRUE(g.used_marks_hold()) << "a written cell past a row's used mark";
  // Without lines the row count would not match rows(), and there are no cells to look at.
  if (!g.has_lines()) return;
  ASSERT_EQ(g.visible_rows().size(), g.rows());
  for (size_t r = 0; r < g.rows(); ++r) {
    const auto& cells = g.visible_rows()[r].cells;
    ASSERT_EQ(cells.size(), g.cols()) << "row " << r;
    for (size_t c = 0; c < cells.size(); ++c) {
      const Cell& cell = cells[c];
      ASSERT_LE(cell.len(), Cell::kMaxContents);
      ASSERT_EQ(cell.flags & 0x20, 0);
      // Wide pairs are checked from both sides: a wide cell needs a right half after it, and a
      // right half needs a wide cell before it and no text of its own. A one-column grid can
      // therefore hold neither.
      if (cell.is_wide()) {
        ASSERT_LT(c + 1, cells.size()) << "wide cell in the last column, row " << r;
        ASSERT_TRUE(cells[c + 1].is_continuation()) << "wide cell without right half at " << r << "," << c;
      }
      if (cell.is_continuation()) {
        ASSERT_GT(c, 0u);
        ASSERT_TRUE(cells[c - 1].is_wide()) << "right half without wide cell at " << r << "," << c;
        ASSERT_EQ(cell.len(), 0u);
      }
    }
  }
}

TEST(RandomBytes, InvariantsHoldOnEverySize) {
  struct Size {
    uint16_t rows, cols;
  };
  const Size sizes[] = {{1, 1}, {1, 2}, {2, 1}, {3, 3}, {6, 12}, {24, 80}};
  std::mt19937 rng(424242);
  for (const Size& sz : sizes) {
    // One Emulator takes all 300 chunks of its size, so modes, regions and unfinished sequences
    // left by one chunk are still in force for the next.
    Emulator emu(sz.rows, sz.cols);
    for (int chunk = 0; chunk < 300; ++chunk) {
      // Chunks 0, 3, 6 and so on are terminal-like output; the two in between are random bytes, 1
      // to 400 at a time.
      std::string input = chunk % 3 ? random_bytes(rng, 1 + rng() % 400) : plausible_output(rng, 40);
      emu.feed(input);
      Screen& s = emu.screen();
      std::string where = std::to_string(sz.rows) + "x" + std::to_string(sz.cols) + " chunk " + std::to_string(chunk);
      check_grid(s.main_grid(), where + " main");
      check_grid(s.alternate_grid(), where + " alternate");
      ASSERT_LE(s.title().size(), kMaxTitleBytes);
      for (const CapturedRow& row : s.take_captured()) {
        ASSERT_LE(row.cells.size(), row.width);
        // A captured row lists its cells by column, in strictly rising order, so a column can
        // appear only once.
        for (size_t i = 1; i < row.cells.size(); ++i) ASSERT_LT(row.cells[i - 1].first, row.cells[i].first);
      }
      // True at chunks 49, 99 and so on up to 299, six times per size. Later chunks run on the
      // resized grids, while the trace text still names the starting size.
      if (chunk % 50 == 49) {
        // The mirror resizes both grids together.
        uint16_t rows = static_cast<uint16_t>(1 + rng() % 30);
        // With 1 to 30 rows and 1 to 90 columns the grid may shrink or grow, and a narrower width
        // can cut through a wide pair; check_grid then confirms that no half is left alone.
        uint16_t cols = static_cast<uint16_t>(1 + rng() % 90);
        s.main_grid().resize(rows, cols);
        s.alternate_grid().resize(rows, cols);
        check_grid(s.main_grid(), where + " resized main");
        check_grid(s.alternate_grid(), where + " resized alternate");
      }
    }
  }
}

}  // namespace fuzz_test
}  // namespace qv::screen
