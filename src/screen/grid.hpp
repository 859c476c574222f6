#pragma once
// A grid of rows with a cursor, a scroll region, its own scrollback ring and the list of rows
// captured as they leave the top edge. Every index is clamped: no operation fails.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "screen/cell.hpp"
#include "screen/packed_row.hpp"

namespace qv::screen {

struct CursorPos {
  uint16_t row = 0;
  uint16_t col = 0;  // may equal cols(): pending wrap after printing into the last column
  friend constexpr bool operator==(const CursorPos&, const CursorPos&) = default;
};

class Grid {
 public:
  // A grid without lines gets them from allocate_rows (the alternate grid until first use).
  Grid(uint16_t rows, uint16_t cols, bool with_lines, uint64_t scrollback_limit, bool capture);

  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  CursorPos cursor() const { return cursor_; }
  CursorPos saved_cursor() const { return saved_cursor_; }
  uint16_t scroll_top() const { return scroll_top_; }
  uint16_t scroll_bottom() const { return scroll_bottom_; }
  bool origin_mode() const { return origin_mode_; }
  bool saved_origin_mode() const { return saved_origin_mode_; }
  bool has_lines() const { return !lines_.empty(); }
  // The screen rows, top to bottom; there is no scrolled-back view.
  const std::vector<Row>& visible_rows() const {
    normalize();
    return lines_;
  }
  const Row& line(uint16_t r) const { return lines_[at(r)]; }
  const ScrollbackRing& scrollback() const { return scrollback_; }
  uint64_t scrollback_limit() const { return scrollback_limit_; }
  bool capture_enabled() const { return capture_enabled_; }
  const CapturedRows& captured() const { return captured_; }

  // Hands the captured rows to the caller and leaves the list empty.
  CapturedRows take_captured();
  // The same, into `out`, whose storage (emptied) the grid keeps for the next rows.
  void swap_captured(CapturedRows& out) {
    std::swap(captured_, out);
    captured_.clear();
  }
  // Deep copy without the captured rows, so the copy can be read while this grid moves on.
  Grid clone() const;
  // Drops the oldest scrollback rows beyond the new limit.
  void set_scrollback_limit(uint64_t limit);
  void resize(uint16_t rows, uint16_t cols);

  void allocate_rows();
  Row new_row() const;
  // Every line blank, scrollback and captured rows dropped, cursors home, whole-screen region:
  // the grid a full reset leaves, made in place. Costs the rows that are not blank already.
  void reset();

  // Cursor moves; counts are at least 1.
  void move_up(uint16_t n);
  void move_down(uint16_t n);
  void move_left(uint16_t n);
  void move_right(uint16_t n);
  void next_line(uint16_t n);
  void previous_line(uint16_t n);
  void set_col(uint16_t n);
  void set_row(uint16_t n);
  void set_position(uint16_t r, uint16_t c);
  // Returns how many rows the region scrolled (0 or 1); a row scrolled in is blank with `fill`.
  unsigned line_feed(const Pen& fill);
  // Whether print-then-CR-LF lines can go through scroll_lines_in: rows leaving are captured, the
  // region is the whole screen, the cursor is at the start of the bottom row and that row is
  // blank and not wrapped.
  bool can_scroll_lines_in() const {
    if (!capture_enabled_ || lines_.empty() || scroll_top_ != 0 || scroll_bottom_ != rows_ - 1) return false;
    if (cursor_.row != rows_ - 1 || cursor_.col != 0) return false;
    const Row& bottom = lines_[at(rows_ - 1)];
    return bottom.used == 0 && !bottom.wrapped;
  }
  // The lines block_line_end takes at cols() that come next from p on, while they last,
  // printed with `pen` from where can_scroll_lines_in holds; the caller has found at least
  // rows() of them. The rows they push off the screen are captured and kept, and the last
  // rows() - 1 lines stay on it, as printing them one by one would leave it; the lines that
  // leave within the run go straight from their bytes to their packed form without being
  // written into a row. Moves p past the lines.
  void scroll_lines_in(const uint8_t*& p, const uint8_t* end, const Pen& pen);
  void carriage_return() { cursor_.col = 0; }
  void set_cursor(CursorPos p) { cursor_ = p; }
  void set_origin_mode(bool on) { origin_mode_ = on; }
  void save_cursor();
  void restore_cursor();
  // Region as given (callers keep 0 <= top <= bottom < rows).
  void set_region(uint16_t top, uint16_t bottom);

