#pragma once
// The mirror's narrow view of the screen model: feeding bytes, reading the active grid as
// flat wire cells, draining captured rows, resizing. Only screen_glue.cpp knows the model.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/saturating.hpp"
#include "mirror/wire_glue.hpp"
#include "protocol/row_cells.hpp"

namespace qv::mirror {

struct AttrTable;

struct ScreenState;
struct ScreenStateDeleter {
  void operator()(ScreenState* s) const;
};
using ScreenPtr = std::unique_ptr<ScreenState, ScreenStateDeleter>;

ScreenPtr make_screen_state(uint16_t rows, uint16_t cols);
void screen_feed(ScreenState& s, std::span<const uint8_t> bytes);
// The fast ways for plain lines of output (printing, and captured rows to wire rows); off,
// everything takes the general way, with the same results (tests compare the two).
void screen_set_fast_paths(ScreenState& s, bool on);

struct ScreenView {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t cursor_row = 0;
  uint16_t cursor_col = 0;
  bool cursor_visible = true;
  bool alt_screen = false;
  bool bracketed_paste = false;
  bool application_cursor = false;
};
ScreenView screen_view(const ScreenState& s);
const std::string& screen_title(const ScreenState& s);
// Read-and-clear flags.
bool screen_take_was_reset(ScreenState& s);
bool screen_bell(const ScreenState& s);
void screen_clear_bell(ScreenState& s);

// The attribute last interned: neighbouring cells, and rows, mostly share it. Valid while the
// table only grows, that is for one diff.
struct AttrMemo {
  bool valid = false;
  uint32_t fg = 0;
  uint32_t bg = 0;
  uint8_t style = 0;
  uint32_t id = 0;
};

// Row i of the active grid, `cols` wide, into the (cleared, then finished) builder as wire
// runs, interning attributes left to right; returns the row's wrap flag.
bool active_row(const ScreenState& s, size_t i, uint16_t cols, AttrTable& table, AttrMemo& memo,
                proto::RowCellsBuilder& out);

// Drains the main grid's captured rows into the state, to be converted later (ids are interned
// in the order the diff reads them); returns how many there are. The storage goes back and
// forth between the grid and the state, so a flood of scrolled rows does not allocate anew
// for every chunk.
size_t drain_captured(ScreenState& s);
// The next drained row, oldest first, as wire runs like active_row: into `cells`, built with
// `scratch` where it takes more than plain text.
bool next_captured_row(ScreenState& s, AttrTable& table, AttrMemo& memo, proto::RowCellsBuilder& scratch,
                       proto::RowCells& cells);
// The same, leaving a plain row (ASCII in the default attribute, blanks between) as its text
// without trailing blanks (valid until the next call) when the fast paths are on, and any
// other row finished in `scratch`.
struct CapturedLine {
  bool wrapped = false;
  bool plain = false;
  std::string_view text;
};
CapturedLine next_captured(ScreenState& s, AttrTable& table, AttrMemo& memo, proto::RowCellsBuilder& scratch);
// The drained rows that come next while they are lines printed as plain text (what a flood
// of output leaves), at most out.size() of them, as next_captured gives them: taken in one
// pass, with no call per row. Returns how many; none when the fast paths are off.
struct CapturedText {
  std::string_view text;
  bool wrapped = false;
};
size_t next_captured_texts(ScreenState& s, AttrTable& table, AttrMemo& memo, std::span<CapturedText> out);
// The drained rows that come next while they are lines of a block printed as plain text, at
// most `max`, recorded straight from the screen's bytes while `r` has room (see
// scrolled_rows.hpp). Returns how many.
struct TextRecorder;
size_t record_captured_texts(ScreenState& s, AttrTable& table, AttrMemo& memo, size_t max, TextRecorder& r);
bool screen_fast_paths(const ScreenState& s);

// Resizes both grids and fits the tab stops; the main grid's scrollback limit follows the width.
void screen_resize(ScreenState& s, uint16_t rows, uint16_t cols);
// Scrollback rows of the grid on show.
uint64_t screen_vt_scrollback(const ScreenState& s);

}  // namespace qv::mirror
