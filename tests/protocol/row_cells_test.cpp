// Packed row cells: the bytes they encode to, their counted length, their runs and equality.
#include <gtest/gtest.h>

#include "protocol/msgpack_writer.hpp"
#include "protocol/row_cells.hpp"
#include "wire_test_util.hpp"

namespace qv::proto {
namespace row_cells_test {

using testing::cat;
using testing::hx;
using testing::ms;

std::vector<uint8_t> enc(const RowCells& cells) {
  std::vector<uint8_t> out = {0xee};  // the bulk write appends after what is there
  Writer w(out);
  write_row_cells(w, cells);
  return {out.begin() + 1, out.end()};
}

std::vector<uint8_t> cell(std::vector<uint8_t> text, std::vector<uint8_t> width) {
  return cat({hx("82"), ms("text"), text, ms("width"), width});
}
std::vector<uint8_t> run(std::vector<uint8_t> attr, std::vector<uint8_t> cells_header,
                         std::initializer_list<std::vector<uint8_t>> cells) {
  std::vector<uint8_t> out = cat({hx("82"), ms("attr_id"), attr, ms("cells"), cells_header});
  for (const auto& c : cells) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Every packed form of a cell (plain, wide, continuation, odd widths, long texts) and every
// MessagePack form of the numbers and headers around it, against bytes written out by hand.
TEST(RowCells, EncodesEveryCellAndHeaderForm) {
  const std::string t31(31, 'x');
  const std::string t32(32, 'w');
  const std::string t300(300, 'y');
  struct Case {
    const char* name;
    std::vector<CellRun> runs;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"no runs", {}, hx("90")},
      {"empty run", {CellRun{0, {}}}, cat({hx("91"), run(hx("00"), hx("90"), {})})},
      {"ascii",
       {CellRun{0, {{"a", 1}, {" ", 1}}}},
       cat({hx("91"), run(hx("00"), hx("92"), {cell(ms("a"), hx("01")), cell(ms(" "), hx("01"))})})},
      {"wide and continuation",
       {CellRun{5, {{"\xe4\xb8\xad", 2}, {"", 0}}}},
       cat({hx("91"), run(hx("05"), hx("92"), {cell(ms("\xe4\xb8\xad"), hx("02")), cell(ms(""), hx("00"))})})},
      // Each cell one packed byte, as a plain line's are, but the second is an empty text.
      {"empty texts of the default attribute",
       {CellRun{0, {{"a", 1}, {"", 1}, {"", 0}}}},
       cat({hx("91"),
            run(hx("00"), hx("93"), {cell(ms("a"), hx("01")), cell(ms(""), hx("01")), cell(ms(""), hx("00"))})})},
      {"ascii of another width",
       {CellRun{0, {{"a", 2}, {"b", 0}}}},
       cat({hx("91"), run(hx("00"), hx("92"), {cell(ms("a"), hx("02")), cell(ms("b"), hx("00"))})})},
      {"widths beyond 2",
       {CellRun{0, {{"w", 3}, {"v", 200}}}},
       cat({hx("91"), run(hx("00"), hx("92"), {cell(ms("w"), hx("03")), cell(ms("v"), hx("cc c8"))})})},
      {"texts of 30, 31, 32 and 300 bytes",
       {CellRun{0, {{std::string(30, 'x'), 1}, {t31, 1}, {t32, 2}, {t300, 1}}}},
       cat({hx("91"), run(hx("00"), hx("94"),
                          {cell(ms(std::string(30, 'x')), hx("01")), cell(ms(t31), hx("01")),
                           cell(cat({hx("d9 20"), std::vector<uint8_t>(t32.begin(), t32.end())}), hx("02")),
                           cell(cat({hx("da 01 2c"), std::vector<uint8_t>(t300.begin(), t300.end())}), hx("01"))})})},
      {"attr ids",
       {CellRun{127, {}}, CellRun{128, {}}, CellRun{70000, {}}, CellRun{0xffffffff, {}}},
       cat({hx("94"), run(hx("7f"), hx("90"), {}), run(hx("cc 80"), hx("90"), {}),
            run(hx("ce 00 01 11 70"), hx("90"), {}), run(hx("ce ff ff ff ff"), hx("90"), {})})},
  };
  // Sixteen cells and sixteen runs take the three-byte array headers.
  {
    Case c{"sixteen cells", {CellRun{1, std::vector<TerminalCell>(16, TerminalCell{"z", 1})}}, {}};
    std::vector<uint8_t> cells = cat({hx("91"), run(hx("01"), hx("dc 00 10"), {})});
    for (int i = 0; i < 16; ++i) {
      auto one = cell(ms("z"), hx("01"));
      cells.insert(cells.end(), one.begin(), one.end());
    }
    c.bytes = cells;
    cases.push_back(c);
    Case f{"fifteen ASCII cells of the default attribute",
           {CellRun{0, std::vector<TerminalCell>(15, TerminalCell{"f", 1})}},
           cat({hx("91"), run(hx("00"), hx("9f"), {})})};
    for (int i = 0; i < 15; ++i) {
      auto one = cell(ms("f"), hx("01"));
      f.bytes.insert(f.bytes.end(), one.begin(), one.end());
    }
    cases.push_back(f);
    Case r{"sixteen runs", std::vector<CellRun>(16, CellRun{2, {}}), hx("dc 00 10")};
    for (int i = 0; i < 16; ++i) {
      auto one = run(hx("02"), hx("90"), {});
      r.bytes.insert(r.bytes.end(), one.begin(), one.end());
    }
    cases.push_back(r);
    // Long runs of characters are written eight at a time: other cells inside, right after and
    // at the end of such stretches, and a run that ends in fewer than eight.
    Case m{"characters around other cells", {CellRun{3, {}}}, {}};
    std::vector<uint8_t> mixed;
    auto add = [&](std::string text, uint8_t width) {
      m.runs[0].cells.push_back(TerminalCell{text, width});
      auto one = cell(ms(text), {width});
      mixed.insert(mixed.end(), one.begin(), one.end());
    };
    for (int i = 0; i < 9; ++i) add(std::string(1, static_cast<char>('a' + i)), 1);
    add("\xe4\xb8\xad", 2);
    add("", 0);
    for (int i = 0; i < 8; ++i) add(std::string(1, static_cast<char>('0' + i)), 1);
    add("b", 2);
    for (int i = 0; i < 7; ++i) add(std::string(1, static_cast<char>('A' + i)), 1);
    add("\x7f", 1);
    add("\xc3\xa9", 1);
    m.bytes = cat({hx("91"), run(hx("03"), hx("dc 00 1d"), {}), mixed});
    cases.push_back(m);
  }
  for (const auto& c : cases) {
    RowCells packed(c.runs);
    EXPECT_EQ(testing::to_hex(enc(packed)), testing::to_hex(c.bytes)) << c.name;
    EXPECT_EQ(packed.wire_len(), c.bytes.size()) << c.name;
    EncodedLenCounter counter;
    Writer w(counter);
    write_row_cells(w, packed);
    EXPECT_EQ(counter.count, c.bytes.size()) << c.name;
    EXPECT_EQ(packed.unpack(), c.runs) << c.name;
    EXPECT_EQ(packed.run_count(), c.runs.size()) << c.name;
    // Into a buffer of exactly the length, and one byte short.
    std::vector<uint8_t> buf(c.bytes.size());
    Writer fixed{std::span<uint8_t>(buf)};
    write_row_cells(fixed, packed);
    EXPECT_FALSE(fixed.failed()) << c.name;
    EXPECT_EQ(buf, c.bytes) << c.name;
    std::vector<uint8_t> shorter(c.bytes.size() - 1);
    Writer tight{std::span<uint8_t>(shorter)};
    write_row_cells(tight, packed);
    EXPECT_TRUE(tight.failed()) << c.name;
  }
}

// A plain line written straight from its text (the sending side's scrolled rows) is byte for
// byte the row built from it, across the header forms of the id and the cell count.
TEST(RowCells, AsciiRowWrittenFromItsTextIsTheBuiltRow) {
  for (const size_t n : {0, 1, 2, 14, 15, 16, 17, 127, 128, 300}) {
    std::string text(n, 'q');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('!' + i % 90);
    for (const uint64_t id : {uint64_t{1}, uint64_t{200}, uint64_t{70000}, uint64_t{1} << 33}) {
      for (const bool wrapped : {false, true}) {
        const RowCells cells = RowCells::ascii(text);
        std::vector<uint8_t> built;
        Writer w(built);
        write_row(w, id, wrapped, cells);
        std::vector<uint8_t> direct(ascii_row_wire_len(id, n) + 1, 0xee);
        const uint8_t* end = put_ascii_row(direct.data(), id, wrapped, text);
        EXPECT_EQ(static_cast<size_t>(end - direct.data()), ascii_row_wire_len(id, n)) << n << " " << id;
        EXPECT_EQ(direct.back(), 0xee) << n << " " << id;
        direct.pop_back();
        EXPECT_EQ(testing::to_hex(direct), testing::to_hex(built)) << n << " " << id << " " << wrapped;
      }
    }
  }
}

// Rows kept as packed records and written from there are byte for byte the rows themselves:
// plain lines, the empty row, an empty run, trailing blanks, other attributes, wide and long
// texts, 127 and 128 cells, ids going up, down and across every header width, runs of alike
// plain lines and the records that only look like them.
TEST(RowCells, PackedRecordsWriteTheRowsTheyHold) {
  const std::vector<std::pair<uint64_t, RowCells>> rows = {
      {70000, RowCells::ascii("y")},
      {70001, RowCells{}},
      {70002, RowCells{CellRun{0, {}}}},
      {5, RowCells{CellRun{0, {{"a", 1}, {" ", 1}}}}},
      {6, RowCells{CellRun{3, {{"b", 1}}}}},
      {uint64_t{1} << 40, RowCells{CellRun{0, {{"\xe4\xb8\xad", 2}, {"", 0}}}}},
      {1, RowCells::ascii(std::string(127, 'x'))},
      {2, RowCells::ascii(std::string(128, 'z'))},
      {200, RowCells{CellRun{0, {{"c", 1}}}, CellRun{1, {{"d", 1}}}}},
      {199, RowCells{CellRun{0, {{std::string(40, 'e'), 1}}}}},
      // Plain lines at the ids written as 0xce and four bytes, one-byte steps apart: alike
      // lines in a row, and the count's header forms up to the longest one-byte record.
      {65535, RowCells::ascii("y")},
      {65536, RowCells::ascii("y")},
      {65537, RowCells::ascii("y")},
      {65538, RowCells::ascii(std::string(15, 'f'))},
      {65539, RowCells::ascii(std::string(16, 'g'))},
      {65540, RowCells::ascii(std::string(125, 'h'))},
      {65541, RowCells::ascii(std::string(126, 'i'))},
      {65542, RowCells{CellRun{0, {{"j", 1}, {"", 0}}}}},  // one-byte cells, not all characters
      {65543, RowCells{CellRun{0, {{"k", 1}}}, CellRun{0, {{"l", 1}}}}},
      {65500, RowCells::ascii("m")},
      {0xfffffffeULL, RowCells::ascii("n")},
      {0xffffffffULL, RowCells::ascii("n")},
      {uint64_t{1} << 32, RowCells::ascii("o")},
      {(uint64_t{1} << 32) + 1, RowCells::ascii("p")},
  };
  std::vector<uint8_t> want;
  Writer w(want);
  std::vector<uint8_t> records;
  uint64_t prev = 123;  // the step of the first record is from here
  const uint64_t first_prev = prev;
  bool wrapped = false;
  for (const auto& [id, cells] : rows) {
    wrapped = !wrapped;
    write_row(w, id, wrapped, cells);
    const size_t at = records.size();
    records.resize(at + kPackedRecordHead + cells.packed().size());
    uint8_t* end = put_packed_record(records.data() + at, prev, id, wrapped, cells.packed());
    records.resize(static_cast<size_t>(end - records.data()));
    prev = id;
  }
  std::vector<uint8_t> got(want.size() + 1, 0xee);
  const uint8_t* end = put_packed_rows(got.data(), records, rows.size(), first_prev);
  EXPECT_EQ(static_cast<size_t>(end - got.data()), want.size());
  EXPECT_EQ(got.back(), 0xee);
  got.pop_back();
  EXPECT_EQ(testing::to_hex(got), testing::to_hex(want));
  // A plain line's record is the same from its text as from its built row, for id steps on
  // both sides of one zigzag byte and backwards.
  const std::pair<uint64_t, uint64_t> steps[] = {{9, 10}, {9, 9}, {0, 63}, {0, 64}, {10, 9}, {5, 1ull << 40}};
  for (const auto& [from, to] : steps) {
    for (const std::string& text : std::vector<std::string>{"", "y", "yes", std::string(125, 'q'),
                                                            std::string(126, 'q'), std::string(300, 'r')}) {
      for (const bool wrap : {false, true}) {
        std::vector<uint8_t> a(kPackedRecordHead + 4 + text.size()), b(a.size());
        const RowCells cells = RowCells::ascii(text);
        a.resize(static_cast<size_t>(put_ascii_record(a.data(), from, to, wrap, text) - a.data()));
        b.resize(static_cast<size_t>(put_packed_record(b.data(), from, to, wrap, cells.packed()) - b.data()));
        EXPECT_EQ(testing::to_hex(a), testing::to_hex(b)) << from << " -> " << to << ", " << text.size();
      }
    }
  }
}

// The screen's way of building: neighbouring cells of one attribute share a run, blanks of the
// default attribute at the end are left out, everything else stays.
TEST(RowCells, BuilderMergesRunsAndDropsOnlyTrailingDefaultBlanks) {
  struct Cell {
    uint32_t attr;
    std::string text;
    uint8_t width;
  };
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    std::vector<CellRun> want;
  } cases[] = {
      {"all blank", {{0, " ", 1}, {0, " ", 1}}, {}},
      {"text then blanks",
       {{0, "a", 1}, {0, " ", 1}, {0, "b", 1}, {0, " ", 1}, {0, " ", 1}},
       {CellRun{0, {{"a", 1}, {" ", 1}, {"b", 1}}}}},
      {"coloured spaces stay",
       {{0, "a", 1}, {3, " ", 1}, {3, " ", 1}, {0, " ", 1}},
       {CellRun{0, {{"a", 1}}}, CellRun{3, {{" ", 1}, {" ", 1}}}}},
      {"only coloured blanks", {{0, " ", 1}, {4, " ", 1}}, {CellRun{0, {{" ", 1}}}, CellRun{4, {{" ", 1}}}}},
      {"wide pair at the end", {{0, "\xe4\xb8\xad", 2}, {0, "", 0}}, {CellRun{0, {{"\xe4\xb8\xad", 2}, {"", 0}}}}},
      {"attr switches",
       {{1, "x", 1}, {2, "y", 1}, {1, "z", 1}},
       {CellRun{1, {{"x", 1}}}, CellRun{2, {{"y", 1}}}, CellRun{1, {{"z", 1}}}}},
  };
  RowCellsBuilder b;
  for (const auto& c : cases) {
    // Each cell on its own, ASCII cells through add_ascii, or in pieces of up to two cells of
    // one attribute through add_ascii_text.
    for (int way = 0; way < 3; ++way) {
      b.clear();
      std::string piece;
      uint32_t piece_attr = 0;
      auto put_piece = [&] {
        b.add_ascii_text(piece_attr, piece);
        piece.clear();
      };
      for (const auto& x : c.cells) {
        const bool ascii = x.width == 1 && x.text.size() == 1;
        if (way == 2 && ascii) {
          if (!piece.empty() && (piece_attr != x.attr || piece.size() == 2)) put_piece();
          piece_attr = x.attr;
          piece += x.text;
          continue;
        }
        put_piece();
        if (way == 1 && ascii) {
          b.add_ascii(x.attr, x.text[0]);
        } else {
          b.add(x.attr, x.text, x.width);
        }
      }
      put_piece();
      b.finish();
      RowCells got = b.build();
      EXPECT_EQ(got.unpack(), c.want) << c.name;
      EXPECT_EQ(got, RowCells(c.want)) << c.name;
      EXPECT_TRUE(b.same_as(RowCells(c.want))) << c.name;
      EXPECT_EQ(got.wire_len(), enc(RowCells(c.want)).size()) << c.name;
    }
  }
}

TEST(RowCells, CopiesShareAndCompareByContent) {
  std::vector<CellRun> long_row = {CellRun{0, std::vector<TerminalCell>(40, TerminalCell{"q", 1})}};
  RowCells a(long_row);
  RowCells b = a;
  EXPECT_TRUE(a.shares_with(b));
  EXPECT_EQ(a, b);
  RowCells c(long_row);
  EXPECT_FALSE(a.shares_with(c));
  EXPECT_EQ(a, c);
  long_row[0].cells[39].text = "r";
  EXPECT_NE(a, RowCells(long_row));
  // Same cells split into other runs are another row.
  EXPECT_NE(RowCells({CellRun{0, {{"a", 1}, {"b", 1}}}}), RowCells({CellRun{0, {{"a", 1}}}, CellRun{0, {{"b", 1}}}}));
  RowCells moved = std::move(b);
  EXPECT_EQ(moved, a);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): a moved-from row is empty
  b = moved;
  a = RowCells();
  EXPECT_EQ(b, moved);
  EXPECT_EQ(enc(a), hx("90"));
  // A short row lives in the object itself.
  RowCells small({CellRun{0, {{"y", 1}}}});
  RowCells small_copy = small;
  EXPECT_FALSE(small.shares_with(small_copy));
  EXPECT_EQ(small, small_copy);
}

}  // namespace row_cells_test
}  // namespace qv::proto
