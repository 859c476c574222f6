#include "protocol/terminal_records.hpp"

#include "protocol/codec.hpp"
#include "protocol/record.hpp"
#include "base/utf8.hpp"

namespace qv::proto {

namespace {

using P = Presence;

constexpr VariantDesc kColorVariants[] = {{"default"}, {"indexed", VariantKind::Newtype}, {"rgb", VariantKind::Struct}};
constexpr EnumDesc kColor{"TerminalColor", kColorVariants};
constexpr FieldDesc kRgbFields[] = {{"r"}, {"g"}, {"b"}};
constexpr RecordDesc kRgbDesc{"struct variant TerminalColor::Rgb", kRgbFields};

constexpr FieldDesc kAttrFields[] = {{"fg"},      {"bg"},      {"bold"},          {"italic"},
                                     {"underline"}, {"inverse"}, {"strikethrough"}, {"dim"}};
constexpr RecordDesc kAttrDesc{"struct CellAttr", kAttrFields};
constexpr FieldDesc kCellFields[] = {{"text"}, {"width"}};
constexpr RecordDesc kCellDesc{"struct TerminalCell", kCellFields};
constexpr FieldDesc kRunFields[] = {{"attr_id"}, {"cells"}};
constexpr RecordDesc kRunDesc{"struct CellRun", kRunFields};
constexpr FieldDesc kRowFields[] = {{"line_id"}, {"wrapped"}, {"cells"}};
constexpr RecordDesc kRowDesc{"struct TerminalRow", kRowFields};

constexpr VariantDesc kStyleVariants[] = {{"block"}, {"bar"}, {"underline"}};
constexpr EnumDesc kStyle{"CursorStyle", kStyleVariants};
constexpr VariantDesc kModeVariants[] = {{"bracketed_paste"}, {"application_cursor"}};
constexpr EnumDesc kMode{"TerminalMode", kModeVariants};
constexpr FieldDesc kCursorFields[] = {{"row"}, {"col"}, {"visible"}, {"style"}};
constexpr RecordDesc kCursorDesc{"struct CursorState", kCursorFields};
constexpr FieldDesc kModesFields[] = {{"alt_screen"}, {"bracketed_paste"}, {"application_cursor"}};
constexpr RecordDesc kModesDesc{"struct TerminalModes", kModesFields};
constexpr FieldDesc kPaletteFields[] = {{"default_fg"}, {"default_bg"}, {"cursor"}, {"ansi"}};
constexpr RecordDesc kPaletteDesc{"struct PaletteState", kPaletteFields};

constexpr VariantDesc kOpVariants[] = {
    {"put_cells", VariantKind::Struct},  {"clear_range", VariantKind::Struct},
    {"replace_row", VariantKind::Struct}, {"scroll_region", VariantKind::Struct},
    {"set_cursor", VariantKind::Newtype}, {"set_title", VariantKind::Newtype},
    {"set_palette", VariantKind::Newtype}, {"set_mode", VariantKind::Struct},
    {"switch_alt_screen", VariantKind::Newtype}, {"bell"},
    {"append_scrollback", VariantKind::Struct}};
constexpr EnumDesc kOp{"PatchOp", kOpVariants};
constexpr FieldDesc kPutCellsFields[] = {{"row"}, {"col"}, {"cells"}};
constexpr RecordDesc kPutCellsDesc{"struct variant PatchOp::PutCells", kPutCellsFields};
constexpr FieldDesc kClearRangeFields[] = {{"row"}, {"col_start"}, {"col_end"}, {"attr_id"}};
constexpr RecordDesc kClearRangeDesc{"struct variant PatchOp::ClearRange", kClearRangeFields};
constexpr FieldDesc kReplaceRowFields[] = {{"row"}, {"line"}};
constexpr RecordDesc kReplaceRowDesc{"struct variant PatchOp::ReplaceRow", kReplaceRowFields};
constexpr FieldDesc kScrollFields[] = {{"top"}, {"bottom"}, {"delta"}};
constexpr RecordDesc kScrollDesc{"struct variant PatchOp::ScrollRegion", kScrollFields};
constexpr FieldDesc kSetModeFields[] = {{"mode"}, {"enabled"}};
constexpr RecordDesc kSetModeDesc{"struct variant PatchOp::SetMode", kSetModeFields};
constexpr FieldDesc kAppendFields[] = {{"rows"}};
constexpr RecordDesc kAppendDesc{"struct variant PatchOp::AppendScrollback", kAppendFields};

constexpr FieldDesc kSnapshotFields[] = {{"terminal_run_id"}, {"snapshot_id"},
                                         {"state_seq"},       {"cols"},
                                         {"rows"},            {"title"},
                                         {"cursor"},          {"modes"},
                                         {"palette"},         {"attrs"},
                                         {"reset_app_cache", P::Defaulted}, {"scrollback_window"},
                                         {"screen_rows"}};
constexpr RecordDesc kSnapshotDesc{"struct TerminalSnapshotV2", kSnapshotFields};
constexpr FieldDesc kPatchFields[] = {{"terminal_run_id"}, {"base_snapshot_id"}, {"from_state_seq"},
                                      {"to_state_seq"},    {"attrs"},            {"attrs_base_len", P::Defaulted},
                                      {"ops"}};
constexpr RecordDesc kPatchDesc{"struct TerminalPatchV2", kPatchFields};

template <class T>
void write_list(Writer& w, std::span<const T> items) {
  w.array_header(items.size());
  for (const auto& x : items) write(w, x);
}

struct OpWriter {
  Writer& w;
  void operator()(const PutCellsOp& o) const {
    w.variant_head("put_cells");
    w.map_header(3);
    write_u64_field(w, "row", o.row);
    write_u64_field(w, "col", o.col);
    w.key("cells");
    write_list<CellRun>(w, o.cells);
  }
  void operator()(const ClearRangeOp& o) const {
    w.variant_head("clear_range");
    w.map_header(4);
    write_u64_field(w, "row", o.row);
    write_u64_field(w, "col_start", o.col_start);
    write_u64_field(w, "col_end", o.col_end);
    write_u64_field(w, "attr_id", o.attr_id);
  }
  void operator()(const ReplaceRowOp& o) const {
    w.variant_head("replace_row");
    w.map_header(2);
    write_u64_field(w, "row", o.row);
    w.key("line");
    write(w, o.line);
  }
  void operator()(const ScrollRegionOp& o) const {
    w.variant_head("scroll_region");
    w.map_header(3);
    write_u64_field(w, "top", o.top);
    write_u64_field(w, "bottom", o.bottom);
    w.key("delta");
    w.sint(o.delta);
  }
  void operator()(const SetCursorOp& o) const {
    w.variant_head("set_cursor");
    write(w, o.cursor);
  }
  void operator()(const SetTitleOp& o) const {
    w.variant_head("set_title");
    w.str(o.title);
  }
  void operator()(const SetPaletteOp& o) const {
    w.variant_head("set_palette");
    write(w, o.palette);
  }
  void operator()(const SetModeOp& o) const {
    w.variant_head("set_mode");
    w.map_header(2);
    write_string_field(w, "mode", wire_name(o.mode));
    write_bool_field(w, "enabled", o.enabled);
  }
  void operator()(const SwitchAltScreenOp& o) const {
    w.variant_head("switch_alt_screen");
    w.boolean(o.alt);
  }
  void operator()(const BellOp&) const { w.str("bell"); }
  void operator()(const AppendScrollbackOp& o) const {
    w.variant_head("append_scrollback");
    w.map_header(1);
    write_terminal_rows_field(w, "rows", o.rows);
  }
};

PatchOp read_op_content(size_t v, Reader& r) {
  switch (v) {
    case 0: {
      PutCellsOp o;
      read_record(r, kPutCellsDesc, [&](size_t i, Reader& rr) {
        switch (i) {
          case 0: o.row = rr.read_u16(); break;
          case 1: o.col = rr.read_u16(); break;
          default: o.cells = read_cell_runs(rr); break;
        }
      });
      return o;
    }
    case 1: {
      ClearRangeOp o;
      read_record(r, kClearRangeDesc, [&](size_t i, Reader& rr) {
        switch (i) {
          case 0: o.row = rr.read_u16(); break;
          case 1: o.col_start = rr.read_u16(); break;
          case 2: o.col_end = rr.read_u16(); break;
          default: o.attr_id = rr.read_u32(); break;
        }
      });
      return o;
    }
    case 2: {
      ReplaceRowOp o;
      read_record(r, kReplaceRowDesc, [&](size_t i, Reader& rr) {
        if (i == 0) {
          o.row = rr.read_u16();
        } else {
          o.line = read_terminal_row(rr);
        }
      });
      return o;
    }
    case 3: {
      ScrollRegionOp o;
      read_record(r, kScrollDesc, [&](size_t i, Reader& rr) {
        switch (i) {
          case 0: o.top = rr.read_u16(); break;
          case 1: o.bottom = rr.read_u16(); break;
          default: o.delta = rr.read_i16(); break;
        }
      });
      return o;
    }
    case 4: return SetCursorOp{read_cursor_state(r)};
    case 5: return SetTitleOp{r.read_string()};
    case 6: return SetPaletteOp{read_palette_state(r)};
    case 7: {
      SetModeOp o;
      read_record(r, kSetModeDesc, [&](size_t i, Reader& rr) {
        if (i == 0) {
          o.mode = read_terminal_mode(rr);
        } else {
          o.enabled = rr.read_bool();
        }
      });
      return o;
    }
    case 8: return SwitchAltScreenOp{r.read_bool()};
    default: {
      AppendScrollbackOp o;
      read_record(r, kAppendDesc, [&](size_t, Reader& rr) { o.rows = read_terminal_rows(rr); });
      return o;
    }
  }
}

}  // namespace

std::string_view wire_name(CursorStyle v) { return kStyleVariants[static_cast<size_t>(v)].name; }
std::string_view wire_name(TerminalMode v) { return kModeVariants[static_cast<size_t>(v)].name; }

PatchOp make_set_title_op(std::string_view raw_title) { return SetTitleOp{to_utf8_lossy(raw_title)}; }

void write(Writer& w, const TerminalColor& v) {
  switch (v.kind) {
    case TerminalColor::Kind::Default: w.str("default"); break;
    case TerminalColor::Kind::Indexed:
      w.variant_head("indexed");
      w.uint(v.index);
      break;
    case TerminalColor::Kind::Rgb:
      w.variant_head("rgb");
      w.map_header(3);
      write_u64_field(w, "r", v.r);
      write_u64_field(w, "g", v.g);
      write_u64_field(w, "b", v.b);
      break;
  }
}

void write(Writer& w, const CellAttr& v) {
  w.map_header(8);
  w.key("fg");
  write(w, v.fg);
  w.key("bg");
  write(w, v.bg);
  write_bool_field(w, "bold", v.bold);
  write_bool_field(w, "italic", v.italic);
  write_bool_field(w, "underline", v.underline);
  write_bool_field(w, "inverse", v.inverse);
  write_bool_field(w, "strikethrough", v.strikethrough);
  write_bool_field(w, "dim", v.dim);
}

void write(Writer& w, const TerminalCell& v) {
  w.map_header(2);
  write_string_field(w, "text", v.text);
  write_u64_field(w, "width", v.width);
}

void write(Writer& w, const CellRun& v) {
  w.map_header(2);
  write_u64_field(w, "attr_id", v.attr_id);
  w.key("cells");
  write_list<TerminalCell>(w, v.cells);
}

void write(Writer& w, const TerminalRow& v) {
  w.map_header(3);
  write_u64_field(w, "line_id", v.line_id);
  write_bool_field(w, "wrapped", v.wrapped);
  w.key("cells");
  write_list<CellRun>(w, v.cells);
}

void write(Writer& w, const CursorState& v) {
  w.map_header(4);
  write_u64_field(w, "row", v.row);
  write_u64_field(w, "col", v.col);
  write_bool_field(w, "visible", v.visible);
  write_string_field(w, "style", wire_name(v.style));
}

void write(Writer& w, const TerminalModes& v) {
  w.map_header(3);
  write_bool_field(w, "alt_screen", v.alt_screen);
  write_bool_field(w, "bracketed_paste", v.bracketed_paste);
  write_bool_field(w, "application_cursor", v.application_cursor);
}

void write(Writer& w, const PaletteState& v) {
  w.map_header(4);
  w.key("default_fg");
  write(w, v.default_fg);
  w.key("default_bg");
  write(w, v.default_bg);
  w.key("cursor");
  write(w, v.cursor);
  w.key("ansi");
  write_list<TerminalColor>(w, v.ansi);
}

void write(Writer& w, const PatchOp& v) { std::visit(OpWriter{w}, v); }

void write_attrs_field(Writer& w, std::span<const CellAttr> attrs) {
  w.key("attrs");
  write_list<CellAttr>(w, attrs);
}

void write_terminal_rows_field(Writer& w, std::string_view key, std::span<const TerminalRow> rows) {
  w.key(key);
  write_list<TerminalRow>(w, rows);
}

void write(Writer& w, const TerminalSnapshotV2& v) {
  w.map_header(13);
  write_string_field(w, "terminal_run_id", v.terminal_run_id);
  write_u64_field(w, "snapshot_id", v.snapshot_id);
  write_u64_field(w, "state_seq", v.state_seq);
  write_u64_field(w, "cols", v.cols);
  write_u64_field(w, "rows", v.rows);
  write_string_field(w, "title", v.title);
  w.key("cursor");
  write(w, v.cursor);
  w.key("modes");
  write(w, v.modes);
  w.key("palette");
  write(w, v.palette);
  write_attrs_field(w, v.attrs);
  write_bool_field(w, "reset_app_cache", v.reset_app_cache);
  write_terminal_rows_field(w, "scrollback_window", v.scrollback_window);
  write_terminal_rows_field(w, "screen_rows", v.screen_rows);
}

void write(Writer& w, const TerminalPatchV2& v) {
  w.map_header(v.attrs_base_len ? 7 : 6);
  write_string_field(w, "terminal_run_id", v.terminal_run_id);
  write_u64_field(w, "base_snapshot_id", v.base_snapshot_id);
  write_u64_field(w, "from_state_seq", v.from_state_seq);
  write_u64_field(w, "to_state_seq", v.to_state_seq);
  write_attrs_field(w, v.attrs);
  if (v.attrs_base_len) {
    write_u64_field(w, "attrs_base_len", *v.attrs_base_len);
  }
  w.key("ops");
  write_list<PatchOp>(w, v.ops);
}

TerminalColor read_terminal_color(Reader& r) {
  TerminalColor c;
  size_t v = read_external_enum(r, kColor, [&](size_t idx, Reader& rr) {
    if (idx == 1) {
      c = TerminalColor::indexed(rr.read_u16());
      return;
    }
    TerminalColor rgb = TerminalColor::rgb(0, 0, 0);
    read_record(rr, kRgbDesc, [&](size_t i, Reader& r2) {
      uint8_t x = r2.read_u8();
      if (i == 0) rgb.r = x;
      else if (i == 1) rgb.g = x;
      else rgb.b = x;
    });
    c = rgb;
  });
  if (v == 0) c = TerminalColor::default_color();
  return c;
}

std::vector<TerminalColor> read_terminal_colors(Reader& r) {
  return read_list<TerminalColor>(r, [](Reader& rr) { return read_terminal_color(rr); });
}

CellAttr read_cell_attr(Reader& r) {
  CellAttr a;
  read_record(r, kAttrDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: a.fg = read_terminal_color(rr); break;
      case 1: a.bg = read_terminal_color(rr); break;
      case 2: a.bold = rr.read_bool(); break;
      case 3: a.italic = rr.read_bool(); break;
      case 4: a.underline = rr.read_bool(); break;
      case 5: a.inverse = rr.read_bool(); break;
      case 6: a.strikethrough = rr.read_bool(); break;
      default: a.dim = rr.read_bool(); break;
    }
  });
  return a;
}

