#include "screen/screen.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace qv::screen {

namespace {

constexpr char32_t kReplacementChar = 0xFFFD;
// A combining character is dropped once its cell holds more than this many bytes.
constexpr size_t kCombineLimit = 17;

uint16_t or_default(uint16_t v, uint16_t d) { return v == 0 ? d : v; }

}  // namespace

namespace {

// Where the C library's widths part from utf8proc's (Unicode's East Asian Width and zero-width
// tables), sorted: the child lays out its columns by the former.
struct WidthRange {
  char32_t first, last;
  int width;
};
constexpr WidthRange kLibcWidths[] = {
    // Prepended concatenation marks (the Arabic number signs and their kin) show.
    {0x0600, 0x0605, 1},
    {0x06DD, 0x06DD, 1},
    {0x070F, 0x070F, 1},
    {0x0890, 0x0891, 1},
    {0x08E2, 0x08E2, 1},
    // Hangul vowels and finals join the syllable before them.
    {0x1160, 0x11FF, 0},
    // Hangul tone marks, circled numbers on black squares and hexagram symbols are wide.
    {0x302E, 0x302F, 2},
    {0x3248, 0x324F, 2},
    {0x4DC0, 0x4DFF, 2},
    // More Hangul vowels and finals; two more prepended concatenation marks.
    {0xD7B0, 0xD7FF, 0},
    {0x110BD, 0x110BD, 1},
    {0x110CD, 0x110CD, 1},
    // Vietnamese reading marks are wide.
    {0x16FF0, 0x16FF1, 2},
};

}  // namespace

int char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  // Terminals show the replacement character in one column; so must the mirror.
  if (c == kReplacementChar) return 1;
  if (c >= kLibcWidths[0].first) {
    const auto* r = std::upper_bound(std::begin(kLibcWidths), std::end(kLibcWidths), c,
                                     [](char32_t v, const WidthRange& e) { return v < e.first; });
    if (r != std::begin(kLibcWidths) && c <= r[-1].last) return r[-1].width;
  }
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  // A spacing mark takes a column of its own; utf8proc counts every mark as zero.
  if (p->category == UTF8PROC_CATEGORY_MC) return std::max<int>(p->charwidth, 1);
  return std::clamp<int>(p->charwidth, 0, 2);
}

char32_t dec_graphics(char32_t c) {
  // 0x5F..0x7E: blank, diamond, checkerboard, HT FF CR LF, degree, plus-minus, NL VT, the box
  // corners and crossing, scan lines 1 3 7 9, tees, vertical bar, <= >= pi != pound, dot.
  static constexpr char32_t kGraphics[] = {0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0,
                                           0x00B1, 0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C,
                                           0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534,
                                           0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};
  static_assert(std::size(kGraphics) == 0x7F - 0x5F);
  return c >= 0x5F && c < 0x7F ? kGraphics[c - 0x5F] : c;
}

Screen::Screen(uint16_t rows, uint16_t cols)
    : main_(rows, cols, true, scrollback_limit_for(cols), true), alternate_(rows, cols, false, 0, false) {}

void Screen::resize(uint16_t rows, uint16_t cols) {
  main_.set_scrollback_limit(scrollback_limit_for(std::max<uint16_t>(cols, 1)));
  main_.resize(rows, cols);
  alternate_.resize(rows, cols);
  fit_tab_stops(main_.cols());
}

void Screen::update_slow() {
  const bool text = insert_ || g_[gl_] != Charset::Ascii;
  slow_ = static_cast<uint8_t>((text ? kSlowText : 0) | (text || !fast_lines_ ? kSlowLines : 0));
}

bool Screen::take_was_reset() {
  bool v = was_reset_;
  was_reset_ = false;
  return v;
}

// ---- printing ----

void Screen::wrap_line(Grid& g) {
  uint16_t r = g.cursor().row;
  const Cell& last = g.line(r).cells.back();
  bool continues = last.has_text() || last.is_continuation();
  g.carriage_return();
  unsigned s = g.line_feed(fill());
  // A one-row region at the top scrolls away the row it leaves; there is nothing to mark.
  if (r >= s) {
    uint16_t left = static_cast<uint16_t>(r - s);
    g.line_mut(left, 0).wrapped = continues && g.cursor().row == left + 1;
  }
}

