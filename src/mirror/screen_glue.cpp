#include "mirror/screen_glue.hpp"

#include "mirror/terminal_core.hpp"
#include "screen/screen.hpp"

namespace qv::mirror {

namespace {
// A cell of a row on its way to the wire: its attribute id and its screen cell, or none for
// a blank past the row's end or a column a captured row left out.
struct CellRef {
  uint32_t attr_id = 0;
  const screen::Cell* cell = nullptr;
};
}  // namespace

struct ScreenState {
  screen::Emulator emu;
  // Reused by every row read, so reading a row allocates only what it sends.
  mutable std::vector<CellRef> scratch;
  ScreenState(uint16_t rows, uint16_t cols) : emu(rows, cols) {}
};

struct CapturedBatch {
  std::vector<screen::CapturedRow> rows;
  mutable std::vector<CellRef> scratch;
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

// What the cell becomes on the wire: the default blank text when it has no contents.
proto::TerminalCell wire_cell(const screen::Cell* c) {
  if (c == nullptr) return {};
  if (c->is_continuation()) return {std::string(), 0};
  if (c->has_text()) return {std::string(c->text()), static_cast<uint8_t>(c->is_wide() ? 2 : 1)};
  return {};
}

// A blank in the default attribute, which a row leaves out at its end.
bool is_blank(const CellRef& r) {
  if (r.attr_id != 0) return false;
  const screen::Cell* c = r.cell;
  if (c == nullptr || c->is_continuation()) return c == nullptr;
  return !c->has_text() || (!c->is_wide() && c->text() == " ");
}

// The runs compress_row_to_runs makes of the same cells, without building each cell twice.
std::vector<proto::CellRun> runs_of(const std::vector<CellRef>& refs) {
  size_t end = refs.size();
  while (end > 0 && is_blank(refs[end - 1])) --end;
  std::vector<proto::CellRun> runs;
  for (size_t i = 0; i < end;) {
    size_t j = i + 1;
    while (j < end && refs[j].attr_id == refs[i].attr_id) ++j;
    proto::CellRun& run = runs.emplace_back();
    run.attr_id = refs[i].attr_id;
    run.cells.reserve(j - i);
    for (; i < j; ++i) run.cells.push_back(wire_cell(refs[i].cell));
  }
  return runs;
}

}  // namespace

void active_row(const ScreenState& s, size_t i, uint16_t cols, AttrTable& table, proto::TerminalRow& out) {
  const screen::Grid& g = s.emu.screen().active();
  std::vector<CellRef>& refs = s.scratch;
  refs.assign(cols, CellRef{});
  if (i >= g.visible_rows().size()) {
    out.wrapped = false;
    out.cells.clear();
    return;
  }
  const screen::Row& row = g.visible_rows()[i];
  out.wrapped = row.wrapped;
  AttrCache cache;
  const size_t n = std::min<size_t>(cols, row.cells.size());
  for (size_t c = 0; c < n; ++c) refs[c] = CellRef{cache.lookup(row.cells[c], table), &row.cells[c]};
  out.cells = runs_of(refs);
}

CapturedPtr take_captured(ScreenState& s) {
  CapturedPtr b(new CapturedBatch);
  b->rows = s.emu.screen().take_captured();
  return b;
}

size_t captured_count(const CapturedBatch& b) { return b.rows.size(); }

void captured_row(const CapturedBatch& b, size_t i, AttrTable& table, proto::TerminalRow& out) {
  const screen::CapturedRow& row = b.rows[i];
  std::vector<CellRef>& refs = b.scratch;
  refs.assign(row.width, CellRef{});
  out.wrapped = row.wrapped;
  AttrCache cache;
  for (const auto& [col, cell] : row.cells) {
    if (col < row.width) refs[col] = CellRef{cache.lookup(cell, table), &cell};
  }
  out.cells = runs_of(refs);
}

void screen_resize(ScreenState& s, uint16_t rows, uint16_t cols) {
  screen::Screen& sc = s.emu.screen();
  sc.main_grid().set_scrollback_limit(history_cap_for(cols));
  sc.main_grid().resize(rows, cols);
  sc.alternate_grid().resize(rows, cols);
}

uint64_t screen_vt_scrollback(const ScreenState& s) { return s.emu.screen().active().scrollback().size(); }

}  // namespace qv::mirror
