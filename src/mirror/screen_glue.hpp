#pragma once
// The mirror's narrow view of the screen model: feeding bytes, reading the active grid as
// flat wire cells, draining captured rows, resizing. Only screen_glue.cpp knows the model.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mirror/wire_glue.hpp"

namespace qv::mirror {

struct AttrTable;

struct ScreenState;
struct ScreenStateDeleter {
  void operator()(ScreenState* s) const;
};
using ScreenPtr = std::unique_ptr<ScreenState, ScreenStateDeleter>;

ScreenPtr make_screen_state(uint16_t rows, uint16_t cols);
void screen_feed(ScreenState& s, std::span<const uint8_t> bytes);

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

// Row i of the active grid, `cols` wide, as wire runs and wrap flag (line id untouched),
// interning attributes left to right.
void active_row(const ScreenState& s, size_t i, uint16_t cols, AttrTable& table, proto::TerminalRow& out);

// The main grid's captured rows, drained at once and converted later (ids are interned in
// the order the diff reads them).
struct CapturedBatch;
struct CapturedBatchDeleter {
  void operator()(CapturedBatch* b) const;
};
using CapturedPtr = std::unique_ptr<CapturedBatch, CapturedBatchDeleter>;
CapturedPtr take_captured(ScreenState& s);
size_t captured_count(const CapturedBatch& b);
// Captured row i as wire runs and wrap flag, like active_row.
void captured_row(const CapturedBatch& b, size_t i, AttrTable& table, proto::TerminalRow& out);

// Resizes both grids; the main grid's scrollback limit follows the width.
void screen_resize(ScreenState& s, uint16_t rows, uint16_t cols);
// Scrollback rows of the grid on show.
uint64_t screen_vt_scrollback(const ScreenState& s);

}  // namespace qv::mirror