void Screen::put_char(Grid& g, const char* utf8, size_t len, int w) {
  const uint16_t cols = g.cols();
  const uint16_t r = g.cursor().row;
  uint16_t col = g.cursor().col;
  // The cells from the one left of the cursor to the right half of a wide pair it replaces.
  Row& row = g.line_mut(r, static_cast<uint16_t>(std::min<uint32_t>(cols, col + 3u)));
  Cell& cell = row.cells[col];
  if (cell.is_continuation() && col > 0) row.cells[col - 1].clear(pen_);
  if (cell.is_wide() && col + 1 < cols) {
    Cell& right = row.cells[col + 1];
    right.clear(pen_);
    right.contents[0] = ' ';
    right.flags = 1;
  }
  cell.fg = pen_.fg;
  cell.bg = pen_.bg;
  cell.style = pen_.style;
  std::memcpy(cell.contents, utf8, len);
  cell.flags = static_cast<uint8_t>(len | (w >= 2 ? Cell::kWide : 0));
  ++col;
  if (w >= 2) {
    Cell& right = row.cells[col];
    if (right.is_wide()) {
      if (col + 1 < cols) row.cells[col + 1].clear(pen_);
      if (col + 2 == cols) row.wrapped = false;
    }
    right = Cell{};
    right.flags = Cell::kWideCont;
    ++col;
  }
  g.set_cursor({r, col});
}

void Screen::print_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
  if (g_[gl_] == Charset::DecGraphics) c = dec_graphics(c);
  int w = char_width(c);
  if (w == 0) {
    combine(c);
    return;
  }
  print_glyph(c, w);
}

void Screen::print_glyph(char32_t c, int w) {
  last_char_ = c;
  Grid& g = active();
  // A one-column grid has no room for a right half: the character takes the one column.
  if (w == 2 && g.cols() < 2) w = 1;
  if (g.cursor().col + w > g.cols()) wrap_line(g);
  if (insert_) g.insert_cells(static_cast<uint16_t>(w), fill());
  write_glyph(g, c, w);
}

void Screen::write_glyph(Grid& g, char32_t c, int w) {
  char buf[4];
  size_t len = encode_utf8(c, buf);
  put_char(g, buf, len, w);
}

// Past a screenful and a row of copies, every row the copies reach holds only them: more
// copies would only scroll further such rows away. They are left out but for the remainder
// that keeps the cursor where the whole count leaves it, so a few bytes cannot make
// thousands of rows.
void Screen::repeat_last(uint16_t n) {
  if (last_char_ == 0) return;
  const int w = char_width(last_char_);
  const Grid& g = active();
  const uint32_t per_row = std::max<uint32_t>(g.cols() / static_cast<uint32_t>(w), 1);
  const uint32_t limit = (uint32_t{g.rows()} + 1) * per_row;
  uint32_t count = n;
  if (count > limit) count = limit + (count - limit) % per_row;
  if (last_char_ < 0x80 && (slow_ & kSlowText) == 0) {
    // Plain ASCII goes the way runs of text go.
    char run[256];
    std::memset(run, static_cast<int>(last_char_), sizeof run);
    while (count > 0) {
      const uint32_t k = std::min<uint32_t>(count, sizeof run);
      print_ascii(std::string_view(run, k));
      count -= k;
    }
    return;
  }
  while (count > 0) {
    print_glyph(last_char_, w);
    --count;
    if (!insert_) continue;
    // In insert mode the copies that still fit on the row go in with one insertion, not one
    // shift of the row each.
    Grid& row_grid = active();
    const uint32_t cw = w == 2 && row_grid.cols() < 2 ? 1 : static_cast<uint32_t>(w);
    const uint32_t k = std::min<uint32_t>(count, (row_grid.cols() - row_grid.cursor().col) / cw);
    if (k == 0) continue;
    row_grid.insert_cells(static_cast<uint16_t>(k * cw), fill());
    for (uint32_t i = 0; i < k; ++i) write_glyph(row_grid, last_char_, static_cast<int>(cw));
    count -= k;
  }
}

