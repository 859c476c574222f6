/*
 * Pins the wire form of the terminal records in both directions. Values go through `enc` and are
 * mostly compared with MessagePack put together by hand from `hx`, `ms` and `cat`, so those
 * expected bytes do not depend on the writer being tested. Hand-built input, including forms the
 * writer does not produce, goes through `decode_value` with a lambda that picks the type, and is
 * compared with a value or an exact error text. `row_a` with `kRowA`, `kDefaultAttr` and
 * `example_patch` are shared between tests, so changing one of them moves expectations in more
 * than one place.
 */
#include <gtest/gtest.h>

#include <span>

#include "protocol/codec.hpp"
#include "protocol/terminal_records.hpp"
#include "wire_test_util.hpp"

namespace qv::proto {
namespace terminal_records_test {

using testing::cat;
using testing::error_text;
using testing::hx;
using testing::ms;

// Picks the `write` overload from T. The op checks therefore pass `PatchOp{...}`, whose bytes
// include the variant name around the fields.
template <class T>
std::vector<uint8_t> enc(const T& v) {
  std::vector<uint8_t> out;
  Writer w(out);
  write(w, v);
  return out;
}
template <class T>
std::string enc_hex(const T& v) {
  return testing::to_hex(enc(v));
}
template <class T>
size_t enc_len(const T& v) {
  return enc(v).size();
}

// A decode's error text checked against the text it must be.
struct TextCase {
  const char* name;
  std::string got;
  std::string want;
};
void expect_texts(std::span<const TextCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Map of eight fields in 77 bytes: header 1, `fg` and `bg` 11 each with the text `default`, then
// six flags that are false. `dim` is last and takes the final five bytes (a3 64 69 6d c2), which
// CellRecords.DecodeFormsAndErrors relies on when it cuts them off.
const std::vector<uint8_t> kDefaultAttr =
    hx("88 a2 66 67 a7 64 65 66 61 75 6c 74 a2 62 67 a7 64 65 66 61 75 6c 74 a4 62 6f 6c 64 c2 a6 69 74 61 6c 69 63 c2 "
       "a9 75 6e 64 65 72 6c 69 6e 65 c2 a7 69 6e 76 65 72 73 65 c2 ad 73 74 72 69 6b 65 74 68 72 6f 75 67 68 c2 a3 64 "
       "69 6d c2");

TerminalRow row_a() { return TerminalRow{7, false, {CellRun{0, {TerminalCell{"a", 1}}}}}; }
const std::vector<uint8_t> kRowA =
    hx("83 a7 6c 69 6e 65 5f 69 64 07 a7 77 72 61 70 70 65 64 c2 a5 63 65 6c 6c 73 91 82 a7 61 74 74 72 5f 69 64 00 a5 "
       "63 65 6c 6c 73 91 82 a4 74 65 78 74 a1 61 a5 77 69 64 74 68 01");

// A colour without content is written as its bare name, the other two as a map of one entry from
// name to content. Numbers take the shortest form: 200 is above 127 and becomes cc c8, while 16
// stays the single byte 10.
TEST(CellRecords, LiteralEncodings) {
  EXPECT_EQ(enc_hex(TerminalColor::default_color()), "a7 64 65 66 61 75 6c 74");
  EXPECT_EQ(enc_hex(TerminalColor::indexed(200)), "81 a7 69 6e 64 65 78 65 64 cc c8");
  EXPECT_EQ(enc_hex(TerminalColor::rgb(255, 0, 16)), "81 a3 72 67 62 83 a1 72 cc ff a1 67 00 a1 62 10");
  EXPECT_EQ(enc_hex(CellAttr{}), testing::to_hex(kDefaultAttr));
  EXPECT_EQ(kDefaultAttr.size(), 77u);
  EXPECT_EQ(enc_hex(row_a()), testing::to_hex(kRowA));
  EXPECT_EQ(kRowA.size(), 58u);
  EXPECT_EQ(enc_hex(TerminalRow{~0ULL, true, {}}),
            testing::to_hex(cat({hx("83"), ms("line_id"), hx("cf ff ff ff ff ff ff ff ff"), ms("wrapped"), hx("c3"),
                                 ms("cells"), hx("90")})));
  // Map header 1 plus name 8 plus the number: 1 byte up to 127, 2 up to 255, 3 above that. So 127
  // gives 10, 128 gives 11 and 256 gives 12.
  const std::pair<uint16_t, size_t> indexed_sizes[] = {{0, 10},   {127, 10}, {128, 11},
                                                       {255, 11}, {256, 12}, {65535, 12}};
  for (auto [index, size] : indexed_sizes) EXPECT_EQ(enc_len(TerminalColor::indexed(index)), size) << index;
}

TEST(CursorModesPalette, LiteralEncodings) {
  EXPECT_EQ(enc_hex(CursorState{3, 10, true, CursorStyle::Bar}),
            testing::to_hex(cat({hx("84"), ms("row"), hx("03"), ms("col"), hx("0a"), ms("visible"), hx("c3"),
                                 ms("style"), ms("bar")})));
  EXPECT_EQ(enc_len(CursorState{3, 10, true, CursorStyle::Bar}), 30u);
  // 24 is what does not vary: header 1, the four keys 4 + 4 + 8 + 6 and the boolean 1. Then 65535
  // takes 3 bytes, 0 takes 1 and `underline` takes 10, which makes 38.
  EXPECT_EQ(enc_len(CursorState{65535, 0, false, CursorStyle::Underline}), 24u + 3 + 1 + 10);
  EXPECT_EQ(enc_hex(TerminalModes{}), testing::to_hex(cat({hx("83"), ms("alt_screen"), hx("c2"), ms("bracketed_paste"),
                                                           hx("c2"), ms("application_cursor"), hx("c2")})));
  EXPECT_EQ(enc_len(TerminalModes{true, true, true}), 50u);
  PaletteState p{TerminalColor::default_color(), TerminalColor::indexed(1), TerminalColor::rgb(1, 2, 3), {}};
  EXPECT_EQ(enc_hex(p),
            testing::to_hex(cat({hx("84"), ms("default_fg"), ms("default"), ms("default_bg"), hx("81"), ms("indexed"),
                                 hx("01"), ms("cursor"), hx("81"), ms("rgb"), hx("83"), ms("r"), hx("01"), ms("g"),
                                 hx("02"), ms("b"), hx("03"), ms("ansi"), hx("90")})));
}

// The rows as packed records, with a stray byte before and after them in the shared buffer;
// the first record's id step is from `prev_id`.
PackedRows packed_slice(const std::vector<TerminalRow>& rows, uint64_t prev_id) {
  // Records start at offset 1, after the stray byte, so a reader that ignored the slice's bounds
  // would take 0xee for the start of a record.
  auto bytes = std::make_shared<std::vector<uint8_t>>(1, 0xee);
  uint64_t wire_len = 0;
  for (const auto& row : rows) {
    const size_t at = bytes->size();
    // Makes room for the largest head first, since the written length is known only from the
    // returned end. The resize can move the buffer, which is why the address is taken from
    // `data()` again after it and `end` is used before the next growth.
    bytes->resize(at + kPackedRecordHead + row.cells.packed().size());
    uint8_t* end = put_packed_record(bytes->data() + at, prev_id, row.line_id, row.wrapped, row.cells.packed());
    bytes->resize(static_cast<size_t>(end - bytes->data()));
    // The next record stores its id as a step from this row. For two copies of row_a starting from
    // 0 the steps are 7 and then 0.
    prev_id = row.line_id;
    // Summed from ids and cells and not from the buffer, because the records are packed while the
    // op still encodes as full rows.
    wire_len += row_wire_len(row.line_id, row.cells);
  }
  bytes->push_back(0xee);
  // The slice runs from offset 1 to the position of the last byte, exclusive, which leaves both
  // stray bytes outside.
  return {bytes, 1, bytes->size() - 1, rows.size(), 0, wire_len};
}

// Three shapes appear: `bell` has no content and is a bare name, `set_title` maps its name
// straight to the value, and ops with fields map it to a nested map. `append_scrollback` from
// packed records has to give the same bytes as from built rows, here header 92 and kRowA twice.
TEST(PatchOps, LiteralEncodings) {
  struct Case {
    const char* name;
    PatchOp op;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"scroll_region", ScrollRegionOp{0, 23, -1},
       cat({hx("81"), ms("scroll_region"), hx("83"), ms("top"), hx("00"), ms("bottom"), hx("17"), ms("delta"),
            hx("ff")})},
      {"clear_range", ClearRangeOp{2, 0, 80, 70000},
       cat({hx("81"), ms("clear_range"), hx("84"), ms("row"), hx("02"), ms("col_start"), hx("00"), ms("col_end"),
            hx("50"), ms("attr_id"), hx("ce 00 01 11 70")})},
      {"append_scrollback empty", AppendScrollbackOp{},
       cat({hx("81"), ms("append_scrollback"), hx("81"), ms("rows"), hx("90")})},
      {"append_scrollback one row", AppendScrollbackOp{{row_a()}},
       cat({hx("81"), ms("append_scrollback"), hx("81"), ms("rows"), hx("91"), kRowA})},
      // The sending side's form: rows as packed records, cut from a larger buffer.
      {"append_scrollback two rows from packed records", AppendScrollbackOp{{}, packed_slice({row_a(), row_a()}, 0)},
       cat({hx("81"), ms("append_scrollback"), hx("81"), ms("rows"), hx("92"), kRowA, kRowA})},
      {"bell", BellOp{}, hx("a4 62 65 6c 6c")},
      {"switch_alt_screen", SwitchAltScreenOp{true}, cat({hx("81"), ms("switch_alt_screen"), hx("c3")})},
      {"set_mode bracketed", SetModeOp{TerminalMode::BracketedPaste, true},
       cat({hx("81"), ms("set_mode"), hx("82"), ms("mode"), ms("bracketed_paste"), ms("enabled"), hx("c3")})},
      {"set_mode cursor", SetModeOp{TerminalMode::ApplicationCursor, false},
       cat({hx("81"), ms("set_mode"), hx("82"), ms("mode"), ms("application_cursor"), ms("enabled"), hx("c2")})},
      {"set_title", SetTitleOp{"hi"}, cat({hx("81"), ms("set_title"), ms("hi")})},
      {"set_cursor", SetCursorOp{CursorState{1, 2, false, CursorStyle::Block}},
       cat({hx("81"), ms("set_cursor"), hx("84"), ms("row"), hx("01"), ms("col"), hx("02"), ms("visible"), hx("c2"),
            ms("style"), ms("block")})},
      {"set_palette", SetPaletteOp{PaletteState{{}, {}, {}, {TerminalColor::indexed(3)}}},
       cat({hx("81"), ms("set_palette"), hx("84"), ms("default_fg"), ms("default"), ms("default_bg"), ms("default"),
            ms("cursor"), ms("default"), ms("ansi"), hx("91 81"), ms("indexed"), hx("03")})},
      {"put_cells", PutCellsOp{1, 300, {CellRun{0, {}}}},
       cat({hx("81"), ms("put_cells"), hx("83"), ms("row"), hx("01"), ms("col"), hx("cd 01 2c"), ms("cells"),
            hx("91 82"), ms("attr_id"), hx("00"), ms("cells"), hx("90")})},
      {"replace_row", ReplaceRowOp{4, row_a()},
       cat({hx("81"), ms("replace_row"), hx("82"), ms("row"), hx("04"), ms("line"), kRowA})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc_hex(c.op), testing::to_hex(c.bytes)) << c.name;
    auto back = decode_value(c.bytes, [](Reader& r) { return read<PatchOp>(r); });
    ASSERT_TRUE(back.ok()) << c.name << ": " << error_text(back);
    // For the packed case this needs equality to go by the rows: the decoded op cannot share the
    // test's buffer with its stray bytes.
    EXPECT_EQ(*back, c.op) << c.name;
  }
  // Worked out: map header 1, name 14, inner header 1, then `top` 4 + 1, `bottom` 7 + 1 and
  // `delta` 6 + 1, which makes 36. The attribute 70000 in the next line takes five bytes by
  // itself.
  EXPECT_EQ(enc_len(PatchOp{ScrollRegionOp{0, 23, -1}}), 36u);
  EXPECT_EQ(enc_len(PatchOp{ClearRangeOp{2, 0, 80, 70000}}), 52u);
  EXPECT_EQ(enc_len(PatchOp{AppendScrollbackOp{}}), 26u);
  EXPECT_EQ(enc_len(PatchOp{SwitchAltScreenOp{true}}), 20u);
  EXPECT_EQ(enc_len(PatchOp{SetModeOp{TerminalMode::BracketedPaste, true}}), 41u);
  EXPECT_EQ(enc_len(PatchOp{SetModeOp{TerminalMode::ApplicationCursor, true}}), 44u);

  // Values around the limits of the number forms. Non-negative numbers use the unsigned forms even
  // though the field is signed, so 128 is cc 80. Negative ones take one byte down to -32, then d0
  // as at -33 and d1 as at -129; -200 is 65536 - 200 = 0xff38.
  const std::pair<int16_t, const char*> deltas[] = {
      {-1, "ff"},         {0, "00"},          {127, "7f"},          {128, "cc 80"}, {-33, "d0 df"},
      {-200, "d1 ff 38"}, {-129, "d1 ff 7f"}, {-32768, "d1 80 00"}, {200, "cc c8"}};
  for (auto [delta, bytes] : deltas) {
    auto want = cat(
        {hx("81"), ms("scroll_region"), hx("83"), ms("top"), hx("00"), ms("bottom"), hx("00"), ms("delta"), hx(bytes)});
    EXPECT_EQ(enc_hex(PatchOp{ScrollRegionOp{0, 0, delta}}), testing::to_hex(want)) << delta;
    // The reader has to go by the marker: cc 80 comes back as 128, while the same byte after d0
    // would be -128.
    auto back = decode_value(want, [](Reader& r) { return read<PatchOp>(r); });
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::get<ScrollRegionOp>(*back).delta, delta);
  }
}

// `attrs_base_len` stays unset here, so the encoded patch has six entries; the decode test also
// uses this value as the expected result for input that sends the field as nil.
TerminalPatchV2 example_patch() {
  TerminalPatchV2 p;
  p.terminal_run_id = "ab12";
  p.base_snapshot_id = 1;
  p.from_state_seq = 5;
  p.to_state_seq = 5;
  return p;
}

TEST(SnapshotAndPatch, LiteralEncodings) {
  auto patch = example_patch();
  auto want = cat({hx("86"), ms("terminal_run_id"), ms("ab12"), ms("base_snapshot_id"), hx("01"), ms("from_state_seq"),
                   hx("05"), ms("to_state_seq"), hx("05"), ms("attrs"), hx("90"), ms("ops"), hx("90")});
  EXPECT_EQ(enc_hex(patch), testing::to_hex(want));
  EXPECT_EQ(want.size(), 82u);
  // A set optional adds a seventh entry between `attrs` and `ops`: 15 bytes of key and 1 of value
  // take the size from 82 to 98.
  patch.attrs_base_len = 3;
  auto want7 = cat({hx("87"), ms("terminal_run_id"), ms("ab12"), ms("base_snapshot_id"), hx("01"), ms("from_state_seq"),
                    hx("05"), ms("to_state_seq"), hx("05"), ms("attrs"), hx("90"), ms("attrs_base_len"), hx("03"),
                    ms("ops"), hx("90")});
  EXPECT_EQ(enc_hex(patch), testing::to_hex(want7));
  EXPECT_EQ(want7.size(), 98u);
  // Zero is a present value and not the same as unset, so the key is still written and the size
  // stays 98.
  patch.attrs_base_len = 0;
  EXPECT_EQ(enc_len(patch), 98u);

  // Unlike the patch's optional length, the thirteen snapshot fields are written even when empty
  // or false, such as `title` and `reset_app_cache`. The large id and column count force the
  // nine-byte and three-byte number forms.
  TerminalSnapshotV2 s;
  s.terminal_run_id = "r";
  s.snapshot_id = ~0ULL;
  s.cols = 65535;
  s.rows = 24;
  s.attrs = {CellAttr{}};
  s.screen_rows = {row_a()};
  auto snap = cat({hx("8d"),
                   ms("terminal_run_id"),
                   ms("r"),
                   ms("snapshot_id"),
                   hx("cf ff ff ff ff ff ff ff ff"),
                   ms("state_seq"),
                   hx("00"),
                   ms("cols"),
                   hx("cd ff ff"),
                   ms("rows"),
                   hx("18"),
                   ms("title"),
                   ms(""),
                   ms("cursor"),
                   hx("84"),
                   ms("row"),
                   hx("00"),
                   ms("col"),
                   hx("00"),
                   ms("visible"),
                   hx("c3"),
                   ms("style"),
                   ms("block"),
                   ms("modes"),
                   hx("83"),
                   ms("alt_screen"),
                   hx("c2"),
                   ms("bracketed_paste"),
                   hx("c2"),
                   ms("application_cursor"),
                   hx("c2"),
                   ms("palette"),
                   hx("84"),
                   ms("default_fg"),
                   ms("default"),
                   ms("default_bg"),
                   ms("default"),
                   ms("cursor"),
                   ms("default"),
                   ms("ansi"),
                   hx("90"),
                   ms("attrs"),
                   hx("91"),
                   kDefaultAttr,
                   ms("reset_app_cache"),
                   hx("c2"),
                   ms("scrollback_window"),
                   hx("90"),
                   ms("screen_rows"),
                   hx("91"),
                   kRowA});
  EXPECT_EQ(enc_hex(s), testing::to_hex(snap));
  auto back = decode_value(snap, [](Reader& r) { return read<TerminalSnapshotV2>(r); });
  ASSERT_TRUE(back.ok()) << error_text(back);
  EXPECT_EQ(*back, s);
}

template <class F>
std::string decode_error(const std::vector<uint8_t>& bytes, F read) {
  return error_text(decode_value(bytes, read));
}

// The reader takes more forms than the writer produces: a variant by index, a contentless variant
// as a map to nil, and fields as array, bin or map in another order. In `81 01 cd 01 2c` index 1
// selects the indexed colour and 0x012c is 300.
TEST(CellRecords, DecodeFormsAndErrors) {
  auto color = [](Reader& r) { return read<TerminalColor>(r); };
  EXPECT_EQ(*decode_value(hx("00"), color), TerminalColor::default_color());
  EXPECT_EQ(*decode_value(cat({hx("81"), ms("default"), hx("c0")}), color), TerminalColor::default_color());
  EXPECT_EQ(*decode_value(hx("81 01 cd 01 2c"), color), TerminalColor::indexed(300));
  EXPECT_EQ(*decode_value(cat({hx("81"), ms("rgb"), hx("93 01 02 03")}), color), TerminalColor::rgb(1, 2, 3));
  // A bin longer than the record loses its extra byte, while an array of four in the table below
  // is refused.
  EXPECT_EQ(*decode_value(cat({hx("81"), ms("rgb"), hx("c4 04 01 02 03 04")}), color), TerminalColor::rgb(1, 2, 3));
  EXPECT_EQ(*decode_value(cat({hx("81"), ms("rgb"), hx("84"), ms("b"), hx("03"), ms("g"), hx("02"), ms("r"), hx("01"),
                               ms("x"), hx("05")}),
                          color),
            TerminalColor::rgb(1, 2, 3));

  auto attr = [](Reader& r) { return read<CellAttr>(r); };
  auto cell = [](Reader& r) { return read<TerminalCell>(r); };
  auto row = [](Reader& r) { return read<TerminalRow>(r); };
  auto runs = [](Reader& r) { return read<std::vector<CellRun>>(r); };
  // The default attribute with `dim` (and then `bg`) removed.
  auto attr_without_dim = kDefaultAttr;
  // Cuts the key `dim` (four bytes) and its value (one).
  attr_without_dim.resize(attr_without_dim.size() - 5);
  // The header count has to drop from eight to seven with it. Left at 88, the reader would look
  // for an eighth key past the end and report an IO error instead of the missing field.
  attr_without_dim[0] = 0x87;
  auto attr_without_bg_dim = cat({hx("86"), ms("fg"), ms("default"), ms("bold"), hx("c2"), ms("italic"), hx("c2"),
                                  ms("underline"), hx("c2"), ms("inverse"), hx("c2"), ms("strikethrough"), hx("c2")});
  // The texts are compared in full, so their wording is fixed here. The number 0 shows a
  // difference of form: as a MessagePack integer it selects the default colour, but as a byte
  // inside a bin it is a plain integer and no colour can be read from it. When two fields are
  // missing, the error names `bg`, the one declared first.
  const TextCase cases[] = {
      {"indexed 70000", decode_error(cat({hx("81"), ms("indexed"), hx("ce 00 01 11 70")}), color),
       "invalid value: integer `70000`, expected u16"},
      {"default with 0", decode_error(cat({hx("81"), ms("default"), hx("00")}), color),
       "wrong msgpack marker FixPos(0)"},
      {"bare 1", decode_error(hx("01"), color), "invalid type: unit variant, expected newtype variant"},
      {"bare rgb", decode_error(ms("rgb"), color), "invalid type: unit variant, expected struct variant"},
      {"two entries", decode_error(cat({hx("82"), ms("default"), hx("c0"), ms("rgb"), hx("c0")}), color),
       "array had incorrect length, expected 2"},
      {"index 3", decode_error(hx("03"), color), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"unknown name", decode_error(ms("red"), color),
       "unknown variant `red`, expected one of `default`, `indexed`, `rgb`"},
      {"rgb short", decode_error(cat({hx("81"), ms("rgb"), hx("92 01 02")}), color),
       "invalid length 2, expected struct variant TerminalColor::Rgb with 3 elements"},
      {"rgb long", decode_error(cat({hx("81"), ms("rgb"), hx("94 01 02 03 04")}), color),
       "array had incorrect length, expected 3"},
      {"rgb 256", decode_error(cat({hx("81"), ms("rgb"), hx("93 01 02 cd 01 00")}), color),
       "invalid value: integer `256`, expected u8"},
      {"colour as nil", decode_error(hx("c0"), color), "invalid type: unit value, expected variant identifier"},
      {"attr without dim", decode_error(attr_without_dim, attr), "missing field `dim`"},
      {"attr without bg and dim", decode_error(attr_without_bg_dim, attr), "missing field `bg`"},
      {"attr as string", decode_error(ms("x"), attr), "invalid type: string \"x\", expected struct CellAttr"},
      {"attr as bin", decode_error(hx("c4 02 00 00"), attr), "invalid type: integer `0`, expected enum TerminalColor"},
      {"cell short array", decode_error(cat({hx("91"), ms("a")}), cell),
       "invalid length 1, expected struct TerminalCell with 2 elements"},
      {"width 256", decode_error(cat({hx("92"), ms("a"), hx("cd 01 00")}), cell),
       "invalid value: integer `256`, expected u8"},
      {"wrapped as 1",
       decode_error(cat({hx("83"), ms("line_id"), hx("00"), ms("wrapped"), hx("01"), ms("cells"), hx("90")}), row),
       "invalid type: integer `1`, expected a boolean"},
      {"negative line_id", decode_error(cat({hx("93 ff c2 90")}), row), "invalid value: integer `-1`, expected u64"},
      {"row long array", decode_error(hx("94 00 c2 90 00"), row), "array had incorrect length, expected 3"},
      {"duplicate", decode_error(cat({hx("82"), ms("text"), ms("a"), ms("text"), ms("a")}), cell),
       "duplicate field `text`"},
      {"runs as map", decode_error(hx("80"), runs), "invalid type: map, expected a sequence"},
      {"runs as bin", decode_error(hx("c4 01 05"), runs), "invalid type: integer `5`, expected struct CellRun"},
      {"attr_id too big", decode_error(hx("91 92 cf 00 00 00 01 00 00 00 00 90"), runs),
       "invalid value: integer `4294967296`, expected u32"},
  };
  expect_texts(cases);

  // Text as bin holding UTF-8, width 255, empty bin as an empty list.
  auto c1 = decode_value(hx("92 c4 02 c3 a9 cc ff"), cell);
  ASSERT_TRUE(c1.ok()) << error_text(c1);
  EXPECT_EQ(*c1, (TerminalCell{"\xc3\xa9", 255}));
  // Only the empty bin works for `cells`: in the table above `c4 01 05` fails, because a run
  // cannot be read from a single byte.
  auto r1 = decode_value(hx("93 07 c3 c4 00"), row);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(*r1, (TerminalRow{7, true, {}}));
}

TEST(CursorModesPalette, DecodeFormsAndErrors) {
  auto cursor = [](Reader& r) { return read<CursorState>(r); };
  auto modes = [](Reader& r) { return read<TerminalModes>(r); };
  auto palette = [](Reader& r) { return read<PaletteState>(r); };
  // Fields arrive in reverse, the style as a map to nil, and the unknown key x holds {a: [1]}.
  // That nested value has to be skipped whole, or `visible` would be looked for inside it.
  auto reversed = cat({hx("85"), ms("style"), hx("81"), ms("bar"), hx("c0"), ms("x"), hx("81 a1 61 91 01"),
                       ms("visible"), hx("c3"), ms("col"), hx("cd ff ff"), ms("row"), hx("02")});
  auto c = decode_value(reversed, cursor);
  ASSERT_TRUE(c.ok()) << error_text(c);
  EXPECT_EQ(*c, (CursorState{2, 65535, true, CursorStyle::Bar}));

  PaletteState big{TerminalColor::indexed(1), TerminalColor::rgb(1, 2, 3), {}, {}};
  // 256 entries push the `ansi` array beyond the 15 a one-byte header can count, and the indexes
  // cross from one-byte to two-byte numbers at 128.
  for (int i = 0; i < 256; ++i) big.ansi.push_back(TerminalColor::indexed(static_cast<uint16_t>(i)));
  std::vector<uint8_t> bytes;
  Writer w(bytes);
  // Bytes come from the writer itself here, so this checks that the two directions agree rather
  // than the literal form.
  write(w, big);
  auto p = decode_value(bytes, palette);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, big);

