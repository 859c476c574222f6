#include "mirror/screen_glue.hpp"

#include "mirror/terminal_core.hpp"
#include "screen/screen.hpp"

namespace qv::mirror {

struct ScreenState {
  screen::Emulator emu;
  ScreenState(uint16_t rows, uint16_t cols) : emu(rows, cols) {}
};

struct CapturedBatch {
  std::vector<screen::CapturedRow> rows;
};

void ScreenStateDeleter::operator()(ScreenState* s) const { delete s; }
void CapturedBatchDeleter::operator()(CapturedBatch* b) const { delete b; }

ScreenPtr make_screen_state(uint16_t rows, uint16_t cols) { return ScreenPtr(new ScreenState(rows, cols)); }

void screen_feed(ScreenState& s, std::span<const uint8_t> bytes) {
  if (!bytes.empty()) s.emu.feed(bytes);
}

ScreenView screen_view(const ScreenState& s) {
  const screen::Screen& sc = s.emu.screen();
  const screen::Grid& g = sc.active();
  ScreenView v;
  v.rows = g.rows();
  v.cols = g.cols();
  v.cursor_row = g.cursor().row;
  v.cursor_col = g.cursor().col;
  v.cursor_visible = !sc.mode(screen::kHideCursor);
  v.alt_screen = sc.mode(screen::kAlternateScreen);
  v.bracketed_paste = sc.mode(screen::kBracketedPaste);
  v.application_cursor = sc.mode(screen::kApplicationCursor);
  return v;
}

const std::string& screen_title(const ScreenState& s) { return s.emu.screen().title(); }
bool screen_take_was_reset(ScreenState& s) { return s.emu.screen().take_was_reset(); }
bool screen_bell(const ScreenState& s) { return s.emu.screen().bell(); }
void screen_clear_bell(ScreenState& s) { s.emu.screen().clear_bell(); }

namespace {

proto::TerminalColor to_wire_color(const screen::ScreenColor& c) {
  switch (c.kind) {
    case screen::ScreenColor::Indexed:
      return color_indexed(c.v[0]);
    case screen::ScreenColor::Rgb:
      return color_rgb(c.v[0], c.v[1], c.v[2]);
    default:
      return color_default();
  }
}

proto::CellAttr cell_attr_of(const screen::Cell& cell) {
  proto::CellAttr a;
  a.fg = to_wire_color(cell.fg);
  a.bg = to_wire_color(cell.bg);
  a.bold = (cell.style & screen::kBold) != 0;
  a.dim = (cell.style & screen::kDim) != 0;
  a.italic = (cell.style & screen::kItalic) != 0;
  a.underline = (cell.style & screen::kUnderline) != 0;
  a.inverse = (cell.style & screen::kInverse) != 0;
  a.strikethrough = false;
  return a;
}

// Neighbouring cells mostly share colours and style; remembering the last one saves the
// table lookup for them.
struct AttrCache {
  bool valid = false;
  screen::ScreenColor fg, bg;
  uint8_t style = 0;
  uint32_t id = 0;
  uint32_t lookup(const screen::Cell& cell, AttrTable& table) {
    if (!valid || !(cell.fg == fg) || !(cell.bg == bg) || cell.style != style) {
      id = lookup_attr_id(table, cell_attr_of(cell));
      fg = cell.fg;
      bg = cell.bg;
      style = cell.style;
      valid = true;
    }
    return id;
  }
};

FlatCell convert(const screen::Cell& cell, AttrTable& table, AttrCache& cache) {
  FlatCell f;
  f.attr_id = cache.lookup(cell, table);
  // A cell without contents keeps the default blank text.
  if (cell.is_continuation()) {
    f.cell = proto::TerminalCell{std::string(), 0};
  } else if (cell.has_text()) {
    f.cell = proto::TerminalCell{std::string(cell.text()), static_cast<uint8_t>(cell.is_wide() ? 2 : 1)};
  }
  return f;
}

}  // namespace

void active_row_flat_cells(const ScreenState& s, size_t i, uint16_t cols, AttrTable& table,
                           std::vector<FlatCell>& out, bool& wrapped) {
  const screen::Grid& g = s.emu.screen().active();
  out.reserve(cols);
  if (i >= g.visible_rows().size()) {
    wrapped = false;
    for (uint16_t c = 0; c < cols; ++c) out.push_back(blank_flat_cell());
    return;
  }
  const screen::Row& row = g.visible_rows()[i];
  wrapped = row.wrapped;
  AttrCache cache;
  for (uint16_t c = 0; c < cols; ++c) {
    out.push_back(c < row.cells.size() ? convert(row.cells[c], table, cache) : blank_flat_cell());
  }
}

CapturedPtr take_captured(ScreenState& s) {
  CapturedPtr b(new CapturedBatch);
  b->rows = s.emu.screen().take_captured();
  return b;
}

size_t captured_count(const CapturedBatch& b) { return b.rows.size(); }

CapturedFlatRow captured_flat(const CapturedBatch& b, size_t i, AttrTable& table) {
  const screen::CapturedRow& row = b.rows[i];
  CapturedFlatRow out;
  out.wrapped = row.wrapped;
  out.cells.assign(row.width, blank_flat_cell());
  AttrCache cache;
  for (const auto& [col, cell] : row.cells) {
    if (col < row.width) out.cells[col] = convert(cell, table, cache);
  }
  return out;
}

void screen_resize(ScreenState& s, uint16_t rows, uint16_t cols) {
  screen::Screen& sc = s.emu.screen();
  sc.main_grid().set_scrollback_limit(history_cap_for(cols));
  sc.main_grid().resize(rows, cols);
  sc.alternate_grid().resize(rows, cols);
}

uint64_t screen_vt_scrollback(const ScreenState& s) { return s.emu.screen().active().scrollback().size(); }

}  // namespace qv::mirror