void Screen::print_ascii(std::string_view run) {
  if (run.empty()) return;
  if (slow_ & kSlowText) {
    for (char c : run) print_char(static_cast<unsigned char>(c));
    return;
  }
  last_char_ = static_cast<unsigned char>(run.back());
  Grid& g = active();
  const uint16_t cols = g.cols();
  const Pen pen = pen_;
  size_t i = 0;
  while (i < run.size()) {
    if (g.cursor().col >= cols) wrap_line(g);
    const CursorPos cur = g.cursor();
    // The part of the run that fits on this row.
    const size_t n = std::min<size_t>(run.size() - i, cols - cur.col);
    Row& row = g.line_mut(cur.row, static_cast<uint16_t>(cur.col + n));
    for (size_t k = 0; k < n; ++k) {
      Cell& cell = row.cells[cur.col + k];
      if (cell.flags & (Cell::kWide | Cell::kWideCont)) {
        // Overwriting half of a wide pair also changes its other half.
        g.set_cursor({cur.row, static_cast<uint16_t>(cur.col + k)});
        put_char(g, &run[i + k], 1, 1);
        continue;
      }
      cell.set_ascii(run[i + k], pen);
    }
    g.set_cursor({cur.row, static_cast<uint16_t>(cur.col + n)});
    i += n;
  }
}

size_t Screen::print_lines(std::span<const uint8_t> bytes) {
  // Insert mode and the graphics set take the general way, and so do lines under a background
  // colour: the rows they scroll in take it, which the blocks below do not give them.
  if ((slow_ & kSlowLines) != 0 || pen_.bg.kind != ScreenColor::Default) return 0;
  Grid& g = active();
  const uint16_t cols = g.cols();
  const Pen pen = pen_;
  const uint8_t* const start = bytes.data();
  const uint8_t* const end = start + bytes.size();
  const uint8_t* p = start;
  const uint8_t* looked_to = start;  // lines before this were found too few to scroll in at once
  auto line_end = [end](const uint8_t* r) { return plain_line_end(r, end); };
  while (p < end) {
    if (p >= looked_to && g.can_scroll_lines_in()) {
      // At the bottom of a whole-screen region: when enough lines that fit the width follow to
      // scroll the screen over, they all go in at once, and most of them never need a row.
      const uint8_t* r = p;
      size_t found = 0;
      while (found < g.rows()) {
        // The lines the block will take (scroll_lines_in counts on finding as many).
        const uint8_t* q = block_line_end(r, end, cols);
        if (q == nullptr) break;
        r = q + 2;
        ++found;
      }
      if (found == g.rows()) {
        g.scroll_lines_in(p, end, pen);
        continue;
      }
      looked_to = r;  // one by one below, without looking again
    }
    const uint8_t* q = line_end(p);
    if (q == nullptr) break;
    const auto n = static_cast<size_t>(q - p);
    if (n > 0) {
      // A line that would wrap, or overwrite half of a wide pair, goes the general way.
      const CursorPos cur = g.cursor();
      if (cur.col + n > cols) break;
      const Cell* cells = g.line(cur.row).cells.data() + cur.col;
      bool wide = false;
      for (size_t k = 0; k < n; ++k) wide |= (cells[k].flags & (Cell::kWide | Cell::kWideCont)) != 0;
      if (wide) break;
      Row& row = g.line_mut(cur.row, static_cast<uint16_t>(cur.col + n));
      Cell* out = row.cells.data() + cur.col;
      for (size_t k = 0; k < n; ++k) out[k].set_ascii(static_cast<char>(p[k]), pen);
    }
    g.carriage_return();
    g.line_feed(Pen{});
    p = q + 2;
  }
  // REP repeats the last character of the last line that had one.
  const uint8_t* last = p;
  while (last > start && (last[-1] == '\n' || last[-1] == '\r')) --last;
  if (last > start) last_char_ = last[-1];
  return static_cast<size_t>(p - start);
}

