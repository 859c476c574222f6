/*
 * Checks predicted message lengths against sums worked out by hand from MessagePack's header sizes
 * and, in many cases, against the number of bytes really written. Helpers build rows of a chosen
 * shape, encode a message to measure it, or run a value through an EncodedLenCounter. That counter
 * accumulates across calls, so separate measurements need separate counters. The expected sums
 * split into fixed bytes, for keys and map headers, and bytes that vary with the values, so inputs
 * are placed on both sides of size-class edges.
 */
#include <gtest/gtest.h>

#include "protocol/codec.hpp"
#include "protocol/encoded_len.hpp"
#include "wire_test_util.hpp"

namespace qv::proto {
namespace encoded_len_test {

// A failed encode is recorded as a test failure and gives 0, so the caller's comparison still runs
// without reading a missing result.
uint64_t encoded_size(const PlainMsg& m) {
  auto r = encode_plain_msg(m);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->size() : 0;
}

TerminalRow row_of(uint64_t line_id, size_t runs, size_t cells_per_run) {
  std::vector<CellRun> cells;
  for (size_t i = 0; i < runs; ++i) {
    // Ids step by 300, so the first run's id, 0, takes one byte and the next, 300, takes three.
    // The texts below alternate between one byte and a three-byte character.
    CellRun run{static_cast<uint32_t>(i * 300), {}};
    for (size_t j = 0; j < cells_per_run; ++j) run.cells.push_back(TerminalCell{j % 2 ? "\xe4\xb8\xad" : "a", 1});
    cells.push_back(std::move(run));
  }
  return TerminalRow{line_id, false, cells};
}

// A keyed field: the key, then the value.
template <class T>
Result<void> count_field_len(EncodedLenCounter& c, std::string_view key, const T& v) {
  // What the writer is given is added to the count c already holds, so key and value end up in one
  // sum.
  return count_value(c, [&](Writer& w) {
    w.key(key);
    write(w, v);
  });
}

uint64_t run_len(const CellRun& run) {
  EncodedLenCounter c;
  EXPECT_TRUE(count_len(c, run).ok());
  return c.count;
}

TEST(Predictors, SmallMessages) {
  EXPECT_EQ(predict_plain_msg_len(Heartbeat{}), 10u);
  EXPECT_EQ(predict_plain_msg_len(ProcessExit{}), 21u);
  // One-byte negative integers end at -32, so -33 takes two bytes where the absent code above
  // takes one.
  EXPECT_EQ(predict_plain_msg_len(ProcessExit{-33}), 22u);
  TerminalPatchV2 p;
  p.terminal_run_id = "ab12";
  p.base_snapshot_id = 1;
  p.from_state_seq = p.to_state_seq = 5;
  EXPECT_EQ(predict_patch_msg_len(p), 101u);
  p.attrs_base_len = 3;
  // The 16 extra bytes are 15 for the key "attrs_base_len" with its header and one for the value
  // 3. An unset length is left out, key and all.
  EXPECT_EQ(predict_patch_msg_len(p), 117u);
  EXPECT_EQ(predict_patch_msg_len(p), encoded_size(p));
  p.attrs_base_len = std::nullopt;
  EXPECT_EQ(predict_patch_msg_len(p), encoded_size(p));
  TerminalSnapshotV2 s;
  EXPECT_EQ(predict_snapshot_msg_len(s), encoded_size(s));
  // Keys and header 128; six one-byte values; cursor 24 + 2 + "block"; modes 50; palette with
  // three default colours and no ansi 60; four empty lists or flags.
  EXPECT_EQ(predict_snapshot_msg_len(s) - kSnapshotMsgOverhead, 128u + 6 + (24 + 2 + 6) + 50 + 60 + 4);
}

TEST(Predictors, RowFormulaAndAdditivity) {
  // These ids encode in 1, 1, 2, 5 and 9 bytes. Of the run counts, 15 is the last with a one-byte
  // array header and 16 needs three.
  for (uint64_t line : {0ULL, 127ULL, 128ULL, 70000ULL, ~0ULL}) {
    for (size_t runs : {0u, 1u, 15u, 16u}) {
      auto row = row_of(line, runs, 3);
      uint64_t sum = 0;
      for (const auto& r : row.cells.unpack()) sum += run_len(r);
      // The 24 is the map header (1), the keys line_id (8), wrapped (8) and cells (6), and the
      // flag (1).
      uint64_t want = 24 + uint_len(line) + array_header_len(runs) + sum;
      EXPECT_EQ(predict_terminal_row_len(row), want) << line << " " << runs;
      std::vector<uint8_t> out;
      Writer w(out);
      write(w, row);
      EXPECT_EQ(out.size(), want);
    }
  }
}

TEST(Predictors, PatchIsTheSumOfItsOps) {
  TerminalPatchV2 p;
  p.terminal_run_id = "run";
  p.ops = {ReplaceRowOp{3, row_of(9, 2, 4)}, BellOp{}, SetTitleOp{"t"}, AppendScrollbackOp{{row_of(1, 1, 1)}},
           ScrollRegionOp{0, 23, -200}};
  uint64_t ops = 0;
  for (const auto& op : p.ops) {
    EncodedLenCounter c;
    ASSERT_TRUE(count_len(c, op).ok());
    ops += c.count;
  }
  // The 72 is the map header and the six keys with their headers. The ones are the three integers,
  // still at 0, and the empty attrs list.
  uint64_t fixed = 72 + str_len(3) + 1 + 1 + 1 + 1 + array_header_len(p.ops.size());
  // Starting from the overhead makes the count cover the whole message; count_len itself adds only
  // the patch's map.
  EncodedLenCounter c{kPatchMsgOverhead};
  ASSERT_TRUE(count_len(c, p).ok());
  EXPECT_EQ(c.count, kPatchMsgOverhead + fixed + ops);
  EXPECT_EQ(c.count, encoded_size(p));
  // Lists of 15 and 16 operations differ by the header's growth plus the element.
  p.ops.assign(15, BellOp{});
  uint64_t l15 = predict_patch_msg_len(p);
  p.ops.push_back(BellOp{});
  EXPECT_EQ(predict_patch_msg_len(p) - l15, 2u + 5u);
}

TEST(Predictors, ListHeaderClasses) {
  std::vector<uint16_t> v(65535, 1);
  EncodedLenCounter a, b;
  ASSERT_TRUE(count_field_len(a, "k", v).ok());
  v.push_back(1);
  ASSERT_TRUE(count_field_len(b, "k", v).ok());
  EXPECT_EQ(b.count - a.count, 3u);  // one element, two header bytes
  // Key 2, header 3, then one byte per element. 65535 is the longest list with a three-byte
  // header; one more element needs five.
  EXPECT_EQ(a.count, 2u + 3u + 65535u);
  std::vector<ProtocolCapability> caps = {ProtocolCapability::Compression, ProtocolCapability::TerminalStreams};
  EncodedLenCounter cc;
  ASSERT_TRUE(count_field_len(cc, "capabilities", caps).ok());
  // The key takes 13 bytes and the list header 1; the capabilities are written as names,
  // "compression" in 12 and "terminal_streams" in 17.
  EXPECT_EQ(cc.count, 13u + 1 + 12 + 17);
  std::vector<CellAttr> attrs(2);
  EncodedLenCounter ac;
  ASSERT_TRUE(count_field_len(ac, "attrs", attrs).ok());
  EXPECT_EQ(ac.count, 6u + 1 + 2 * 77);
  EncodedLenCounter rc;
  ASSERT_TRUE(count_value(rc, [](Writer& w) { write_variant(w, "resume", ResumeV2{}); }).ok());
  EXPECT_EQ(rc.count, 1u + 7 + 99);
}

TEST(Predictors, TranscriptFormulas) {
  std::vector<TerminalRow> rows = {row_of(1, 2, 2), row_of(300, 0, 0)};
  uint64_t r = array_header_len(rows.size());
  for (const auto& row : rows) r += predict_terminal_row_len(row);
  struct Kind {
    TerminalTranscriptEntryKind kind;
    uint64_t k;
  };
  // k is the encoded length of the kind's name: "screen_frame" is 12 characters and a header byte,
  // so 13.
  const Kind kinds[] = {{TerminalTranscriptEntryKind::NormalScrollback, 18},
                        {TerminalTranscriptEntryKind::AltScreenFrame, 17},
                        {TerminalTranscriptEntryKind::ScreenFrame, 13}};
  const std::string run_ids[] = {"", std::string(31, 'r'), std::string(32, 'r')};
  for (const auto& kd : kinds) {
    for (const auto& run : run_ids) {
      for (uint64_t big : {5ULL, 200ULL, ~0ULL}) {
        uint64_t base =
            71 + uint_len(big) + str_len(run.size()) + uint_len(big) + kd.k + uint_len(80) + r + uint_len(big);
        EXPECT_EQ(predict_transcript_entry_len(big, run, big, kd.kind, 80, rows, big, std::nullopt), base);
        WireFragment f{big, 1, 300};
        uint64_t with = predict_transcript_entry_len(big, run, big, kd.kind, 80, rows, big, f);
        // The fragment costs 55 fixed bytes plus its three integers, where 1 takes one byte and
        // 300 three. With big at 200 that is 55 + 2 + 1 + 3 = 61.
        EXPECT_EQ(with - base, 55 + uint_len(big) + 1 + 3);
        TerminalTranscriptEntryV2 e{big, run, big, kd.kind, 80, rows, big, f};
        EncodedLenCounter c;
        ASSERT_TRUE(count_len(c, e).ok());
        EXPECT_EQ(c.count, with);
      }
    }
  }
  TerminalTranscriptEntryV2 e{1, "r", 2, TerminalTranscriptEntryKind::ScreenFrame, 80, rows, 3, std::nullopt};
  std::vector<TerminalTranscriptEntryV2> entries = {e, e};
  std::vector<CellAttr> attrs(3);
  uint64_t sum = array_header_len(2) + 2 * predict_transcript_entry_len(1, "r", 2, e.kind, 80, rows, 3, std::nullopt) +
                 array_header_len(3) + 3 * 77;
  EXPECT_EQ(predict_transcript_chunk_msg_len("r", std::nullopt, entries, attrs), 78 + 2 + 1 + sum);
  // The optional number takes one byte when absent and two at 200; the 2 before it is the run id
  // "r". The chunk's flag is not an argument, since a bool is one byte either way.
  EXPECT_EQ(predict_transcript_chunk_msg_len("r", 200, entries, attrs), 78 + 2 + 2 + sum);
  EXPECT_EQ(predict_transcript_chunk_msg_len("r", 200, entries, attrs),
            encoded_size(TranscriptChunkV2{"r", 200, entries, attrs, true}));
}

}  // namespace encoded_len_test
}  // namespace qv::proto
