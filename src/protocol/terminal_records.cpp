#include "protocol/terminal_records.hpp"

#include "base/utf8.hpp"
#include "protocol/codec.hpp"

namespace qv::proto {

namespace {

// The fields of the rgb variant.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

}  // namespace

template <>
struct Rec<Rgb> {
  static constexpr std::string_view name = "struct variant TerminalColor::Rgb";
  static constexpr auto fields = std::tuple{field("r", &Rgb::r), field("g", &Rgb::g), field("b", &Rgb::b)};
};

PatchOp make_set_title_op(std::string_view raw_title) { return SetTitleOp{to_utf8_lossy(raw_title)}; }

void Codec<TerminalColor>::write(Writer& w, const TerminalColor& v) {
  constexpr auto& names = Enum<TerminalColor>::variants;
  switch (v.kind) {
    case TerminalColor::Kind::Default: w.str(names[0].name); break;
    case TerminalColor::Kind::Indexed:
      w.variant_head(names[1].name);
      w.uint(v.index);
      break;
    case TerminalColor::Kind::Rgb:
      w.variant_head(names[2].name);
      proto::write(w, Rgb{v.r, v.g, v.b});
      break;
  }
}

void Codec<TerminalColor>::read(Reader& r, TerminalColor& v) {
  v = TerminalColor::default_color();
  read_external_enum(r, enum_desc<TerminalColor>, [&](size_t i, Reader& cr) {
    if (i == 1) {
      v = TerminalColor::indexed(cr.read_u16());
      return;
    }
    auto rgb = proto::read<Rgb>(cr);
    v = TerminalColor::rgb(rgb.r, rgb.g, rgb.b);
  });
}

namespace {

// read_list without the list: each element handed to fn as it is read, `item_cost` bytes of
// the packed row charged for each.
template <class F>
void for_each_list_item(Reader& r, uint64_t max, size_t item_cost, F&& fn) {
  Kind k = r.peek_kind();
  if (k == Kind::Array) {
    Head h = r.read_head();
    const uint64_t admitted = r.admit_items(h.u, max, item_cost);
    r.enter();
    for (uint64_t i = 0; i < h.u; ++i) {
      if (i >= admitted) r.admit_item(i, h.u, max, item_cost);
      fn(r);
    }
    r.leave();
    return;
  }
  if (k == Kind::Bin) {
    Head h = r.read_head();
    auto bytes = r.body(h.u);
    r.admit_list(bytes.size(), max, item_cost);
    with_bytes_as_array(bytes, r, [&](Reader& sub) {
      for (size_t i = 0; i < bytes.size(); ++i) fn(sub);
    });
    return;
  }
  r.fail_invalid_type("a sequence");
}

// The bulk writer in row_cells.cpp spells these tables out.
constexpr bool names_are(std::string_view a, std::string_view b, std::string_view c, std::string_view x,
                         std::string_view y, std::string_view z) {
  return a == x && b == y && c == z;
}
static_assert(names_are(std::get<0>(Rec<TerminalRow>::fields).name, std::get<1>(Rec<TerminalRow>::fields).name,
                        std::get<2>(Rec<TerminalRow>::fields).name, "line_id", "wrapped", "cells"));
static_assert(names_are(std::get<0>(Rec<CellRun>::fields).name, std::get<1>(Rec<CellRun>::fields).name,
                        std::get<0>(Rec<TerminalCell>::fields).name, "attr_id", "cells", "text"));
static_assert(std::get<1>(Rec<TerminalCell>::fields).name == "width");

}  // namespace

void Codec<TerminalRow>::write_list(Writer& w, std::span<const TerminalRow> rows) {
  if (rows.size() > 0xffffffffu) {  // no such list fits a message: the writer's own error
    w.array_header(rows.size());
    for (const TerminalRow& row : rows) write_row(w, row.line_id, row.wrapped, row.cells);
    return;
  }
  uint64_t len = array_header_len(rows.size());
  for (const TerminalRow& row : rows) len += row_wire_len(row.line_id, row.cells);
  uint8_t* p = w.extend(len);
  if (p == nullptr) return;
  p = put_array_header(p, rows.size());
  for (const TerminalRow& row : rows) p = put_row(p, row.line_id, row.wrapped, row.cells);
}

PackedRows PackedRows::compacted() const {
  const auto v = view();
  return {std::make_shared<const std::vector<uint8_t>>(v.begin(), v.end()), 0, v.size(), count, prev_id, wire_len};
}

namespace {

// The op as it goes on the wire, from either form.
std::vector<uint8_t> wire_bytes(const AppendScrollbackOp& op) {
  std::vector<uint8_t> out;
  Writer w(out);
  Codec<AppendScrollbackOp>::write(w, op);
  return out;
}

}  // namespace

bool operator==(const AppendScrollbackOp& a, const AppendScrollbackOp& b) {
  if (a.packed.count == 0 && b.packed.count == 0) return a.rows == b.rows;
  return wire_bytes(a) == wire_bytes(b);
}

void Codec<AppendScrollbackOp>::write(Writer& w, const AppendScrollbackOp& v) {
  if (v.packed.count == 0) {
    RecordCodec<AppendScrollbackOp>::write(w, v);
    return;
  }
  // {"rows": [the rows]}, as the record writes it, the rows straight from their records.
  w.map_header(1);
  w.key(std::get<0>(Rec<AppendScrollbackOp>::fields).name);
  w.array_header(v.packed.count);
  if (uint8_t* p = w.extend(v.packed.wire_len)) put_packed_rows(p, v.packed.view(), v.packed.count, v.packed.prev_id);
}

// Straight into the packed form, with the checks and errors of reading a list of CellRun.
void Codec<RowCells>::read(Reader& r, RowCells& v) {
  thread_local RowCellsBuilder b;
  b.clear();
  // A run packs to its id and count (up to 10 bytes), a cell to one byte besides its text.
  for_each_list_item(r, kMaxRowCells, 10, [&](Reader& rr) {
    uint32_t attr_id = 0;
    b.begin_run();
    read_record(rr, record_desc<CellRun>, [&](size_t i, Reader& fr) {
      if (i == 0) {
        Codec<uint32_t>::read(fr, attr_id);
        return;
      }
      for_each_list_item(fr, kMaxRowCells, 1, [&](Reader& cr) {
        std::string_view text;  // points into the message until the cell is added
        uint8_t width = 1;
        read_record(cr, record_desc<TerminalCell>, [&](size_t j, Reader& vr) {
          if (j == 0) {
            text = vr.read_str_view();
            vr.charge(text.size());
          } else {
            Codec<uint8_t>::read(vr, width);
          }
        });
        b.add_cell(text, width);
      });
    });
    b.end_run(attr_id);
  });
  b.finish();
  v = b.build();
}

}  // namespace qv::proto