void Screen::combine(char32_t c) {
  Grid& g = active();
  CursorPos cur = g.cursor();
  Cell* target = nullptr;
  if (cur.col > 0) {
    Row& row = g.line_mut(cur.row, cur.col);
    size_t t = std::min<size_t>(cur.col, row.cells.size()) - 1;
    if (row.cells[t].is_continuation() && t > 0) --t;
    target = &row.cells[t];
  } else if (cur.row > 0 && g.line(cur.row - 1).wrapped) {
    Row& above = g.line_mut(static_cast<uint16_t>(cur.row - 1), g.cols());
    size_t t = above.cells.size() - 1;
    if (above.cells[t].is_continuation() && t > 0) --t;
    target = &above.cells[t];
  }
  if (target == nullptr || target->len() > kCombineLimit) return;
  if (target->len() == 0) {
    target->contents[0] = ' ';
    target->flags = static_cast<uint8_t>((target->flags & ~Cell::kLenMask) | 1);
  }
  size_t len = target->len();
  len += encode_utf8(c, target->contents + len);
  target->flags = static_cast<uint8_t>((target->flags & ~Cell::kLenMask) | len);
}

// ---- controls ----

void Screen::execute_control(uint8_t byte) {
  Grid& g = active();
  switch (byte) {
    case 0x07: bell_ = true; break;
    case 0x08: g.move_left(1); break;
    case 0x09: tab_forward(1); break;
    case 0x0A:
    case 0x0B:
    case 0x0C: g.line_feed(fill()); break;
    case 0x0D: g.carriage_return(); break;
    case 0x0E:  // SO: G1 in use
    case 0x0F:  // SI: G0 in use
      gl_ = byte == 0x0E ? 1 : 0;
      update_slow();
      break;
    default: break;
  }
}

// ---- tab stops ----

void Screen::tab_forward(uint16_t n) {
  Grid& g = active();
  const uint16_t last = static_cast<uint16_t>(g.cols() - 1);
  uint16_t col = std::min(g.cursor().col, last);
  if (tab_stops_.empty()) {
    const uint32_t next = (uint32_t{col} / 8 + n) * 8;
    col = static_cast<uint16_t>(std::min<uint32_t>(next, last));
  } else {
    // Each step moves right or ends at the last column, so this costs at most the width.
    for (; n > 0 && col < last; --n) {
      do ++col;
      while (col < last && !tab_stop(col));
    }
  }
  g.set_cursor({g.cursor().row, col});
}

void Screen::tab_backward(uint16_t n) {
  Grid& g = active();
  uint16_t col = std::min<uint16_t>(g.cursor().col, static_cast<uint16_t>(g.cols() - 1));
  for (; n > 0 && col > 0; --n) {
    do --col;
    while (col > 0 && !tab_stop(col));
  }
  g.set_cursor({g.cursor().row, col});
}

void Screen::extend_tab_stops(uint16_t cols) {
  for (size_t c = tab_stops_.size(); c < cols; ++c) tab_stops_.push_back(c % 8 == 0 ? 1 : 0);
}

// A column gained by a resize takes the default stop; one lost takes its stop with it.
void Screen::fit_tab_stops(uint16_t cols) {
  if (tab_stops_.empty()) return;
  if (tab_stops_.size() > cols) tab_stops_.resize(cols);
  extend_tab_stops(cols);
}

void Screen::set_tab_stop(bool on) {
  const Grid& g = active();
  extend_tab_stops(g.cols());
  tab_stops_[std::min<uint16_t>(g.cursor().col, static_cast<uint16_t>(g.cols() - 1))] = on ? 1 : 0;
}

void Screen::clear_tab_stops() { tab_stops_.assign(active().cols(), 0); }

void Screen::scroll_region(const CsiParams& params) {
  Grid& g = active();
  uint16_t t = std::max<uint16_t>(params.value(0, 1), 1);
  uint16_t b = or_default(params.value(1, 0), g.rows());
  uint16_t top = static_cast<uint16_t>(t - 1);
  uint16_t bottom = std::min<uint16_t>(static_cast<uint16_t>(b - 1), g.rows() - 1);
  if (top < bottom) {
    g.set_region(top, bottom);
  } else {
    top = 0;
    g.set_region(0, static_cast<uint16_t>(g.rows() - 1));
  }
  g.set_cursor({top, 0});
}