  // Region scrolling and line editing; counts are clamped to the affected band, so their
  // cost does not grow with the count. The rows they bring in are blank with `fill` (the
  // terminal erases with the pen's background).
  void scroll_up(uint16_t n, const Pen& fill);
  void scroll_down(uint16_t n, const Pen& fill);
  void insert_lines(uint16_t n, const Pen& fill);
  void delete_lines(uint16_t n, const Pen& fill);

  // Cell editing on the cursor row; the cells insert_cells and delete_cells bring in are
  // blank with `fill`.
  void insert_cells(uint16_t n, const Pen& fill);
  void delete_cells(uint16_t n, const Pen& fill);
  void erase_cells(uint16_t n, const Pen& pen);
  void erase_row_from_cursor(const Pen& pen);
  void erase_row_to_cursor(const Pen& pen);
  void clear_row(uint16_t r, const Pen& pen);
  // ED 0, 1 and 2 on this grid (other values do nothing); the cursor does not move.
  void erase_in_display(uint16_t n, const Pen& pen);
  // Whether every line is a cleared row of `pen` (then no erase with that pen changes anything).
  bool all_cleared_with(const Pen& pen) const { return all_cleared_ && all_fill_ == pen; }
  // The cleared marks, and the rows' used marks, agree with the cells (for tests and fuzzing).
  bool clear_marks_hold() const;
  bool used_marks_hold() const;

  // Every line blank and unwrapped; cursors home, origin modes off, whole-screen region.
  void blank_lines();
  void home_all();

  // Write access for printing to the cells before `to`; the row may change, so its cleared
  // mark goes.
  Row& line_mut(uint16_t r, uint16_t to) {
    all_cleared_ = false;
    Row& row = lines_[at(r)];
    row.cleared = false;
    row.used = std::max(row.used, std::min<uint16_t>(to, static_cast<uint16_t>(row.cells.size())));
    return row;
  }

 private:
  // Full-screen scrolls only move where the top row is (`top_`); everything that works on a
  // band of rows first puts them back in order.
  size_t at(uint16_t r) const {
    const size_t i = size_t{top_} + r;
    return i >= lines_.size() ? i - lines_.size() : i;
  }
  void normalize() const;
  bool cursor_in_region() const { return scroll_top_ <= cursor_.row && cursor_.row <= scroll_bottom_; }
  // Every cell cleared with `fill`, not wrapped.
  void blank(Row& row, const Pen& fill);
  // Marks a row as changed by an edit that may leave it non-uniform.
  void touch(Row& row) {
    row.cleared = false;
    all_cleared_ = false;
  }
  void capture_scrolled_row(const Row& row);
  // Clears [from, to) of row r with the pen, repairing wide pairs.
  void erase_range(uint16_t r, uint16_t from, uint16_t to, const Pen& pen);

  uint16_t rows_;
  uint16_t cols_;
  CursorPos cursor_;
  CursorPos saved_cursor_;
  uint16_t scroll_top_ = 0;
  uint16_t scroll_bottom_;
  bool origin_mode_ = false;
  bool saved_origin_mode_ = false;
  // Reading the rows in order may rotate them into place (see `top_`).
  mutable std::vector<Row> lines_;
  mutable uint16_t top_ = 0;
  ScrollbackRing scrollback_;
  uint64_t scrollback_limit_;
  CapturedRows captured_;
  bool capture_enabled_;
  // Every line has `cleared` set with this fill (see Row::cleared); lets an erase of the whole
  // screen that would change nothing stop before looking at any row.
  bool all_cleared_ = false;
  Pen all_fill_;
};

// Fits a row to a width: truncates (emptying a wide last cell) or pads with default cells.
void fit_row(Row& row, uint16_t cols);

}  // namespace qv::screen
