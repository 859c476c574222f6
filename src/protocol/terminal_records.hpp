#pragma once
// What the mirrored terminal shows: colours, attributes, cells, rows, cursor, modes, palette,
// patch operations, and the snapshot and patch records that carry them; their wire layout last.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/rec.hpp"
#include "protocol/row_cells.hpp"

namespace qv::proto {

struct TerminalColor {
  enum class Kind : uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  uint16_t index = 0;           // Indexed only
  uint8_t r = 0, g = 0, b = 0;  // Rgb only

  static constexpr TerminalColor default_color() { return {}; }
  static constexpr TerminalColor indexed(uint16_t i) { return {Kind::Indexed, i, 0, 0, 0}; }
  static constexpr TerminalColor rgb(uint8_t red, uint8_t green, uint8_t blue) {
    return {Kind::Rgb, 0, red, green, blue};
  }

  // Equal when the variant and its own payload are equal.
  friend constexpr bool operator==(const TerminalColor& x, const TerminalColor& y) {
    if (x.kind != y.kind) return false;
    if (x.kind == Kind::Indexed) return x.index == y.index;
    if (x.kind == Kind::Rgb) return x.r == y.r && x.g == y.g && x.b == y.b;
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

// TerminalCell and CellRun are in row_cells.hpp; a row keeps its runs packed.
struct TerminalRow {
  uint64_t line_id = 0;
  bool wrapped = false;
  RowCells cells;
  bool operator==(const TerminalRow&) const = default;
};

enum class CursorStyle : uint8_t { Block, Bar, Underline };
enum class TerminalMode : uint8_t { BracketedPaste, ApplicationCursor };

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
// Scrolled rows as packed records (see put_packed_record), shared by the patches cut from one
// feed: the sending side writes them to the wire from there, never as row objects.
struct PackedRows {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  size_t begin = 0;
  size_t end = 0;
  uint64_t count = 0;
  uint64_t prev_id = 0;   // the id the first record's step starts from
  uint64_t wire_len = 0;  // the rows' summed encoded length
  std::span<const uint8_t> view() const {
    return bytes ? std::span<const uint8_t>(bytes->data() + begin, end - begin) : std::span<const uint8_t>();
  }
  // The same rows in storage of their own (a patch kept for a resume must not hold a feed's).
  PackedRows compacted() const;
};
struct AppendScrollbackOp {
  std::vector<TerminalRow> rows;
  // When it holds rows, they go on the wire in place of `rows` (then empty). Decoding fills
  // `rows`.
  PackedRows packed = {};
  uint64_t row_count() const { return packed.count != 0 ? packed.count : rows.size(); }
  // Equal when the same rows go on the wire, in either form.
  friend bool operator==(const AppendScrollbackOp& a, const AppendScrollbackOp& b);
};
using PatchOp = std::variant<PutCellsOp, ClearRangeOp, ReplaceRowOp, ScrollRegionOp, SetCursorOp, SetTitleOp,
                             SetPaletteOp, SetModeOp, SwitchAltScreenOp, BellOp, AppendScrollbackOp>;

// A patch with as many operations as its cap allows must not fail on the decoded-size budget
// instead, and its operations' contents need room too.
static_assert(kMaxPatchOps * sizeof(PatchOp) <= kMaxDecodedBytes * 3 / 4);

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
  std::optional<uint32_t> attrs_base_len;
  std::vector<PatchOp> ops;
  bool operator==(const TerminalPatchV2&) const = default;
};

// ---- wire layout ----

template <>
struct Enum<CursorStyle> {
  static constexpr std::string_view name = "CursorStyle";
  static constexpr auto variants = unit_variants({"block", "bar", "underline"});
};
template <>
struct Enum<TerminalMode> {
  static constexpr std::string_view name = "TerminalMode";
  static constexpr auto variants = unit_variants({"bracketed_paste", "application_cursor"});
};

// The colour is a flat struct standing for a three-variant enum (the mirror compares and
// copies it per cell), so its codec is written by hand around the enum's table.
template <>
struct Enum<TerminalColor> {
  static constexpr std::string_view name = "TerminalColor";
  static constexpr std::array variants = {VariantDesc{"default"}, VariantDesc{"indexed", VariantKind::Newtype},
                                          VariantDesc{"rgb", VariantKind::Struct}};
};
template <>
struct Codec<TerminalColor> {
  static void write(Writer& w, const TerminalColor& v);
  static void read(Reader& r, TerminalColor& v);
};

template <>
struct Rec<CellAttr> {
  static constexpr std::string_view name = "struct CellAttr";
  static constexpr auto fields = std::tuple{field("fg", &CellAttr::fg),
                                            field("bg", &CellAttr::bg),
                                            field("bold", &CellAttr::bold),
                                            field("italic", &CellAttr::italic),
                                            field("underline", &CellAttr::underline),
                                            field("inverse", &CellAttr::inverse),
                                            field("strikethrough", &CellAttr::strikethrough),
                                            field("dim", &CellAttr::dim)};
};
template <>
struct Rec<TerminalCell> {
  static constexpr std::string_view name = "struct TerminalCell";
  static constexpr auto fields = std::tuple{field("text", &TerminalCell::text), field("width", &TerminalCell::width)};
};
template <>
struct Rec<CellRun> {
  static constexpr std::string_view name = "struct CellRun";
  static constexpr auto fields = std::tuple{field("attr_id", &CellRun::attr_id),
                                            field<ListOf<TerminalCell, kMaxRowCells>>("cells", &CellRun::cells)};
};
template <>
struct Rec<TerminalRow> {
  static constexpr std::string_view name = "struct TerminalRow";
  static constexpr auto fields =
      std::tuple{field("line_id", &TerminalRow::line_id), field("wrapped", &TerminalRow::wrapped),
                 field("cells", &TerminalRow::cells)};
};
// A row's runs: written in one bulk write from the packed form (row_cells.cpp writes the
// CellRun and TerminalCell maps of the tables above), read straight into it.
template <>
struct Codec<RowCells> {
  static void write(Writer& w, const RowCells& v) { write_row_cells(w, v); }
  static void read(Reader& r, RowCells& v);
};
// Rows travel by the million: the whole map in one bulk write, read by its table.
template <>
struct Codec<TerminalRow> : RecordCodec<TerminalRow> {
  static void write(Writer& w, const TerminalRow& v) { write_row(w, v.line_id, v.wrapped, v.cells); }
  // A list of rows (scrollback, a screen) in one extend of its summed length.
  static void write_list(Writer& w, std::span<const TerminalRow> rows);
};
template <>
struct Rec<CursorState> {
  static constexpr std::string_view name = "struct CursorState";
  static constexpr auto fields =
      std::tuple{field("row", &CursorState::row), field("col", &CursorState::col),
                 field("visible", &CursorState::visible), field("style", &CursorState::style)};
};
template <>
struct Rec<TerminalModes> {
  static constexpr std::string_view name = "struct TerminalModes";
  static constexpr auto fields = std::tuple{field("alt_screen", &TerminalModes::alt_screen),
                                            field("bracketed_paste", &TerminalModes::bracketed_paste),
                                            field("application_cursor", &TerminalModes::application_cursor)};
};
template <>
struct Rec<PaletteState> {
  static constexpr std::string_view name = "struct PaletteState";
  static constexpr auto fields =
      std::tuple{field("default_fg", &PaletteState::default_fg), field("default_bg", &PaletteState::default_bg),
                 field("cursor", &PaletteState::cursor),
                 field<ListOf<TerminalColor, kMaxPaletteColors>>("ansi", &PaletteState::ansi)};
};

template <>
struct Rec<PutCellsOp> {
  static constexpr std::string_view name = "struct variant PatchOp::PutCells";
  static constexpr auto fields = std::tuple{field("row", &PutCellsOp::row), field("col", &PutCellsOp::col),
                                            field<ListOf<CellRun, kMaxRowCells>>("cells", &PutCellsOp::cells)};
};
template <>
struct Rec<ClearRangeOp> {
  static constexpr std::string_view name = "struct variant PatchOp::ClearRange";
  static constexpr auto fields =
      std::tuple{field("row", &ClearRangeOp::row), field("col_start", &ClearRangeOp::col_start),
                 field("col_end", &ClearRangeOp::col_end), field("attr_id", &ClearRangeOp::attr_id)};
};
template <>
struct Rec<ReplaceRowOp> {
  static constexpr std::string_view name = "struct variant PatchOp::ReplaceRow";
  static constexpr auto fields = std::tuple{field("row", &ReplaceRowOp::row), field("line", &ReplaceRowOp::line)};
};
template <>
struct Rec<ScrollRegionOp> {
  static constexpr std::string_view name = "struct variant PatchOp::ScrollRegion";
  static constexpr auto fields =
      std::tuple{field("top", &ScrollRegionOp::top), field("bottom", &ScrollRegionOp::bottom),
                 field("delta", &ScrollRegionOp::delta)};
};
template <>
struct Rec<SetCursorOp> {
  static constexpr auto inner = &SetCursorOp::cursor;
};
template <>
struct Rec<SetTitleOp> {
  static constexpr auto inner = &SetTitleOp::title;
};
template <>
struct Rec<SetPaletteOp> {
  static constexpr auto inner = &SetPaletteOp::palette;
};
template <>
struct Rec<SetModeOp> {
  static constexpr std::string_view name = "struct variant PatchOp::SetMode";
  static constexpr auto fields = std::tuple{field("mode", &SetModeOp::mode), field("enabled", &SetModeOp::enabled)};
};
template <>
struct Rec<SwitchAltScreenOp> {
  static constexpr auto inner = &SwitchAltScreenOp::alt;
};
template <>
struct Rec<AppendScrollbackOp> {
  static constexpr std::string_view name = "struct variant PatchOp::AppendScrollback";
  static constexpr auto fields = std::tuple{field<ListOf<TerminalRow, kMaxRows>>("rows", &AppendScrollbackOp::rows)};
};
template <>
struct Codec<AppendScrollbackOp> : RecordCodec<AppendScrollbackOp> {
  static void write(Writer& w, const AppendScrollbackOp& v);
};
template <>
struct Enum<PatchOp> {
  static constexpr std::string_view name = "PatchOp";
  static constexpr std::array variants = {
      VariantDesc{"put_cells", VariantKind::Struct},          VariantDesc{"clear_range", VariantKind::Struct},
      VariantDesc{"replace_row", VariantKind::Struct},        VariantDesc{"scroll_region", VariantKind::Struct},
      VariantDesc{"set_cursor", VariantKind::Newtype},        VariantDesc{"set_title", VariantKind::Newtype},
      VariantDesc{"set_palette", VariantKind::Newtype},       VariantDesc{"set_mode", VariantKind::Struct},
      VariantDesc{"switch_alt_screen", VariantKind::Newtype}, VariantDesc{"bell"},
      VariantDesc{"append_scrollback", VariantKind::Struct}};
};

template <>
struct Rec<TerminalSnapshotV2> {
  static constexpr std::string_view name = "struct TerminalSnapshotV2";
  static constexpr auto fields =
      std::tuple{field("terminal_run_id", &TerminalSnapshotV2::terminal_run_id),
                 field("snapshot_id", &TerminalSnapshotV2::snapshot_id),
                 field("state_seq", &TerminalSnapshotV2::state_seq),
                 field("cols", &TerminalSnapshotV2::cols),
                 field("rows", &TerminalSnapshotV2::rows),
                 field("title", &TerminalSnapshotV2::title),
                 field("cursor", &TerminalSnapshotV2::cursor),
                 field("modes", &TerminalSnapshotV2::modes),
                 field("palette", &TerminalSnapshotV2::palette),
                 field<ListOf<CellAttr, kMaxAttrs>>("attrs", &TerminalSnapshotV2::attrs),
                 field("reset_app_cache", &TerminalSnapshotV2::reset_app_cache, Presence::Defaulted),
                 field<ListOf<TerminalRow, kMaxRows>>("scrollback_window", &TerminalSnapshotV2::scrollback_window),
                 field<ListOf<TerminalRow, kMaxRows>>("screen_rows", &TerminalSnapshotV2::screen_rows)};
};
template <>
struct Rec<TerminalPatchV2> {
  static constexpr std::string_view name = "struct TerminalPatchV2";
  static constexpr auto fields =
      std::tuple{field("terminal_run_id", &TerminalPatchV2::terminal_run_id),
                 field("base_snapshot_id", &TerminalPatchV2::base_snapshot_id),
                 field("from_state_seq", &TerminalPatchV2::from_state_seq),
                 field("to_state_seq", &TerminalPatchV2::to_state_seq),
                 field<ListOf<CellAttr, kMaxAttrs>>("attrs", &TerminalPatchV2::attrs),
                 field("attrs_base_len", &TerminalPatchV2::attrs_base_len, Presence::Omitted),
                 field<ListOf<PatchOp, kMaxPatchOps>>("ops", &TerminalPatchV2::ops)};
};

}  // namespace qv::proto