void Screen::csi_dispatch(const CsiParams& params, std::string_view intermediates, char final_byte) {
  Grid& g = active();
  if (!intermediates.empty()) {
    if (intermediates[0] != '?') return;
    switch (final_byte) {
      case 'J': erase_in_display(params.value(0, 0)); break;
      case 'K': erase_in_line(params.value(0, 0)); break;
      case 'h':
      case 'l':
        for (size_t i = 0; i < params.size(); ++i)
          if (params[i].size() == 1) set_private_mode(params[i][0], final_byte == 'h');
        break;
      default: break;
    }
    return;
  }
  const uint16_t n = or_default(params.value(0, 0), 1);
  switch (final_byte) {
    case '@': g.insert_cells(n, fill()); break;
    case 'A': g.move_up(n); break;
    case 'B': g.move_down(n); break;
    case 'C': g.move_right(n); break;
    case 'D': g.move_left(n); break;
    case 'E': g.next_line(n); break;
    case 'F': g.previous_line(n); break;
    case 'G': g.set_col(n); break;
    case 'H': g.set_position(n, or_default(params.value(1, 0), 1)); break;
    case 'J': erase_in_display(params.value(0, 0)); break;
    case 'K': erase_in_line(params.value(0, 0)); break;
    case 'I': tab_forward(n); break;
    case 'L': g.insert_lines(n, fill()); break;
    case 'M': g.delete_lines(n, fill()); break;
    case 'P': g.delete_cells(n, fill()); break;
    case 'S': g.scroll_up(n, fill()); break;
    case 'T': g.scroll_down(n, fill()); break;
    case 'X': g.erase_cells(n, pen_); break;
    case 'Z': tab_backward(n); break;
    case 'b': repeat_last(n); break;
    case 'd': g.set_row(n); break;
    case 'g':
      // TBC: 0 clears the stop at the cursor, 3 every stop.
      if (params.value(0, 0) == 0)
        set_tab_stop(false);
      else if (params.value(0, 0) == 3)
        clear_tab_stops();
      break;
    case 'h':
    case 'l':
      // Of the modes without '?', only insert mode (4) is kept.
      for (size_t i = 0; i < params.size(); ++i) {
        if (params[i].size() == 1 && params[i][0] == 4) insert_ = final_byte == 'h';
      }
      update_slow();
      break;
    case 'm': select_graphic_rendition(params); break;
    case 'r': scroll_region(params); break;
    default: break;
  }
}

void Screen::set_private_mode(uint16_t mode, bool on) {
  auto set_bit = [&](uint8_t bit, bool v) { modes_ = static_cast<uint8_t>(v ? (modes_ | bit) : (modes_ & ~bit)); };
  switch (mode) {
    case 1: set_bit(kApplicationCursor, on); break;
    case 6: {
      Grid& g = active();
      g.set_origin_mode(on);
      g.set_cursor({on ? g.scroll_top() : uint16_t{0}, 0});
      break;
    }
    case 25: set_bit(kHideCursor, !on); break;
    case 47:
      if (on) {
        set_bit(kAlternateScreen, true);
        alternate_.allocate_rows();
      } else {
        set_bit(kAlternateScreen, false);
      }
      break;
    case 1049:
      if (on) {
        save_cursor();
        alternate_.home_all();
        alternate_.blank_lines();
        set_bit(kAlternateScreen, true);
        alternate_.allocate_rows();
      } else {
        set_bit(kAlternateScreen, false);
        main_.restore_cursor();
        pen_ = saved_pen_;
        restore_charsets();
      }
      break;
    case 2004: set_bit(kBracketedPaste, on); break;
    default: break;
  }
}

// 3 would erase scrollback, which is never erased by the child: the grid ignores it.
void Screen::erase_in_display(uint16_t n) { active().erase_in_display(n, pen_); }