std::vector<CellAttr> read_cell_attrs(Reader& r) {
  return read_list<CellAttr>(r, [](Reader& rr) { return read_cell_attr(rr); });
}

TerminalCell read_terminal_cell(Reader& r) {
  TerminalCell c;
  read_record(r, kCellDesc, [&](size_t i, Reader& rr) {
    if (i == 0) {
      c.text = rr.read_string();
    } else {
      c.width = rr.read_u8();
    }
  });
  return c;
}

CellRun read_cell_run(Reader& r) {
  CellRun run;
  read_record(r, kRunDesc, [&](size_t i, Reader& rr) {
    if (i == 0) {
      run.attr_id = rr.read_u32();
    } else {
      run.cells = read_list<TerminalCell>(rr, [](Reader& r2) { return read_terminal_cell(r2); });
    }
  });
  return run;
}

std::vector<CellRun> read_cell_runs(Reader& r) {
  return read_list<CellRun>(r, [](Reader& rr) { return read_cell_run(rr); });
}

TerminalRow read_terminal_row(Reader& r) {
  TerminalRow row;
  read_record(r, kRowDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: row.line_id = rr.read_u64(); break;
      case 1: row.wrapped = rr.read_bool(); break;
      default: row.cells = read_cell_runs(rr); break;
    }
  });
  return row;
}

