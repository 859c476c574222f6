/*
 * Checks the codec on randomly generated messages and frames from fixed seeds. Each value is
 * encoded, its size compared with the separately computed lengths, then decoded and compared with
 * the original. The same bytes then go through a shared helper that cuts them short and appends
 * junk. A last test compares length predictions for rows and transcript entries with counted
 * lengths, without encoding anything.
 */
#include <gtest/gtest.h>

#include "gen.hpp"
#include "protocol/codec.hpp"
#include "protocol/encoded_len.hpp"
#include "wire_test_util.hpp"

namespace qv::proto {
namespace wire_property_test {

// Strict prefixes of an encoding: all of them for small ones, a spread for large ones.
std::vector<size_t> prefix_lengths(size_t n, gen::Gen& g) {
  std::vector<size_t> out;
  // Length 0 is included and n itself is not, so an empty encoding yields no prefixes.
  if (n <= 1500) {
    for (size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (size_t i = 0; i < 64; ++i) out.push_back(i);
  // Cannot underflow, since n is above 1500 here. For n = 2000 this adds 1936 to 1999, and the
  // whole list has 64 + 64 + 300 = 428 entries, possibly with repeats.
  for (size_t i = n - 64; i < n; ++i) out.push_back(i);
  for (int i = 0; i < 300; ++i) out.push_back(static_cast<size_t>(g.below(n)));
  return out;
}

// Searching backwards from position 0 can only match at the start, so this is a prefix test.
bool is_end_of_input(const std::string& text) { return text.rfind("IO error while reading ", 0) == 0; }

// Returns void because the ASSERT macros need it; a failure leaves only this helper, and the
// calling loop goes on. Draws from g advance the caller's generator, so changing them changes the
// later messages too.
template <class T, class Decode>
void check_prefixes_and_junk(const T& value, const std::vector<uint8_t>& bytes, Decode decode, gen::Gen& g,
                             const std::string& label) {
  for (size_t len : prefix_lengths(bytes.size(), g)) {
    auto r = decode(std::span<const uint8_t>(bytes.data(), len));
    ASSERT_FALSE(r.ok()) << label << ": prefix of " << len << " of " << bytes.size() << " decoded";
    // Failing is not enough: a cut message must be reported as running out of input, not as
    // malformed.
    ASSERT_TRUE(is_end_of_input(r.error().text())) << label << ": prefix " << len << ": " << r.error().text();
  }
  auto junk = bytes;
  auto tail = g.bytes(20);
  junk.insert(junk.end(), tail.begin(), tail.end());
  // MessagePack never assigns 0xc1. Pushing it also guarantees at least one trailing byte, even if
  // the random tail is empty.
  junk.push_back(0xc1);
  auto r = decode(std::span<const uint8_t>(junk));
  ASSERT_TRUE(r.ok()) << label << ": " << r.error().text();
  ASSERT_TRUE(*r == value) << label << ": trailing bytes changed the value";
}

TEST(WireProperties, PlainMsgPredictRoundTripPrefixesJunk) {
  gen::Gen g(0x5eed0001);
  std::array<int, kPlainMsgKindCount> seen{};
  for (int i = 0; i < 600; ++i) {
    PlainMsg m = g.plain_msg();
    std::string label = "#" + std::to_string(i) + " " + std::string(kind_name(m));
    ++seen[m.index()];
    auto enc = encode_plain_msg(m);
    ASSERT_TRUE(enc.ok()) << label;
    ASSERT_EQ(predict_plain_msg_len(m), enc->size()) << label;
    // A second length computed apart from the prediction, so a mismatch shows which of the two
    // disagrees with the real encoding.
    EncodedLenCounter c;
    ASSERT_TRUE(count_len(c, m).ok());
    ASSERT_EQ(c.count, enc->size()) << label;
    if (auto* p = std::get_if<TerminalPatchV2>(&m)) {
      ASSERT_EQ(predict_patch_msg_len(*p), enc->size()) << label;
    }
    if (auto* s = std::get_if<TerminalSnapshotV2>(&m)) {
      ASSERT_EQ(predict_snapshot_msg_len(*s), enc->size()) << label;
    }
    if (auto* t = std::get_if<TranscriptChunkV2>(&m)) {
      ASSERT_EQ(predict_transcript_chunk_msg_len(t->terminal_run_id, t->before_entry_id, t->entries, t->attrs),
                enc->size())
          << label;
    }
    auto back = decode_plain_msg(*enc);
    ASSERT_TRUE(back.ok()) << label << ": " << back.error().text();
    ASSERT_TRUE(*back == m) << label << ": decode(encode(m)) differs";
    check_prefixes_and_junk(
        m, *enc, [](std::span<const uint8_t> b) { return decode_plain_msg(b); }, g, label);
  }
  // A kind that was never drawn would otherwise pass untested. EXPECT lets one run report several
  // missing kinds.
  for (size_t k = 0; k < 20; ++k) EXPECT_GT(seen[k], 0) << "kind " << k << " never drawn";
}

TEST(WireProperties, OuterFramePredictRoundTripPrefixesJunk) {
  gen::Gen g(0x5eed0002);
  for (int i = 0; i < 400; ++i) {
    OuterFrame f = g.outer_frame();
    std::string label = "#" + std::to_string(i) + " variant " + std::to_string(f.index());
    auto enc = encode_outer_frame(f);
    ASSERT_TRUE(enc.ok()) << label;
    if (auto* d = std::get_if<DataFrame>(&f)) {
      // Only the ciphertext's size is passed, so the prediction cannot depend on its content.
      ASSERT_EQ(predict_data_frame_len(d->room_id, d->direction, d->seq, d->nonce, d->ciphertext.size()), enc->size())
          << label;
    }
    auto back = decode_outer_frame(*enc);
    ASSERT_TRUE(back.ok()) << label << ": " << back.error().text();
    ASSERT_TRUE(*back == f) << label << ": decode(encode(f)) differs";
    check_prefixes_and_junk(
        f, *enc, [](std::span<const uint8_t> b) { return decode_outer_frame(b); }, g, label);
  }
}

TEST(WireProperties, ElementCountsAddUp) {
  gen::Gen g(0x5eed0003);
  for (int i = 0; i < 200; ++i) {
    auto row = g.row();
    uint64_t runs = 0;
    // The packed row's length against the runs counted one by one as records.
    for (const auto& r : row.cells.unpack()) {
      EncodedLenCounter c;
      ASSERT_TRUE(count_len(c, r).ok());
      runs += c.count;
    }
    // Runs of 10, 12 and 9 bytes make the last term 31; the line id and the run count add their
    // own variable lengths to the constant.
    ASSERT_EQ(predict_terminal_row_len(row),
              24 + uint_len(row.line_id) + array_header_len(row.cells.run_count()) + runs);
    auto e = g.entry();
    EncodedLenCounter ec;
    ASSERT_TRUE(count_len(ec, e).ok());
    ASSERT_EQ(ec.count, predict_transcript_entry_len(e.entry_id, e.terminal_run_id, e.state_seq, e.kind, e.cols, e.rows,
                                                     e.captured_at_unix_ms, e.frame_fragment));
  }
}

}  // namespace wire_property_test
}  // namespace qv::proto