  // Which error comes out depends on where reading stops. `c4 03 00 00 00` is one byte short for a
  // cursor, yet it fails earlier, as its third byte is not a boolean; the array `93 00 00 c2` has
  // three good values and so gets the length error.
  const TextCase cases[] = {
      {"no style",
       decode_error(cat({hx("83"), ms("row"), hx("00"), ms("col"), hx("00"), ms("visible"), hx("c2")}), cursor),
       "missing field `style`"},
      {"row twice", decode_error(cat({hx("82"), ms("row"), hx("00"), ms("row"), hx("00")}), cursor),
       "duplicate field `row`"},
      {"row 65536", decode_error(hx("94 ce 00 01 00 00 00 c2 00"), cursor),
       "invalid value: integer `65536`, expected u16"},
      {"visible as 1", decode_error(hx("94 00 00 01 00"), cursor), "invalid type: integer `1`, expected a boolean"},
      {"style {bar: 1}", decode_error(cat({hx("94 00 00 c2 81"), ms("bar"), hx("01")}), cursor),
       "wrong msgpack marker FixPos(1)"},
      {"style Bar", decode_error(cat({hx("94 00 00 c2"), ms("Bar")}), cursor),
       "unknown variant `Bar`, expected one of `block`, `bar`, `underline`"},
      {"style index 3", decode_error(hx("94 00 00 c2 03"), cursor),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"cursor short", decode_error(hx("93 00 00 c2"), cursor),
       "invalid length 3, expected struct CursorState with 4 elements"},
      {"cursor long", decode_error(hx("95 00 00 c2 00 00"), cursor), "array had incorrect length, expected 4"},
      {"cursor as bin", decode_error(hx("c4 03 00 00 00"), cursor), "invalid type: integer `0`, expected a boolean"},
      {"modes short", decode_error(hx("92 c2 c2"), modes),
       "invalid length 2, expected struct TerminalModes with 3 elements"},
      {"modes as nil", decode_error(hx("c0"), modes), "invalid type: unit value, expected struct TerminalModes"},
      {"palette long", decode_error(cat({hx("95"), ms("default"), ms("default"), ms("default"), hx("90 90")}), palette),
       "array had incorrect length, expected 4"},
      {"palette as bin", decode_error(hx("c4 01 00"), palette),
       "invalid type: integer `0`, expected enum TerminalColor"},
      {"ansi as bin",
       decode_error(cat({hx("94"), ms("default"), ms("default"), ms("default"), hx("c4 01 00")}), palette),
       "invalid type: integer `0`, expected enum TerminalColor"},
  };
  expect_texts(cases);
  // No elements means nothing has to be read as a colour, so the empty bin passes where `c4 01 00`
  // above fails.
  auto empty_ansi = decode_value(cat({hx("94"), ms("default"), ms("default"), ms("default"), hx("c4 00")}), palette);
  ASSERT_TRUE(empty_ansi.ok());
  EXPECT_TRUE(empty_ansi->ansi.empty());
}