void Screen::erase_in_line(uint16_t n) {
  Grid& g = active();
  switch (n) {
    case 0: g.erase_row_from_cursor(pen_); break;
    case 1: g.erase_row_to_cursor(pen_); break;
    case 2: g.clear_row(g.cursor().row, pen_); break;
    default: break;
  }
}

void Screen::select_graphic_rendition(const CsiParams& params) {
  if (params.empty()) {
    pen_ = Pen{};
    return;
  }
  auto single = [&](size_t i, uint16_t& out) {
    if (i >= params.size() || params[i].size() != 1) return false;
    out = params[i][0];
    return true;
  };
  for (size_t i = 0; i < params.size(); ++i) {
    auto p = params[i];
    if (p.size() > 1) {
      if (p[0] != 38 && p[0] != 48) continue;
      ScreenColor color;
      if (p.size() == 3 && p[1] == 5) {
        if (p[2] > 255) return;
        color = ScreenColor::indexed(static_cast<uint8_t>(p[2]));
      } else if (p.size() == 5 && p[1] == 2) {
        if (p[2] > 255 || p[3] > 255 || p[4] > 255) return;
        color = ScreenColor::rgb(static_cast<uint8_t>(p[2]), static_cast<uint8_t>(p[3]), static_cast<uint8_t>(p[4]));
      } else {
        continue;
      }
      (p[0] == 38 ? pen_.fg : pen_.bg) = color;
      continue;
    }
    const uint16_t v = p[0];
    switch (v) {
      case 0: pen_ = Pen{}; break;
      case 1: pen_.style = static_cast<uint8_t>((pen_.style | kBold) & ~kDim); break;
      case 2: pen_.style = static_cast<uint8_t>((pen_.style | kDim) & ~kBold); break;
      case 3: pen_.style |= kItalic; break;
      case 4: pen_.style |= kUnderline; break;
      case 7: pen_.style |= kInverse; break;
      case 22: pen_.style = static_cast<uint8_t>(pen_.style & ~(kBold | kDim)); break;
      case 23: pen_.style = static_cast<uint8_t>(pen_.style & ~kItalic); break;
      case 24: pen_.style = static_cast<uint8_t>(pen_.style & ~kUnderline); break;
      case 27: pen_.style = static_cast<uint8_t>(pen_.style & ~kInverse); break;
      case 39: pen_.fg = ScreenColor{}; break;
      case 49: pen_.bg = ScreenColor{}; break;
      case 38:
      case 48: {
        uint16_t sel = 0;
        if (!single(i + 1, sel)) return;
        ScreenColor color;
        if (sel == 5) {
          uint16_t n = 0;
          if (!single(i + 2, n) || n > 255) return;
          color = ScreenColor::indexed(static_cast<uint8_t>(n));
          i += 2;
        } else if (sel == 2) {
          uint16_t r = 0, gr = 0, b = 0;
          if (!single(i + 2, r) || !single(i + 3, gr) || !single(i + 4, b)) return;
          if (r > 255 || gr > 255 || b > 255) return;
          color = ScreenColor::rgb(static_cast<uint8_t>(r), static_cast<uint8_t>(gr), static_cast<uint8_t>(b));
          i += 4;
        } else {
          return;
        }
        (v == 38 ? pen_.fg : pen_.bg) = color;
        break;
      }
      default:
        if (v >= 30 && v <= 37)
          pen_.fg = ScreenColor::indexed(static_cast<uint8_t>(v - 30));
        else if (v >= 40 && v <= 47)
          pen_.bg = ScreenColor::indexed(static_cast<uint8_t>(v - 40));
        else if (v >= 90 && v <= 97)
          pen_.fg = ScreenColor::indexed(static_cast<uint8_t>(v - 82));
        else if (v >= 100 && v <= 107)
          pen_.bg = ScreenColor::indexed(static_cast<uint8_t>(v - 92));
        break;
    }
  }
}

// ---- ESC, OSC, reset ----

// The character sets are saved and restored with the cursor, as terminals do.
void Screen::save_cursor() {
  active().save_cursor();
  saved_pen_ = pen_;
  saved_g_[0] = g_[0];
  saved_g_[1] = g_[1];
  saved_gl_ = gl_;
}

