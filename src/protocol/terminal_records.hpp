#pragma once
// What the mirrored terminal shows: colours, attributes, cells, rows, cursor, modes, palette,
// patch operations, and the snapshot and patch records that carry them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::proto {

struct TerminalColor {
  enum class Kind : uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  uint16_t index = 0;  // Indexed only
  uint8_t r = 0, g = 0, b = 0;  // Rgb only

  static constexpr TerminalColor default_color() { return {}; }
  static constexpr TerminalColor indexed(uint16_t i) { return {Kind::Indexed, i, 0, 0, 0}; }
  static constexpr TerminalColor rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::Rgb, 0, r, g, b}; }

  // Equal when the variant and its own payload are equal.
  friend constexpr bool operator==(const TerminalColor& a, const TerminalColor& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::Indexed) return a.index == b.index;
    if (a.kind == Kind::Rgb) return a.r == b.r && a.g == b.g && a.b == b.b;
    return true;
  }
};

struct CellAttr {
  TerminalColor fg;
  TerminalColor bg;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool inverse = false;
  bool strikethrough = false;
  bool dim = false;
  bool operator==(const CellAttr&) const = default;
};

struct TerminalCell {
  std::string text = " ";
  uint8_t width = 1;
  bool operator==(const TerminalCell&) const = default;
};

struct CellRun {
  uint32_t attr_id = 0;
  std::vector<TerminalCell> cells;
  bool operator==(const CellRun&) const = default;
};

struct TerminalRow {
  uint64_t line_id = 0;
  bool wrapped = false;
  std::vector<CellRun> cells;
  bool operator==(const TerminalRow&) const = default;
};

enum class CursorStyle : uint8_t { Block, Bar, Underline };
enum class TerminalMode : uint8_t { BracketedPaste, ApplicationCursor };
std::string_view wire_name(CursorStyle v);
std::string_view wire_name(TerminalMode v);

struct CursorState {
  uint16_t row = 0;
  uint16_t col = 0;
  bool visible = true;
  CursorStyle style = CursorStyle::Block;
  bool operator==(const CursorState&) const = default;
};

struct TerminalModes {
  bool alt_screen = false;
  bool bracketed_paste = false;
  bool application_cursor = false;
  bool operator==(const TerminalModes&) const = default;
};

struct PaletteState {
  TerminalColor default_fg;
  TerminalColor default_bg;
  TerminalColor cursor;
  std::vector<TerminalColor> ansi;
  bool operator==(const PaletteState&) const = default;
};

// Patch operations; the alternatives of PatchOp stand in wire order.
struct PutCellsOp {
  uint16_t row = 0;
  uint16_t col = 0;
  std::vector<CellRun> cells;
  bool operator==(const PutCellsOp&) const = default;
};
struct ClearRangeOp {
  uint16_t row = 0;
  uint16_t col_start = 0;
  uint16_t col_end = 0;
  uint32_t attr_id = 0;
  bool operator==(const ClearRangeOp&) const = default;
};
struct ReplaceRowOp {
  uint16_t row = 0;
  TerminalRow line;
  bool operator==(const ReplaceRowOp&) const = default;
};
struct ScrollRegionOp {
  uint16_t top = 0;
  uint16_t bottom = 0;
  int16_t delta = 0;
  bool operator==(const ScrollRegionOp&) const = default;
};
struct SetCursorOp {
  CursorState cursor;
  bool operator==(const SetCursorOp&) const = default;
};
struct SetTitleOp {
  std::string title;
  bool operator==(const SetTitleOp&) const = default;
};
struct SetPaletteOp {
  PaletteState palette;
  bool operator==(const SetPaletteOp&) const = default;
};
struct SetModeOp {
  TerminalMode mode = TerminalMode::BracketedPaste;
  bool enabled = false;
  bool operator==(const SetModeOp&) const = default;
};
struct SwitchAltScreenOp {
  bool alt = false;
  bool operator==(const SwitchAltScreenOp&) const = default;
};
struct BellOp {
  bool operator==(const BellOp&) const = default;
};
struct AppendScrollbackOp {
  std::vector<TerminalRow> rows;
  bool operator==(const AppendScrollbackOp&) const = default;
};
using PatchOp = std::variant<PutCellsOp, ClearRangeOp, ReplaceRowOp, ScrollRegionOp, SetCursorOp, SetTitleOp,
                             SetPaletteOp, SetModeOp, SwitchAltScreenOp, BellOp, AppendScrollbackOp>;

// A title from the outside world (a window title escape); invalid UTF-8 is replaced.
PatchOp make_set_title_op(std::string_view raw_title);

struct TerminalSnapshotV2 {
  std::string terminal_run_id;
  uint64_t snapshot_id = 0;
  uint64_t state_seq = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::string title;
  CursorState cursor;
  TerminalModes modes;
  PaletteState palette;
  std::vector<CellAttr> attrs;
  bool reset_app_cache = false;
  std::vector<TerminalRow> scrollback_window;
  std::vector<TerminalRow> screen_rows;
  bool operator==(const TerminalSnapshotV2&) const = default;
};

struct TerminalPatchV2 {
  std::string terminal_run_id;
  uint64_t base_snapshot_id = 0;
  uint64_t from_state_seq = 0;
  uint64_t to_state_seq = 0;
  std::vector<CellAttr> attrs;
  std::optional<uint32_t> attrs_base_len;  // key left out when absent
  std::vector<PatchOp> ops;
  bool operator==(const TerminalPatchV2&) const = default;
};

// Writers: each record in its map form. A PatchOp is written as one list element.
void write(Writer& w, const TerminalColor& v);
void write(Writer& w, const CellAttr& v);
void write(Writer& w, const TerminalCell& v);
void write(Writer& w, const CellRun& v);
void write(Writer& w, const TerminalRow& v);
void write(Writer& w, const CursorState& v);
void write(Writer& w, const TerminalModes& v);
void write(Writer& w, const PaletteState& v);
void write(Writer& w, const PatchOp& v);
void write(Writer& w, const TerminalSnapshotV2& v);
void write(Writer& w, const TerminalPatchV2& v);
// Keyed list fields: the key, then the list.
void write_attrs_field(Writer& w, std::span<const CellAttr> attrs);
void write_terminal_rows_field(Writer& w, std::string_view key, std::span<const TerminalRow> rows);

// Readers; each throws DecodeError.
TerminalColor read_terminal_color(Reader& r);
std::vector<TerminalColor> read_terminal_colors(Reader& r);
CellAttr read_cell_attr(Reader& r);
std::vector<CellAttr> read_cell_attrs(Reader& r);
TerminalCell read_terminal_cell(Reader& r);
CellRun read_cell_run(Reader& r);
std::vector<CellRun> read_cell_runs(Reader& r);
TerminalRow read_terminal_row(Reader& r);
std::vector<TerminalRow> read_terminal_rows(Reader& r);
CursorStyle read_cursor_style(Reader& r);
TerminalMode read_terminal_mode(Reader& r);
CursorState read_cursor_state(Reader& r);
TerminalModes read_terminal_modes(Reader& r);
PaletteState read_palette_state(Reader& r);
PatchOp read_patch_op(Reader& r);
std::vector<PatchOp> read_patch_ops(Reader& r);
TerminalSnapshotV2 read_terminal_snapshot_v2(Reader& r);
TerminalPatchV2 read_terminal_patch_v2(Reader& r);

}  // namespace qv::proto