std::vector<TerminalRow> read_terminal_rows(Reader& r) {
  return read_list<TerminalRow>(r, [](Reader& rr) { return read_terminal_row(rr); });
}

CursorStyle read_cursor_style(Reader& r) { return read_unit_enum<CursorStyle>(r, kStyle); }
TerminalMode read_terminal_mode(Reader& r) { return read_unit_enum<TerminalMode>(r, kMode); }

CursorState read_cursor_state(Reader& r) {
  CursorState c;
  read_record(r, kCursorDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: c.row = rr.read_u16(); break;
      case 1: c.col = rr.read_u16(); break;
      case 2: c.visible = rr.read_bool(); break;
      default: c.style = read_cursor_style(rr); break;
    }
  });
  return c;
}

TerminalModes read_terminal_modes(Reader& r) {
  TerminalModes m;
  read_record(r, kModesDesc, [&](size_t i, Reader& rr) {
    bool b = rr.read_bool();
    if (i == 0) m.alt_screen = b;
    else if (i == 1) m.bracketed_paste = b;
    else m.application_cursor = b;
  });
  return m;
}

PaletteState read_palette_state(Reader& r) {
  PaletteState p;
  read_record(r, kPaletteDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: p.default_fg = read_terminal_color(rr); break;
      case 1: p.default_bg = read_terminal_color(rr); break;
      case 2: p.cursor = read_terminal_color(rr); break;
      default: p.ansi = read_terminal_colors(rr); break;
    }
  });
  return p;
}