void Screen::restore_cursor() {
  active().restore_cursor();
  pen_ = saved_pen_;
  restore_charsets();
}

void Screen::restore_charsets() {
  g_[0] = saved_g_[0];
  g_[1] = saved_g_[1];
  gl_ = saved_gl_;
  update_slow();
}

// ESC ( F designates G0, ESC ) F G1: 0 the DEC special graphics set, any other set shows as
// ASCII.
void Screen::designate(char which, char final_byte) {
  g_[which == ')' ? 1 : 0] = final_byte == '0' ? Charset::DecGraphics : Charset::Ascii;
  update_slow();
}

void Screen::esc_dispatch(std::string_view intermediates, char final_byte) {
  if (!intermediates.empty()) {
    if (intermediates.size() == 1 && (intermediates[0] == '(' || intermediates[0] == ')'))
      designate(intermediates[0], final_byte);
    return;
  }
  switch (final_byte) {
    case '7': save_cursor(); break;
    case '8': restore_cursor(); break;
    case 'H': set_tab_stop(true); break;
    case '=': modes_ |= kApplicationKeypad; break;
    case '>': modes_ = static_cast<uint8_t>(modes_ & ~kApplicationKeypad); break;
    case 'M': {
      Grid& g = active();
      uint16_t r = g.cursor().row;
      if (r == 0 || r == g.scroll_top())
        g.scroll_down(1, fill());
      else
        g.set_cursor({static_cast<uint16_t>(r - 1), g.cursor().col});
      break;
    }
    case 'c':
      full_reset();
      bell_ = false;
      break;
    case 'g': bell_ = true; break;
    default: break;
  }
}

// Both grids are reset in place: a flood of resets costs what each one changes, not two grids
// built anew. The alternate grid keeps its (now blank) lines once it has been used; entering it
// again shows exactly the blank screen a new grid would, and one never used stays unallocated.
void Screen::full_reset() {
  main_.reset();
  if (alternate_.has_lines()) alternate_.reset();
  pen_ = Pen{};
  saved_pen_ = Pen{};
  modes_ = 0;
  insert_ = false;
  g_[0] = g_[1] = saved_g_[0] = saved_g_[1] = Charset::Ascii;
  gl_ = saved_gl_ = 0;
  last_char_ = 0;
  tab_stops_.clear();
  update_slow();
  was_reset_ = main_.capture_enabled();
}

void Screen::osc_dispatch(const OscParams& params) {
  if (params.size() == 2 && (params[0] == "0" || params[0] == "2")) store_title(params[1]);
}

void Screen::store_title(std::string_view bytes) {
  // Only a bounded prefix can survive the cut, so long input is not decoded whole.
  std::string text = to_utf8_lossy(bytes.substr(0, kMaxTitleBytes + 4));
  if (text.size() > kMaxTitleBytes) {
    size_t cut = kMaxTitleBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  title_ = std::move(text);
}

// ---- emulator ----

namespace {

class ScreenSink final : public ParserSink {
 public:
  explicit ScreenSink(Screen& screen) : screen_(screen) {}
  void print(char32_t c) override { screen_.print_char(c); }
  void print_ascii(std::string_view run) override { screen_.print_ascii(run); }
  size_t print_lines(std::span<const uint8_t> bytes) override { return screen_.print_lines(bytes); }
  void execute(uint8_t byte) override { screen_.execute_control(byte); }
  void csi_dispatch(const CsiParams& params, std::string_view inter, char final_byte) override {
    screen_.csi_dispatch(params, inter, final_byte);
  }
  void esc_dispatch(std::string_view inter, char final_byte) override { screen_.esc_dispatch(inter, final_byte); }
  void osc_dispatch(const OscParams& params) override { screen_.osc_dispatch(params); }

 private:
  Screen& screen_;
};

}  // namespace

void Emulator::feed(std::span<const uint8_t> bytes) {
  ScreenSink sink(screen_);
  parser_.feed(bytes, sink);
}

}  // namespace qv::screen