TEST(PatchOps, DecodeFormsAndErrors) {
  auto op = [](Reader& r) { return read<PatchOp>(r); };
  auto ops = [](Reader& r) { return read<std::vector<PatchOp>>(r); };
  struct Ok {
    const char* name;
    std::vector<uint8_t> bytes;
    PatchOp want;
  };
  // A variant's index is its place in the list quoted by the `Bell` error below: `put_cells` 0,
  // `clear_range` 1, `bell` 9. Reordering that list would change what indexed input means. In the
  // reversed case the entries read attr_id 5, x skipped, col_end 0x50 = 80, col_start 0 and row 2.
  const Ok oks[] = {
      {"bell by index", hx("09"), BellOp{}},
      {"bell as bin", hx("c4 04 62 65 6c 6c"), BellOp{}},
      {"bell as map", cat({hx("81"), ms("bell"), hx("c0")}), BellOp{}},
      {"put_cells by index", cat({hx("81 00 83"), ms("row"), hx("01"), ms("col"), hx("02"), ms("cells"), hx("90")}),
       PutCellsOp{1, 2, {}}},
      {"clear_range by index as array", hx("81 01 94 02 00 50 00"), ClearRangeOp{2, 0, 80, 0}},
      {"clear_range keys reversed with extra, by index",
       cat({hx("81"), ms("clear_range"), hx("85 03 05"), ms("x"), hx("90 02 50 01 00 00 02")}),
       ClearRangeOp{2, 0, 80, 5}},
      {"clear_range as bin", cat({hx("81"), ms("clear_range"), hx("c4 04 02 00 50 00")}), ClearRangeOp{2, 0, 80, 0}},
      {"scroll_region as bin, extra ignored", cat({hx("81"), ms("scroll_region"), hx("c4 04 00 17 01 09")}),
       ScrollRegionOp{0, 23, 1}},
      {"row 65535", cat({hx("81"), ms("clear_range"), hx("94 cd ff ff 00 00 ce ff ff ff ff")}),
       ClearRangeOp{65535, 0, 0, 4294967295u}},
  };
  for (const auto& c : oks) {
    auto r = decode_value(c.bytes, op);
    ASSERT_TRUE(r.ok()) << c.name << ": " << error_text(r);
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // Numbers are checked against the field's own type and not wrapped: delta 32768 is refused as
  // i16 instead of becoming -32768. For `put_cells` as bin, three bytes reach `cells` and fail
  // there, since a byte is not a list, while two bytes run out before it and give the length
  // error.
  const TextCase cases[] = {
      {"bell with true", decode_error(cat({hx("81"), ms("bell"), hx("c3")}), op), "wrong msgpack marker True"},
      {"bell without value", decode_error(cat({hx("81"), ms("bell")}), op),
       "IO error while reading marker: failed to fill whole buffer"},
      {"Bell", decode_error(ms("Bell"), op),
       "unknown variant `Bell`, expected one of `put_cells`, `clear_range`, `replace_row`, `scroll_region`, "
       "`set_cursor`, `set_title`, `set_palette`, `set_mode`, `switch_alt_screen`, `bell`, `append_scrollback`"},
      {"switch_alt_screen 1", decode_error(cat({hx("81"), ms("switch_alt_screen"), hx("01")}), op),
       "invalid type: integer `1`, expected a boolean"},
      {"bare set_title", decode_error(ms("set_title"), op), "invalid type: unit variant, expected newtype variant"},
      {"bare replace_row", decode_error(ms("replace_row"), op), "invalid type: unit variant, expected struct variant"},
      {"two entries", decode_error(cat({hx("82"), ms("bell"), hx("c0"), ms("bell"), hx("c0")}), op),
       "array had incorrect length, expected 2"},
      {"empty map", decode_error(hx("80"), op), "array had incorrect length, expected 0"},
      {"index 11", decode_error(hx("0b"), op), "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"row twice",
       decode_error(cat({hx("81"), ms("clear_range"), hx("82"), ms("row"), hx("00"), ms("row"), hx("00")}), op),
       "duplicate field `row`"},
      {"no attr_id",
       decode_error(cat({hx("81"), ms("clear_range"), hx("83"), ms("row"), hx("00"), ms("col_start"), hx("00"),
                         ms("col_end"), hx("00")}),
                    op),
       "missing field `attr_id`"},
      {"empty content map", decode_error(cat({hx("81"), ms("put_cells"), hx("80")}), op), "missing field `row`"},
      {"scroll short", decode_error(cat({hx("81"), ms("scroll_region"), hx("92 00 17")}), op),
       "invalid length 2, expected struct variant PatchOp::ScrollRegion with 3 elements"},
      {"scroll long", decode_error(cat({hx("81"), ms("scroll_region"), hx("94 00 17 ff 05")}), op),
       "array had incorrect length, expected 3"},
      {"put_cells bin 3", decode_error(cat({hx("81"), ms("put_cells"), hx("c4 03 01 02 03")}), op),
       "invalid type: integer `3`, expected a sequence"},
      {"put_cells bin 2", decode_error(cat({hx("81"), ms("put_cells"), hx("c4 02 01 02")}), op),
       "invalid length 2, expected struct variant PatchOp::PutCells with 3 elements"},
      {"set_mode bin", decode_error(cat({hx("81"), ms("set_mode"), hx("c4 02 00 01")}), op),
       "invalid type: integer `0`, expected enum TerminalMode"},
      {"row 65536", decode_error(cat({hx("81"), ms("clear_range"), hx("94 ce 00 01 00 00 00 00 00")}), op),
       "invalid value: integer `65536`, expected u16"},
      {"row -1", decode_error(cat({hx("81"), ms("clear_range"), hx("94 ff 00 00 00")}), op),
       "invalid value: integer `-1`, expected u16"},
      {"delta 32768", decode_error(cat({hx("81"), ms("scroll_region"), hx("93 00 00 cd 80 00")}), op),
       "invalid value: integer `32768`, expected i16"},
      {"content as string", decode_error(cat({hx("81"), ms("clear_range"), ms("x")}), op),
       "invalid type: string \"x\", expected struct variant PatchOp::ClearRange"},
      {"key as nil", decode_error(cat({hx("81"), ms("clear_range"), hx("81 c0 00")}), op),
       "invalid type: unit value, expected field identifier"},
      {"identifier as nil", decode_error(hx("81 c0 c0"), op), "invalid type: unit value, expected variant identifier"},
      {"list bin 09", decode_error(hx("c4 01 09"), ops), "invalid type: integer `9`, expected enum PatchOp"},
      {"list as map", decode_error(hx("80"), ops), "invalid type: map, expected a sequence"},
  };
  expect_texts(cases);
  // Both spellings of no elements, array and bin, decode to an empty list, while the empty map in
  // the table is a type error.
  for (const char* empty : {"90", "c4 00"}) {
    auto r = decode_value(hx(empty), ops);
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_TRUE(r->empty());
  }
}

TEST(SnapshotAndPatch, DecodeFormsAndErrors) {
  auto patch = [](Reader& r) { return read<TerminalPatchV2>(r); };
  auto snapshot = [](Reader& r) { return read<TerminalSnapshotV2>(r); };
  // Keys reversed, an unknown nested map, attrs_base_len nil.
  auto p = decode_value(
      cat({hx("88"), ms("ops"), hx("90"), ms("attrs_base_len"), hx("c0"), ms("zz"), hx("81 a1 61 81 a1 62 c0"),
           ms("attrs"), hx("90"), ms("to_state_seq"), hx("05"), ms("from_state_seq"), hx("05"), ms("base_snapshot_id"),
           hx("01"), ms("terminal_run_id"), ms("ab12")}),
      patch);
  ASSERT_TRUE(p.ok()) << error_text(p);
  EXPECT_EQ(*p, example_patch());
  // In the array form `attrs_base_len` keeps the sixth place, so an unset value has to be sent as
  // nil. Six elements with `ops` in that place fail in the table below, because 90 is read as the
  // optional number.
  auto p7 = decode_value(cat({hx("97"), ms("ab12"), hx("01 05 05 90 c0 90")}), patch);
  ASSERT_TRUE(p7.ok()) << error_text(p7);
  EXPECT_EQ(*p7, example_patch());

  TerminalSnapshotV2 s;
  std::vector<uint8_t> full;
  Writer w(full);
  write(w, s);
  // The same snapshot without reset_app_cache: 0x8c and the key and its value dropped.
  auto key = ms("reset_app_cache");
  // Searches for the key with its length byte, so the cut does not depend on how long the fields
  // before it are.
  auto pos = std::search(full.begin(), full.end(), key.begin(), key.end());
  ASSERT_NE(pos, full.end());
  std::vector<uint8_t> without(full.begin(), pos);
  // Skips 16 bytes of key and the 1-byte boolean after it.
  without.insert(without.end(), pos + static_cast<long>(key.size()) + 1, full.end());
  // One entry fewer than 8d; otherwise the reader would expect a thirteenth key after the end.
  without[0] = 0x8c;
  auto sd = decode_value(without, snapshot);
  ASSERT_TRUE(sd.ok()) << error_text(sd);
  EXPECT_EQ(*sd, s);

  // `attrs_base_len` sent first as nil still counts as seen, so a second one is a duplicate. The
  // snapshot array of ten ends before `reset_app_cache` at index 10, which may be missing; the
  // next field, `scrollback_window` at index 11, may not, and that gives length 11.
  const TextCase cases[] = {
      {"empty patch map", decode_error(hx("80"), patch), "missing field `terminal_run_id`"},
      {"patch without ops",
       decode_error(cat({hx("85"), ms("terminal_run_id"), ms("a"), ms("base_snapshot_id"), hx("01"),
                         ms("from_state_seq"), hx("01"), ms("to_state_seq"), hx("01"), ms("attrs"), hx("90")}),
                    patch),
       "missing field `ops`"},
      {"attrs_base_len twice after nil",
       decode_error(cat({hx("82"), ms("attrs_base_len"), hx("c0"), ms("attrs_base_len"), hx("01")}), patch),
       "duplicate field `attrs_base_len`"},
      {"patch of six with ops sixth", decode_error(cat({hx("96"), ms("a"), hx("01 05 05 90 90")}), patch),
       "wrong msgpack marker FixArray(0)"},
      {"patch of six", decode_error(cat({hx("96"), ms("a"), hx("01 05 05 90 c0")}), patch),
       "invalid length 6, expected struct TerminalPatchV2 with 7 elements"},
      {"patch of eight", decode_error(cat({hx("98"), ms("a"), hx("01 05 05 90 c0 90 00")}), patch),
       "array had incorrect length, expected 7"},
      {"attrs_base_len 2^32",
       decode_error(cat({hx("97"), ms("a"), hx("01 05 05 90 cf 00 00 00 01 00 00 00 00 90")}), patch),
       "invalid value: integer `4294967296`, expected u32"},
      {"patch as empty bin", decode_error(hx("c4 00"), patch),
       "invalid length 0, expected struct TerminalPatchV2 with 7 elements"},
      {"patch as bin", decode_error(hx("c4 01 00"), patch), "invalid type: integer `0`, expected a string"},
      {"snapshot empty map", decode_error(hx("80"), snapshot), "missing field `terminal_run_id`"},
      {"snapshot without cols and title",
       decode_error(
           cat({hx("83"), ms("terminal_run_id"), ms("a"), ms("snapshot_id"), hx("00"), ms("state_seq"), hx("00")}),
           snapshot),
       "missing field `cols`"},
      {"snapshot array of ten",
       decode_error(cat({hx("9a"), ms("a"), hx("00 00 00 00"), ms(""), hx("94 00 00 c2"), ms("bar"),
                         hx("93 c2 c2 c2 94"), ms("default"), ms("default"), ms("default"), hx("90 90")}),
                    snapshot),
       "invalid length 11, expected struct TerminalSnapshotV2 with 13 elements"},
      {"cols 65536", decode_error(cat({hx("84"), ms("cols"), hx("ce 00 01 00 00")}), snapshot),
       "invalid value: integer `65536`, expected u16"},
  };
  expect_texts(cases);
}

TEST(Builders, TitlesBecomeValidUtf8) {
  // The literal is split because the ff escape directly followed by b would be read as one longer
  // hex escape. A lone ff is not valid UTF-8, so it becomes the replacement character, ef bf bd,
  // with a and b kept around it.
  auto op = make_set_title_op(
      "a\xff"
      "b");
  EXPECT_EQ(std::get<SetTitleOp>(op).title,
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace terminal_records_test
}  // namespace qv::proto
