#include "mirror/screen_glue.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "mirror/scrolled_rows.hpp"
#include "mirror/terminal_core.hpp"
#include "screen/screen.hpp"

namespace qv::mirror {

struct ScreenState {
  screen::Emulator emu;
  screen::CapturedRows drained;
  screen::CapturedRows::Cursor next{drained};
  // Scratch for a captured row's plain text: room for the widest terminal the mirror makes
  // (a wider row takes the general way).
  std::string text = std::string(4096, ' ');
  bool fast_rows = true;
  ScreenState(uint16_t rows, uint16_t cols) : emu(rows, cols) {}
};

void ScreenStateDeleter::operator()(ScreenState* s) const { delete s; }

ScreenPtr make_screen_state(uint16_t rows, uint16_t cols) { return ScreenPtr(new ScreenState(rows, cols)); }

void screen_set_fast_paths(ScreenState& s, bool on) {
  s.fast_rows = on;
  s.emu.screen().set_fast_lines(on);
}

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
    case screen::ScreenColor::Indexed: return color_indexed(c.v[0]);
    case screen::ScreenColor::Rgb: return color_rgb(c.v[0], c.v[1], c.v[2]);
    default: return color_default();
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

uint32_t color_word(const screen::ScreenColor& c) {
  uint32_t w;
  std::memcpy(&w, &c, sizeof w);
  return w;
}

// A cell's two colours as one word: comparing it compares both as color_word does.
uint64_t colors_of(const screen::Cell& c) {
  static_assert(offsetof(screen::Cell, bg) == offsetof(screen::Cell, fg) + sizeof(screen::ScreenColor));
  uint64_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&c) + offsetof(screen::Cell, fg), sizeof w);
  return w;
}

uint32_t recent_or_lookup(const screen::Cell& cell, AttrTable& table) {
  if (table.recent.empty()) table.recent.resize(kRecentAttrs);
  const uint64_t colors = colors_of(cell);
  static_assert((kRecentAttrs & (kRecentAttrs - 1)) == 0);
  const uint64_t h = (colors ^ (uint64_t{cell.style} << 56) ^ (colors >> 29)) * 0x9E3779B97F4A7C15ULL;
  RecentAttr& slot = table.recent[static_cast<size_t>(h >> 53) & (kRecentAttrs - 1)];
  if (slot.colors == colors && slot.style == cell.style) return slot.id;
  const uint32_t id = lookup_attr_id(table, cell_attr_of(cell));
  // A full table's stand-in 0 is no entry of it: not kept.
  if (!table.overflowed || id != 0) slot = {colors, cell.style, id};
  return id;
}

[[gnu::noinline]] void intern(AttrMemo& memo, const screen::Cell& cell, AttrTable& table) {
  memo.id = recent_or_lookup(cell, table);
  memo.fg = color_word(cell.fg);
  memo.bg = color_word(cell.bg);
  memo.style = cell.style;
  memo.valid = true;
}

inline uint32_t lookup(AttrMemo& memo, const screen::Cell& cell, AttrTable& table) {
  if (!memo.valid || color_word(cell.fg) != memo.fg || color_word(cell.bg) != memo.bg || cell.style != memo.style) {
    intern(memo, cell, table);
  }
  return memo.id;
}

// The cell as the wire shows it: no contents is one space, a wide character's right half is
// empty with width 0.
void add_cell(proto::RowCellsBuilder& out, uint32_t id, const screen::Cell& c) {
  if (c.is_continuation()) {
    out.add(id, {}, 0);
  } else if (!c.has_text()) {
    out.add_ascii(id, ' ');
  } else if (c.len() == 1 && !c.is_wide()) {
    if (static_cast<uint8_t>(c.contents[0]) < 0x80) {
      out.add_ascii(id, c.contents[0]);
    } else {
      out.add(id, c.text(), 1);
    }
  } else {
    out.add(id, c.text(), c.is_wide() ? 2 : 1);
  }
}

// Empty, or one character below 0x80 of width 1: what add_cell writes with add_ascii.
bool plain_ascii(const screen::Cell& c) {
  return c.flags == 0 || (c.flags == 1 && static_cast<uint8_t>(c.contents[0]) < 0x80);
}

}  // namespace