PatchOp read_patch_op(Reader& r) {
  std::optional<PatchOp> op;
  size_t v = read_external_enum(r, kOp, [&](size_t idx, Reader& rr) { op = read_op_content(idx, rr); });
  if (!op) return BellOp{};
  (void)v;
  return std::move(*op);
}

std::vector<PatchOp> read_patch_ops(Reader& r) {
  return read_list<PatchOp>(r, [](Reader& rr) { return read_patch_op(rr); });
}

TerminalSnapshotV2 read_terminal_snapshot_v2(Reader& r) {
  TerminalSnapshotV2 s;
  read_record(r, kSnapshotDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: s.terminal_run_id = rr.read_string(); break;
      case 1: s.snapshot_id = rr.read_u64(); break;
      case 2: s.state_seq = rr.read_u64(); break;
      case 3: s.cols = rr.read_u16(); break;
      case 4: s.rows = rr.read_u16(); break;
      case 5: s.title = rr.read_string(); break;
      case 6: s.cursor = read_cursor_state(rr); break;
      case 7: s.modes = read_terminal_modes(rr); break;
      case 8: s.palette = read_palette_state(rr); break;
      case 9: s.attrs = read_cell_attrs(rr); break;
      case 10: s.reset_app_cache = rr.read_bool(); break;
      case 11: s.scrollback_window = read_terminal_rows(rr); break;
      default: s.screen_rows = read_terminal_rows(rr); break;
    }
  });
  return s;
}

TerminalPatchV2 read_terminal_patch_v2(Reader& r) {
  TerminalPatchV2 p;
  read_record(r, kPatchDesc, [&](size_t i, Reader& rr) {
    switch (i) {
      case 0: p.terminal_run_id = rr.read_string(); break;
      case 1: p.base_snapshot_id = rr.read_u64(); break;
      case 2: p.from_state_seq = rr.read_u64(); break;
      case 3: p.to_state_seq = rr.read_u64(); break;
      case 4: p.attrs = read_cell_attrs(rr); break;
      case 5: p.attrs_base_len = read_opt(rr, [](Reader& r2) { return r2.read_u32(); }); break;
      default: p.ops = read_patch_ops(rr); break;
    }
  });
  return p;
}

}  // namespace qv::proto
