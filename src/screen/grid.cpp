#include "screen/grid.hpp"

#include <algorithm>
#include <utility>

namespace qv::screen {

namespace {

uint16_t sat_add16(uint16_t a, uint32_t b) { return static_cast<uint16_t>(std::min<uint32_t>(a + b, 0xFFFF)); }
uint16_t sat_sub16(uint16_t a, uint16_t b) { return a > b ? static_cast<uint16_t>(a - b) : 0; }

// Keeps a wide character and its right half consistent when one of them goes away.
void repair_pair(Row& row, size_t c) {
  Cell& cell = row.cells[c];
  if (cell.is_wide() && c + 1 < row.cells.size()) row.cells[c + 1].empty();
  if (cell.is_continuation() && c > 0) row.cells[c - 1].empty();
}

}  // namespace

void fit_row(Row& row, uint16_t cols) {
  row.used = std::min(row.used, cols);
  if (row.cells.size() > cols) {
    row.cells.resize(cols);
    if (!row.cells.empty() && row.cells.back().is_wide()) row.cells.back().empty();
  } else if (row.cells.size() < cols) {
    row.cells.resize(cols);
  }
}

Grid::Grid(uint16_t rows, uint16_t cols, bool with_lines, uint64_t scrollback_limit, bool capture)
    : rows_(std::max<uint16_t>(rows, 1)),
      cols_(std::max<uint16_t>(cols, 1)),
      scroll_bottom_(static_cast<uint16_t>(rows_ - 1)),
      scrollback_limit_(scrollback_limit),
      capture_enabled_(capture) {
  if (with_lines) allocate_rows();
}

CapturedRows Grid::take_captured() { return std::exchange(captured_, {}); }

void Grid::normalize() const {
  if (top_ == 0) return;
  std::rotate(lines_.begin(), lines_.begin() + top_, lines_.end());
  top_ = 0;
}

Grid Grid::clone() const {
  Grid copy = *this;
  copy.captured_.clear();
  return copy;
}

void Grid::set_scrollback_limit(uint64_t limit) {
  scrollback_limit_ = limit;
  scrollback_.trim(limit);
}

void Grid::allocate_rows() {
  if (!lines_.empty()) return;
  lines_.assign(rows_, new_row());
  top_ = 0;
  all_cleared_ = true;
  all_fill_ = Pen{};
}

Row Grid::new_row() const { return Row{std::vector<Cell>(cols_), false, true, Pen{}}; }

void Grid::blank(Row& row, const Pen& fill) {
  // A row of another pen entering a screen cleared with one breaks its uniformity.
  if (!(all_fill_ == fill)) all_cleared_ = false;
  if (row.cleared && row.fill == fill && row.cells.size() == cols_) return;
  if (fill == Pen{}) {
    if (row.cells.size() == cols_)
      std::fill(row.cells.begin(), row.cells.begin() + std::min<size_t>(row.used, cols_), Cell{});
    else
      row.cells.assign(cols_, Cell{});
    row.used = 0;
  } else {
    Cell blank_cell;
    blank_cell.clear(fill);
    row.cells.assign(cols_, blank_cell);
    row.used = cols_;
  }
  row.wrapped = false;
  row.cleared = true;
  row.fill = fill;
}

void Grid::move_up(uint16_t n) {
  if (cursor_in_region())
    cursor_.row = std::max<uint16_t>(sat_sub16(cursor_.row, n), scroll_top_);
  else
    cursor_.row = sat_sub16(cursor_.row, n);
}

void Grid::move_down(uint16_t n) {
  uint16_t limit = cursor_in_region() ? scroll_bottom_ : static_cast<uint16_t>(rows_ - 1);
  cursor_.row = std::min(sat_add16(cursor_.row, n), limit);
}

void Grid::move_left(uint16_t n) { cursor_.col = sat_sub16(cursor_.col, n); }
void Grid::move_right(uint16_t n) { cursor_.col = std::min<uint16_t>(sat_add16(cursor_.col, n), cols_ - 1); }

void Grid::next_line(uint16_t n) {
  cursor_.col = 0;
  move_down(n);
}

void Grid::previous_line(uint16_t n) {
  cursor_.col = 0;
  move_up(n);
}

void Grid::set_col(uint16_t n) { cursor_.col = std::min<uint16_t>(sat_sub16(n, 1), cols_ - 1); }
void Grid::set_row(uint16_t n) { cursor_.row = std::min<uint16_t>(sat_sub16(n, 1), rows_ - 1); }

void Grid::set_position(uint16_t r, uint16_t c) {
  uint16_t row = sat_sub16(r, 1);
  if (origin_mode_) row = sat_add16(row, scroll_top_);
  cursor_.row = std::min<uint16_t>(row, origin_mode_ ? scroll_bottom_ : rows_ - 1);
  cursor_.col = std::min<uint16_t>(sat_sub16(c, 1), cols_ - 1);
}

unsigned Grid::line_feed(const Pen& fill) {
  bool inside = cursor_in_region();
  uint16_t row = sat_add16(cursor_.row, 1);
  if (inside) {
    if (row > scroll_bottom_) {
      cursor_.row = scroll_bottom_;
      scroll_up(1, fill);
      return 1;
    }
    cursor_.row = row;
  } else {
    cursor_.row = std::min<uint16_t>(row, rows_ - 1);
  }
  return 0;
}

void Grid::scroll_lines_in(const uint8_t*& p, const uint8_t* end, const Pen& pen) {
  // The rows above the bottom leave first, as the first rows_ - 1 line feeds take them. The
  // ring keeps the newest rows only, so a long run pushes these out of it again.
  // (The caller prints with a default background, so rows scroll in default blanks.)
  for (uint16_t i = 0; i + 1 < rows_; ++i) {
    Row& leaving = lines_[at(i)];
    captured_.push(leaving);
    scrollback_.push_packed(captured_.back_bytes(), scrollback_limit_);
    blank(leaving, Pen{});
  }
  // Then every line but the last rows_ - 1, each from its bytes; the bottom row they would
  // pass through is left blank, as its leaving would leave it.
  const size_t m = captured_.push_text_lines(cols_, pen, p, end, static_cast<size_t>(scrollback_limit_) + rows_);
  const size_t leaving = m - (rows_ - 1u);
  blank(lines_[at(rows_ - 1)], Pen{});
  top_ = static_cast<uint16_t>((top_ + m) % rows_);
  // The last rows_ - 1 lines stay on the rows above the (blank) bottom one.
  for (uint16_t i = 0; i + 1 < rows_; ++i) {
    const std::string_view text = captured_.block_line(leaving + i);
    if (text.empty()) continue;
    Row& row = line_mut(i, static_cast<uint16_t>(text.size()));
    for (size_t k = 0; k < text.size(); ++k) row.cells[k].set_ascii(text[k], pen);
  }
  // The ring gets the newest rows that left; printing a line marks the screen as written
  // (line_mut does so for the lines kept).
  const size_t ring_count = std::min<size_t>(leaving, scrollback_limit_);
  if (captured_.close_block(leaving, scrollback_, scrollback_limit_, ring_count)) all_cleared_ = false;
  cursor_ = {static_cast<uint16_t>(rows_ - 1), 0};
}

void Grid::save_cursor() {
  saved_cursor_ = cursor_;
  saved_origin_mode_ = origin_mode_;
}

void Grid::restore_cursor() {
  cursor_ = saved_cursor_;
  origin_mode_ = saved_origin_mode_;
}

void Grid::set_region(uint16_t top, uint16_t bottom) {
  scroll_top_ = top;
  scroll_bottom_ = bottom;
}

void Grid::capture_scrolled_row(const Row& row) {
  if (capture_enabled_) captured_.push(row);
}

void Grid::scroll_up(uint16_t n, const Pen& fill) {
  if (lines_.empty()) return;
  n = std::min<uint16_t>(n, scroll_bottom_ - scroll_top_ + 1);
  if (scroll_top_ == 0 && scroll_bottom_ == rows_ - 1) {
    // The whole screen: the top row leaves and comes back blank as the bottom row.
    for (uint16_t i = 0; i < n; ++i) {
      Row& leaving = lines_[at(0)];
      if (capture_enabled_) {
        captured_.push(leaving);
        scrollback_.push_packed(captured_.back_bytes(), scrollback_limit_);
      } else {
        scrollback_.push(leaving, scrollback_limit_);
      }
      blank(leaving, fill);
      top_ = static_cast<uint16_t>(at(1));
    }
    return;
  }
  normalize();
  for (uint16_t i = 0; i < n; ++i) {
    Row& leaving = lines_[scroll_top_ + i];
    if (scroll_top_ == 0) capture_scrolled_row(leaving);
    blank(leaving, fill);
  }
  auto first = lines_.begin() + scroll_top_;
  std::rotate(first, first + n, lines_.begin() + scroll_bottom_ + 1);
}

void Grid::scroll_down(uint16_t n, const Pen& fill) {
  if (lines_.empty()) return;
  normalize();
  // Each step drops the bottom row, so past the region height the result no longer changes.
  n = std::min<uint16_t>(n, scroll_bottom_ - scroll_top_ + 1);
  auto first = lines_.begin() + scroll_top_;
  auto last = lines_.begin() + scroll_bottom_ + 1;
  std::rotate(first, last - n, last);
  for (uint16_t i = 0; i < n; ++i) blank(lines_[scroll_top_ + i], fill);
  lines_[scroll_bottom_].wrapped = false;
}

void Grid::insert_lines(uint16_t n, const Pen& fill) {
  if (lines_.empty()) return;
  normalize();
  uint16_t r = cursor_.row;
  uint16_t b = scroll_bottom_;
  if (r <= b) {
    // Rows r..b move down, blanks enter at r (blank() keeps the cleared marks right).
    n = std::min<uint16_t>(n, b - r + 1);
    std::rotate(lines_.begin() + r, lines_.begin() + b + 1 - n, lines_.begin() + b + 1);
    for (uint16_t i = 0; i < n; ++i) blank(lines_[r + i], fill);
  } else {
    // Cursor below the region: rows b..r move up, blanks enter at r.
    n = std::min<uint16_t>(n, r - b + 1);
    std::rotate(lines_.begin() + b, lines_.begin() + b + n, lines_.begin() + r + 1);
    for (uint16_t i = 0; i < n; ++i) blank(lines_[r - i], fill);
  }
  lines_[b].wrapped = false;
}

void Grid::delete_lines(uint16_t n, const Pen& fill) {
  if (lines_.empty() || !cursor_in_region()) return;
  normalize();
  uint16_t r = cursor_.row;
  n = std::min<uint16_t>(n, scroll_bottom_ - r + 1);
  // A deleted top row under a fixed footer leaves the screen like a scrolled one.
  bool capture = scroll_top_ == 0 && r == 0 && scroll_bottom_ != rows_ - 1;
  for (uint16_t i = 0; i < n; ++i) {
    if (capture) capture_scrolled_row(lines_[r + i]);
    blank(lines_[r + i], fill);
  }
  std::rotate(lines_.begin() + r, lines_.begin() + r + n, lines_.begin() + scroll_bottom_ + 1);
}

void Grid::insert_cells(uint16_t n, const Pen& fill) {
  if (lines_.empty()) return;
  Row& row = lines_[at(cursor_.row)];
  touch(row);
  uint16_t col = cursor_.col;
  if (col < cols_) {
    bool on_continuation = row.cells[col].is_continuation();
    // Cells pushed past the right edge are gone, so at most cols - col steps matter.
    n = std::min<uint16_t>(n, cols_ - col);
    std::move_backward(row.cells.begin() + col, row.cells.end() - n, row.cells.end());
    Cell blank_cell;
    blank_cell.clear(fill);
    std::fill(row.cells.begin() + col, row.cells.begin() + col + n, blank_cell);
    // The cells written so far moved right by n; coloured blanks are written cells too.
    row.used = static_cast<uint16_t>(std::min<uint32_t>(cols_, uint32_t{row.used} + n));
    if (on_continuation || !blank_cell.is_default()) {
      row.used = std::max<uint16_t>(row.used, static_cast<uint16_t>(col + n));
    }
    if (on_continuation) {
      // The right half stays with its wide character; the shifted old half is no longer one.
      row.cells[col].flags = Cell::kWideCont;
      if (col + n < cols_) row.cells[col + n].flags &= static_cast<uint8_t>(~Cell::kWideCont);
    }
  }
  row.wrapped = false;
  if (!row.cells.empty() && row.cells.back().is_wide()) row.cells.back().empty();
}

void Grid::delete_cells(uint16_t n, const Pen& fill) {
  if (lines_.empty()) return;
  Row& row = lines_[at(cursor_.row)];
  uint16_t col = cursor_.col;
  if (col >= cols_) return;
  touch(row);
  n = std::min<uint16_t>(n, cols_ - col);
  // Repair as the one-by-one removal would: the left neighbour stays at col - 1, the right
  // neighbour of the j-th removed cell is the cell after it.
  for (uint16_t j = 0; j < n; ++j) {
    Cell& cell = row.cells[col + j];
    if (cell.is_wide() && col + j + 1 < cols_) row.cells[col + j + 1].empty();
    if (cell.is_continuation() && col > 0) row.cells[col - 1].empty();
  }
  row.cells.erase(row.cells.begin() + col, row.cells.begin() + col + n);
  Cell blank_cell;
  blank_cell.clear(fill);
  row.cells.resize(cols_, blank_cell);
  if (!blank_cell.is_default()) row.used = cols_;
  row.wrapped = false;
}

void Grid::erase_range(uint16_t r, uint16_t from, uint16_t to, const Pen& pen) {
  Row& row = lines_[at(r)];
  // Every cell is already cleared with this pen and the row is not wrapped: nothing to do.
  if (row.cleared && row.fill == pen) return;
  touch(row);
  if (!(pen == Pen{})) row.used = std::max(row.used, to);
  // Without a half of a wide pair in the range there is nothing to repair: the cells are only
  // cleared (an erase to the end of the line after each line of a redraw is the usual case).
  uint8_t flags = 0;
  for (uint16_t c = from; c < to; ++c) flags |= row.cells[c].flags;
  if ((flags & (Cell::kWide | Cell::kWideCont)) == 0) {
    for (uint16_t c = from; c < to; ++c) row.cells[c].clear(pen);
    if (from < cols_ && to >= cols_) row.wrapped = false;
  } else {
    for (uint16_t c = from; c < to; ++c) {
      Cell& cell = row.cells[c];
      bool reaches_end = c == cols_ - 1 || (cell.is_wide() && c + 1 == cols_ - 1);
      repair_pair(row, c);
      cell.clear(pen);
      if (reaches_end) row.wrapped = false;
    }
  }
  if (from == 0 && to >= cols_) {
    row.cleared = true;
    row.fill = pen;
  }
}

void Grid::erase_cells(uint16_t n, const Pen& pen) {
  if (lines_.empty() || cursor_.col >= cols_) return;
  uint16_t end = std::min<uint16_t>(cols_, sat_add16(cursor_.col, n));
  erase_range(cursor_.row, cursor_.col, end, pen);
}

void Grid::erase_row_from_cursor(const Pen& pen) {
  if (lines_.empty() || cursor_.col >= cols_) return;
  erase_range(cursor_.row, cursor_.col, cols_, pen);
}

void Grid::erase_row_to_cursor(const Pen& pen) {
  if (lines_.empty()) return;
  erase_range(cursor_.row, 0, static_cast<uint16_t>(std::min<uint16_t>(cursor_.col, cols_ - 1) + 1), pen);
}

void Grid::clear_row(uint16_t r, const Pen& pen) {
  if (lines_.empty()) return;
  Row& row = lines_[at(r)];
  if (row.cleared && row.fill == pen) return;
  all_cleared_ = false;
  for (Cell& cell : row.cells) cell.clear(pen);
  row.used = pen == Pen{} ? 0 : static_cast<uint16_t>(row.cells.size());
  row.wrapped = false;
  row.cleared = true;
  row.fill = pen;
}

void Grid::erase_in_display(uint16_t n, const Pen& pen) {
  if (lines_.empty() || n > 2 || all_cleared_with(pen)) return;
  const uint16_t r = cursor_.row;
  const uint16_t col = cursor_.col;
  switch (n) {
    case 0:
      for (uint32_t i = r + 1u; i < rows_; ++i) clear_row(static_cast<uint16_t>(i), pen);
      erase_row_from_cursor(pen);
      break;
    case 1:
      for (uint16_t i = 0; i < r; ++i) clear_row(i, pen);
      erase_row_to_cursor(pen);
      break;
    default:
      for (uint16_t i = 0; i < rows_; ++i) clear_row(i, pen);
      break;
  }
  // An erase that reached every cell leaves a uniform screen: the next one is free.
  bool whole = n == 2 || (n == 0 && r == 0 && col == 0) || (n == 1 && r == rows_ - 1 && col >= cols_ - 1);
  if (whole) {
    all_cleared_ = true;
    all_fill_ = pen;
  }
}

void Grid::blank_lines() {
  if (all_cleared_with(Pen{})) return;
  for (Row& row : lines_) blank(row, Pen{});
  if (!lines_.empty()) {
    all_cleared_ = true;
    all_fill_ = Pen{};
  }
}

void Grid::reset() {
  scrollback_.clear();
  captured_.clear();
  blank_lines();
  home_all();
}

bool Grid::clear_marks_hold() const {
  for (const Row& row : lines_) {
    if (all_cleared_ && !(row.cleared && row.fill == all_fill_)) return false;
    if (!row.cleared) continue;
    if (row.wrapped || row.cells.size() != cols_) return false;
    for (const Cell& cell : row.cells) {
      if (cell.flags != 0 || cell.style != row.fill.style || !(cell.fg == row.fill.fg) || !(cell.bg == row.fill.bg))
        return false;
    }
  }
  return true;
}

bool Grid::used_marks_hold() const {
  for (const Row& row : lines_) {
    for (size_t c = row.used; c < row.cells.size(); ++c) {
      if (!row.cells[c].is_default()) return false;
    }
  }
  return true;
}

void Grid::home_all() {
  cursor_ = saved_cursor_ = CursorPos{};
  origin_mode_ = saved_origin_mode_ = false;
  scroll_top_ = 0;
  scroll_bottom_ = static_cast<uint16_t>(rows_ - 1);
}

void Grid::resize(uint16_t rows, uint16_t cols) {
  normalize();
  rows = std::max<uint16_t>(rows, 1);
  cols = std::max<uint16_t>(cols, 1);
  if (scroll_bottom_ == rows_ - 1) scroll_bottom_ = static_cast<uint16_t>(rows - 1);
  rows_ = rows;
  cols_ = cols;
  // Rows grow with default cells: only rows cleared with the default pen stay uniform.
  if (!(all_fill_ == Pen{})) all_cleared_ = false;
  for (Row& row : lines_) {
    if (!(row.fill == Pen{}) && row.cells.size() < cols) row.cleared = false;
    fit_row(row, cols);
    row.wrapped = false;
  }
  scrollback_.refit(cols);
  // A grid that was never shown stays without lines; allocate_rows makes them at the new size.
  if (!lines_.empty()) {
    if (lines_.size() < rows)
      lines_.resize(rows, new_row());
    else
      lines_.resize(rows);
  }
  scroll_bottom_ = std::min<uint16_t>(scroll_bottom_, rows - 1);
  if (scroll_bottom_ < scroll_top_) scroll_top_ = 0;
  cursor_.row = std::min<uint16_t>(cursor_.row, rows - 1);
  cursor_.col = std::min<uint16_t>(cursor_.col, cols - 1);
  saved_cursor_.row = std::min<uint16_t>(saved_cursor_.row, rows - 1);
  saved_cursor_.col = std::min<uint16_t>(saved_cursor_.col, cols - 1);
}

}  // namespace qv::screen
