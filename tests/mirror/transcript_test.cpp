// Transcript ring: frame capture (blank, unchanged, fragments), eviction and chunks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/mirror_test_util.hpp"

namespace qv::mirror {
namespace transcript_test {

using Kind = proto::TerminalTranscriptEntryKind;

// Fills transcript rings with handmade rows, and in the later tests with output fed to a whole
// terminal core, then checks what is stored, evicted and handed out. Captured frames are dropped
// when blank or unchanged and split when too large, pushing an entry can evict the oldest, and
// chunks page back from the newest entry. The ring keeps entries, their encoded lengths, a byte
// total and the last frame captured, and eviction has to keep all of these in step.
proto::TerminalRow text_row(uint64_t id, const std::string& text, uint32_t attr = 0) {
  std::vector<FlatCell> cells;
  // Makes one cell per byte, so the text has to be ASCII; a character of several bytes would be
  // torn apart.
  for (char c : text) cells.push_back(FlatCell{attr, proto::TerminalCell{std::string(1, c), 1}});
  proto::TerminalRow r;
  r.line_id = id;
  r.cells = compress_row_to_runs(std::move(cells));
  return r;
}

std::vector<uint8_t> encoded_entry(const TranscriptEntry& e) {
  std::vector<uint8_t> out;
  proto::Writer w(out);
  proto::write(w, e.wire());
  return out;
}

// Row i reads `text` followed by i, so frame("a") gives a0, a1 and a2. Equal arguments give equal
// rows, which is how the tests produce an unchanged screen.
std::vector<proto::TerminalRow> frame(const std::string& text, size_t rows = 3) {
  std::vector<proto::TerminalRow> out;
  for (size_t i = 0; i < rows; ++i) out.push_back(text_row(i + 1, text + std::to_string(i)));
  return out;
}

TEST(Transcript, BlankAndUnchangedScreensAreNotStored) {
  TranscriptRing ring;
  capture_screen_frame(ring, Kind::ScreenFrame, {}, 1, "ab12", 80);
  // Rows 0 and 2 have no cells at all while row 1 gets spaces, so both forms of blank are covered
  // in one frame.
  std::vector<proto::TerminalRow> blank(3);
  blank[1] = text_row(2, "    ", 5);  // coloured spaces still count as blank
  capture_screen_frame(ring, Kind::ScreenFrame, blank, 1, "ab12", 80);
  EXPECT_TRUE(ring.entries.empty());

  capture_screen_frame(ring, Kind::ScreenFrame, frame("a"), 1, "ab12", 80);
  // Only the number after the rows differs from the call before, and nothing is stored, so that
  // number does not make a frame new.
  capture_screen_frame(ring, Kind::ScreenFrame, frame("a"), 2, "ab12", 80);
  ASSERT_EQ(ring.entries.size(), 1u);
  EXPECT_FALSE(ring.entries[0].frame_fragment);
  // A different kind or width is a new frame.
  capture_screen_frame(ring, Kind::AltScreenFrame, frame("a"), 2, "ab12", 80);
  capture_screen_frame(ring, Kind::AltScreenFrame, frame("a"), 2, "ab12", 81);
  EXPECT_EQ(ring.entries.size(), 3u);
  // Once its entry is evicted, the same screen is captured again.
  while (pop_transcript_entry(ring)) {
  }
  capture_screen_frame(ring, Kind::AltScreenFrame, frame("a"), 3, "ab12", 81);
  EXPECT_EQ(ring.entries.size(), 1u);
  // The total must have fallen with each evicted entry; a leftover would make it larger than the
  // one length that remains.
  EXPECT_EQ(ring.encoded_bytes, ring.entry_lens[0]);
}

TEST(Transcript, LargeFrameSplitsIntoConsecutiveFragments) {
  TranscriptRing ring;
  // Starting at 10 keeps entry ids apart from fragment indexes, which start at 0.
  ring.next_entry_id = 10;
  // Rows of 2000 distinct-attribute cells: about 20 bytes a cell, so ~ 13 rows a fragment.
  std::vector<proto::TerminalRow> rows;
  for (uint64_t r = 0; r < 36; ++r) {
    std::vector<FlatCell> cells;
    // The attribute alternates between 1000 and 1001, so neighbouring cells never share one and
    // the row cannot shrink into long runs. The character itself takes three bytes in UTF-8.
    for (uint32_t c = 0; c < 2000; ++c) cells.push_back(FlatCell{c % 2 + 1000, proto::TerminalCell{"\xe2\x94\x80", 1}});
    proto::TerminalRow row;
    row.line_id = r;
    row.cells = compress_row_to_runs(std::move(cells));
    rows.push_back(std::move(row));
  }
  capture_screen_frame(ring, Kind::AltScreenFrame, rows, 4, "ab12", 2000);
  ASSERT_GE(ring.entries.size(), 2u);
  const auto n = static_cast<uint32_t>(ring.entries.size());
  size_t total_rows = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const auto& e = ring.entries[i];
    EXPECT_EQ(e.entry_id, 10u + i);
    ASSERT_TRUE(e.frame_fragment);
    // Each fragment names the first entry's id, its own index and the number of fragments. With
    // three of them that is {10, 0, 3}, {10, 1, 3} and {10, 2, 3}.
    EXPECT_EQ(*e.frame_fragment, (proto::WireFragment{10, i, n}));
    EXPECT_LE(ring.entry_lens[i], kEntryMaxBytes);
    EXPECT_EQ(ring.entry_lens[i], encoded_entry(e).size());
    total_rows += e.rows.size();
  }
  EXPECT_EQ(total_rows, 36u);
  capture_screen_frame(ring, Kind::AltScreenFrame, rows, 5, "ab12", 2000);
  EXPECT_EQ(ring.entries.size(), n);  // unchanged, all fragments present
}

TEST(Transcript, EvictionRemovesOldestAndSplitFramesAsAWhole) {
  TranscriptRing ring;
  std::vector<proto::TerminalRow> big;
  for (uint64_t r = 0; r < 30; ++r) {
    std::vector<FlatCell> cells;
    for (uint32_t c = 0; c < 3000; ++c) cells.push_back(FlatCell{c % 2, proto::TerminalCell{"x", 1}});
    proto::TerminalRow row;
    row.cells = compress_row_to_runs(std::move(cells));
    big.push_back(std::move(row));
  }
  capture_screen_frame(ring, Kind::ScreenFrame, big, 1, "ab12", 3000);
  const size_t fragments = ring.entries.size();
  ASSERT_GE(fragments, 2u);
  // Small entries are pushed until the front is no longer a fragment, which means the split frame
  // has been evicted. The bound of 5000 ends the loop if that does not happen.
  for (size_t i = 0; ring.entries.size() + 0 < kTranscriptMaxEntries + fragments - 1 && i < 5000; ++i) {
    TranscriptEntry e;
    e.entry_id = ring.next_entry_id;
    e.terminal_run_id = "ab12";
    e.rows.push(text_row(i, "r"));
    push_transcript_entry(ring, std::move(e));
    if (ring.entries.front().frame_fragment == std::nullopt) break;
  }
  EXPECT_LE(ring.entries.size(), kTranscriptMaxEntries);
  // The whole split frame left together; no orphan fragment is at the front.
  EXPECT_FALSE(ring.entries.front().frame_fragment);
  // The remembered frame must go with its entries, or the same screen would count as unchanged
  // although it is no longer stored.
  EXPECT_EQ(ring.last_frame.kind, 255);
  uint64_t sum = 0;
  for (uint64_t l : ring.entry_lens) sum += l;
  EXPECT_EQ(sum, ring.encoded_bytes);

  TranscriptRing small;
  for (int i = 0; i < 2001; ++i) {
    TranscriptEntry e;
    e.entry_id = small.next_entry_id;
    e.rows.push(text_row(1, "r"));
    push_transcript_entry(small, std::move(e));
  }
  EXPECT_EQ(small.entries.size(), 2000u);
  // Ids 1 to 2001 were pushed and the limit is 2000, so exactly one entry, id 1, had to go.
  EXPECT_EQ(small.entries.front().entry_id, 2u);
}

// A page request and its expected answer: `before` excludes the entry it names, `want_ids` runs
// from oldest to newest, and `has_more` tells whether older entries remain.
struct ChunkCase {
  const char* name;
  std::optional<uint64_t> before;
  uint32_t max;
  std::vector<uint64_t> want_ids;
  bool has_more;
};

TEST(Transcript, ChunksPageBackwards) {
  TerminalCore core = test::make_core(20, 3);
  // On a screen of three rows, three line feeds push the row with the digit off the top, so each
  // round leaves one entry.
  for (int i = 0; i < 5; ++i) test::feed(core, fmt::format("{}\r\n\r\n\r\n", i));
  ASSERT_EQ(state_of(core).transcript.entries.size(), 5u);
  // The expected ids are relative to the oldest entry, so the table does not depend on where
  // numbering starts.
  const uint64_t first = state_of(core).transcript.entries.front().entry_id;
  ChunkCase cases[] = {
      {"newest only", std::nullopt, 0, {first + 4}, true},
      {"all", std::nullopt, 50, {first, first + 1, first + 2, first + 3, first + 4}, false},
      {"before the third", first + 2, 10, {first, first + 1}, false},
      {"before the third, one", first + 2, 1, {first + 1}, true},
      {"at the oldest", first, 10, {}, false},
      {"above all", first + 100, 2, {first + 3, first + 4}, true},
  };
  // A maximum of 0 still returns one entry. A page holds the entries nearest below `before`: with
  // first + 2 and a maximum of 1 that is first + 1, and first remains for a later page. A `before`
  // above all ids starts from the newest.
  for (const auto& c : cases) {
    proto::RequestTranscriptV2 req{"ignored", c.before, c.max};
    auto chunk = build_transcript_chunk(core, req);
    std::vector<uint64_t> ids;
    for (const auto& e : chunk.entries) ids.push_back(e.entry_id);
    EXPECT_EQ(ids, c.want_ids) << c.name;
    EXPECT_EQ(chunk.has_more, c.has_more) << c.name;
    EXPECT_EQ(chunk.before_entry_id, c.before) << c.name;
    // The whole attribute table comes with each chunk, even one without entries.
    EXPECT_EQ(chunk.attrs.size(), state_of(core).attr_table.entries.size()) << c.name;
    test::encode_checked(msg_transcript_chunk(chunk));
  }
  TerminalCore empty = test::make_core(20, 3);
  auto chunk = build_transcript_chunk(empty, {"x", std::nullopt, 5});
  EXPECT_TRUE(chunk.entries.empty());
  EXPECT_FALSE(chunk.has_more);
  // A core that was fed nothing already has one attribute, so the table is not empty here either.
  EXPECT_EQ(chunk.attrs.size(), 1u);
}

TEST(Transcript, ChunkStopsAtTheRelayBudget) {
  TerminalCore core = test::make_core(1000, 100);
  // Entries of ~100 KB each; 50 of them are far beyond one message.
  state_of(core).capture_screen_frames = true;
  // The number i in front of each row makes every screen differ from the last, since an unchanged
  // one would not be stored. With its one or two digits and 990 letters a row stays below 1000
  // columns and does not wrap.
  for (int i = 0; i < 50; ++i) {
    std::string screen = "\x1b[H";
    for (int r = 0; r < 100; ++r)
      screen += fmt::format("\x1b[{};1H{}{}", r + 1, i, std::string(990, static_cast<char>('a' + r % 26)));
    test::feed(core, screen);
  }
  ASSERT_GE(state_of(core).transcript.entries.size(), 20u);
  auto chunk = build_transcript_chunk(core, {"ab12", std::nullopt, 50});
  EXPECT_TRUE(chunk.has_more);
  EXPECT_GE(chunk.entries.size(), 1u);
  EXPECT_LT(chunk.entries.size(), state_of(core).transcript.entries.size());
  // The budget cuts off the older end, so the newest entry is still the last one in the chunk.
  EXPECT_EQ(chunk.entries.back().entry_id, state_of(core).transcript.entries.back().entry_id);
  auto bytes = test::encode_checked(msg_transcript_chunk(chunk));
  // One more entry would not have fitted.
  const auto& next =
      state_of(core).transcript.entries[state_of(core).transcript.entries.size() - chunk.entries.size() - 1];
  // `next` is the entry just older than the chunk: with 40 stored and 5 returned it is index 34.
  // Adding its size must exceed the budget, which shows that the chunk did not stop early.
  EXPECT_GT(bytes.size() + encoded_entry(next).size(), kMessageBudget);
}

}  // namespace transcript_test
}  // namespace qv::mirror