bool active_row(const ScreenState& s, size_t i, uint16_t cols, AttrTable& table, AttrMemo& memo,
                proto::RowCellsBuilder& out) {
  out.clear();
  const screen::Grid& g = s.emu.screen().active();
  if (i >= g.visible_rows().size()) {
    out.finish();
    return false;
  }
  const screen::Row& row = g.visible_rows()[i];
  // Columns the row lacks are default blanks at its end, which a row leaves out anyway; so are
  // the default blanks it has there, which need no look-up then.
  size_t n = std::min<size_t>(cols, row.cells.size());
  while (n > 0 && row.cells[n - 1].is_default()) --n;
  // Neighbouring one-byte cells of the same attributes go in as one piece of text.
  std::array<char, 256> text;
  for (size_t c = 0; c < n;) {
    const screen::Cell& first = row.cells[c];
    const uint32_t id = lookup(memo, first, table);
    if (!plain_ascii(first)) {
      add_cell(out, id, first);
      ++c;
      continue;
    }
    // A redraw's rows are mostly such runs: each cell's colours are checked as one word, and the
    // character read only once its cell is known to hold one byte.
    const uint64_t colors = colors_of(first);
    const uint8_t style = first.style;
    const size_t start = c;
    const size_t stop = std::min(n, c + text.size());
    for (; c < stop; ++c) {
      const screen::Cell& cell = row.cells[c];
      if (colors_of(cell) != colors || cell.style != style) break;
      char ch = ' ';
      if (cell.flags != 0) {
        ch = cell.contents[0];
        if (cell.flags != 1 || static_cast<uint8_t>(ch) >= 0x80) break;
      }
      text[c - start] = ch;
    }
    out.add_ascii_text(id, {text.data(), c - start});
  }
  out.finish();
  return row.wrapped;
}

size_t drain_captured(ScreenState& s) {
  s.emu.screen().swap_captured(s.drained);
  s.next = screen::CapturedRows::Cursor(s.drained);
  return s.drained.size();
}

bool screen_fast_paths(const ScreenState& s) { return s.fast_rows; }

bool next_captured_row(ScreenState& s, AttrTable& table, AttrMemo& memo, proto::RowCellsBuilder& out,
                       proto::RowCells& cells) {
  const CapturedLine line = next_captured(s, table, memo, out);
  cells = line.plain ? proto::RowCells::ascii(line.text) : out.build();
  return line.wrapped;
}

namespace {

// With the fast paths on, whether plain text in default colours (gaps and all) is one run of
// the default attribute, which a plain row's text stands for.
bool plain_rows_fast(ScreenState& s, AttrTable& table, AttrMemo& memo) {
  static const screen::Cell kPlain{};
  return s.fast_rows && lookup(memo, kPlain, table) == 0;
}

}  // namespace

CapturedLine next_captured(ScreenState& s, AttrTable& table, AttrMemo& memo, proto::RowCellsBuilder& out) {
  if (plain_rows_fast(s, table, memo)) {
    bool wrapped = false;
    std::string_view text;
    if (s.next.next_plain(s.text.data(), s.text.size(), text, wrapped)) return {wrapped, true, text};
  }
  const screen::PackedRowView row = s.next.next();
  out.clear();
  uint32_t next = 0;  // the first column not written yet
  // A run of one-byte cells shares its attribute: one look-up and one piece of text for all.
  row.for_each_run([&](uint16_t col, const screen::Cell& cell, std::string_view text) {
    if (col >= row.width()) return;
    for (; next < col; ++next) out.add_ascii(0, ' ');
    const uint32_t id = lookup(memo, cell, table);
    if (text.empty()) {
      add_cell(out, id, cell);
      next = col + 1u;
      return;
    }
    text = text.substr(0, row.width() - col);
    out.add_ascii_text(id, text);
    next = col + static_cast<uint32_t>(text.size());
  });
  out.finish();
  return {row.wrapped(), false, {}};
}

size_t next_captured_texts(ScreenState& s, AttrTable& table, AttrMemo& memo, std::span<CapturedText> out) {
  if (!plain_rows_fast(s, table, memo)) return 0;
  CapturedText* to = out.data();
  return s.next.take_plain_text_rows(out.size(), [&](std::string_view text, bool wrapped) { *to++ = {text, wrapped}; });
}

size_t record_captured_texts(ScreenState& s, AttrTable& table, AttrMemo& memo, size_t max, TextRecorder& r) {
  if (!plain_rows_fast(s, table, memo)) return 0;
  TextRecorder local = r;
  const size_t taken =
      s.next.take_plain_text_rows(max, [&](std::string_view text, bool wrapped) { return local.add(text, wrapped); });
  r = local;
  return taken;
}

void screen_resize(ScreenState& s, uint16_t rows, uint16_t cols) {
  screen::Screen& sc = s.emu.screen();
  // Both grids and the tab stops; the history keeps what the core's does.
  sc.resize(rows, cols);
  sc.main_grid().set_scrollback_limit(history_cap_for(cols));
}

uint64_t screen_vt_scrollback(const ScreenState& s) { return s.emu.screen().active().scrollback().size(); }

}  // namespace qv::mirror
