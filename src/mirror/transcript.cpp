/*
 * Keeps a bounded history of terminal rows in id order, packs the rows of each entry into compact
 * bytes and cuts pages from it on request. Entries go in through push_transcript_entry, which
 * counts encoded bytes and cells and drops the oldest entries once a limit is passed. Whole
 * screens come through capture_screen_frame, which skips blanks and repeats and splits a large
 * screen into fragments. Pages are chosen from lengths stored beside the entries, so rows are
 * unpacked just for what is sent. Entries, lengths and cell counts sit in three parallel queues
 * that must change together.
 */
#include "mirror/transcript.hpp"

#include <chrono>
#include <cstring>
#include <limits>

#include "base/leb128.hpp"
#include "mirror/core_state.hpp"
#include "mirror/packing.hpp"
#include "protocol/msgpack_writer.hpp"

namespace qv::mirror {

uint64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

namespace {

// The entry's length from its parts: the record with no rows, then the rows' own lengths.
uint64_t entry_len(const TranscriptEntry& e) {
  static const std::vector<proto::TerminalRow> kNoRows;
  // The 1 taken off is the header byte of the empty row list; the sizer puts back the header for
  // the real row count.
  const ListSizer sizer{transcript_entry_len(e.entry_id, e.terminal_run_id, e.state_seq, e.kind, e.cols, kNoRows,
                                             e.captured_at_unix_ms, e.frame_fragment) -
                        1};
  return sizer.len(e.rows.size(), e.rows.rows_len());
}

// Fragments of a split frame share the entry id of their first fragment, so one id names a frame
// whether or not it was split.
uint64_t frame_id_of(const TranscriptEntry& e) { return e.frame_fragment ? e.frame_fragment->frame_id : e.entry_id; }

// 64-bit FNV-1a: each byte is xored in before the multiply. Numbers go in lowest byte first, so
// the hash does not depend on the machine's byte order.
class Fnv {
 public:
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(std::string_view s) {
    for (unsigned char c : s) byte(c);
  }
  uint64_t value() const { return h_; }

 private:
  void byte(uint8_t b) {
    h_ ^= b;
    h_ *= 0x100000001b3ULL;
  }
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Line ids are left out, so the same screen drawn under new ids hashes alike. Equal hashes are
// just a first filter; frame_still_stored compares the real bytes.
uint64_t frame_hash(const std::vector<proto::TerminalRow>& rows) {
  Fnv f;
  f.u64(rows.size());
  for (const auto& row : rows) {
    f.u64(row.wrapped ? 1 : 0);
    f.u64(row.cells.run_count());
    f.bytes(row.cells.packed());
  }
  return f.value();
}

// Looks at text and width alone: a space with a coloured background still counts as blank.
bool frame_is_blank(const std::vector<proto::TerminalRow>& rows) {
  for (const auto& row : rows) {
    for (const auto& run : row.cells) {
      for (proto::CellView c : run.cells) {
        if (c.width != 1 || c.text != " ") return false;
      }
    }
  }
  return true;
}

// Whether the remembered frame is still whole in the ring and shows exactly `rows`.
bool frame_still_stored(const TranscriptRing& ring, proto::TerminalTranscriptEntryKind kind,
                        const std::vector<proto::TerminalRow>& rows) {
  const LastFrame& lf = ring.last_frame;
  size_t row_pos = 0;
  uint32_t found = 0;
  for (const auto& e : ring.entries) {
    if (frame_id_of(e) != lf.first_entry_id) continue;
    if (e.kind != kind) return false;
    if (lf.fragment_count != 1) {
      // Fragments must turn up as 0, 1, 2 and so on; a gap means that the frame is not whole.
      if (!e.frame_fragment || e.frame_fragment->frame_id != lf.first_entry_id ||
          e.frame_fragment->fragment_index != found || e.frame_fragment->fragment_count != lf.fragment_count) {
        return false;
      }
    } else if (e.frame_fragment || e.entry_id != lf.first_entry_id) {
      return false;
    }
    bool same = true;
    e.rows.for_each([&](uint64_t, bool wrapped, std::string_view cells) {
      // for_each runs on after a mismatch, so `same` has to be tested first and row_pos checked
      // before it indexes `rows`.
      same = same && row_pos < rows.size() && wrapped == rows[row_pos].wrapped && cells == rows[row_pos].cells.packed();
      ++row_pos;
    });
    if (!same) return false;
    ++found;
    if (found == lf.fragment_count) break;
  }
  return found == lf.fragment_count && row_pos == rows.size();
}

}  // namespace

// The caller must have given the entry the current next_entry_id, which is advanced here. A
// known_len must be the exact encoded length, since the same number is subtracted when the entry
// leaves.
void push_transcript_entry(TranscriptRing& ring, TranscriptEntry entry, std::optional<uint64_t> known_len) {
  ring.next_entry_id = qv::sat_add(ring.next_entry_id, 1);
  const uint64_t len = known_len ? *known_len : entry_len(entry);
  const uint64_t cells = entry.rows.cells();
  ring.encoded_bytes = qv::sat_add(ring.encoded_bytes, len);
  ring.cells = qv::sat_add(ring.cells, cells);
  ring.entries.push_back(std::move(entry));
  ring.entry_lens.push_back(len);
  ring.entry_cells.push_back(cells);
  // An entry that is over a limit by itself is dropped too, leaving the ring empty.
  while (!ring.entries.empty() && (ring.entries.size() > kTranscriptMaxEntries ||
                                   ring.encoded_bytes > kTranscriptMaxBytes || ring.cells > kTranscriptMaxCells)) {
    const auto& oldest = ring.entries.front();
    if (oldest.frame_fragment) {
      // A split frame leaves as a whole.
      uint64_t fid = oldest.frame_fragment->frame_id;
      pop_transcript_entry(ring);
      while (!ring.entries.empty() && ring.entries.front().frame_fragment &&
             ring.entries.front().frame_fragment->frame_id == fid) {
        pop_transcript_entry(ring);
      }
    } else {
      pop_transcript_entry(ring);
    }
  }
}

bool pop_transcript_entry(TranscriptRing& ring) {
  if (ring.entries.empty()) return false;
  uint64_t fid = frame_id_of(ring.entries.front());
  // Kind 255 means that no frame is remembered. Losing even one fragment clears it, so the next
  // capture cannot be skipped in favour of a frame that is partly gone.
  if (ring.last_frame.kind != 255 && fid == ring.last_frame.first_entry_id) ring.last_frame.kind = 255;
  uint64_t len = ring.entry_lens.front();
  uint64_t cells = ring.entry_cells.front();
  ring.encoded_bytes = ring.encoded_bytes >= len ? ring.encoded_bytes - len : 0;
  ring.cells = ring.cells >= cells ? ring.cells - cells : 0;
  ring.entries.pop_front();
  ring.entry_lens.pop_front();
  ring.entry_cells.pop_front();
  return true;
}

// The entries stay; the next capture is just no longer compared with the last one, so an identical
// screen is stored again.
void forget_screen_frame(TranscriptRing& ring) { ring.last_frame.kind = 255; }

// Works in two passes: first it plans the fragments and their exact lengths, then it pushes them.
// Each early return comes before the first push, so a frame that cannot be stored leaves the ring
// as it was.
void capture_screen_frame(TranscriptRing& ring, proto::TerminalTranscriptEntryKind kind,
                          const std::vector<proto::TerminalRow>& rows, uint64_t state_seq,
                          const std::string& terminal_run_id, uint16_t cols) {
  if (rows.empty() || frame_is_blank(rows)) return;
  const uint64_t hash = frame_hash(rows);
  const auto kind_u8 = static_cast<uint8_t>(kind);
  const LastFrame& lf = ring.last_frame;
  if (lf.kind != 255 && lf.kind == kind_u8 && lf.cols == cols && lf.row_count == rows.size() &&
      lf.content_hash == hash && frame_still_stored(ring, kind, rows)) {
    return;
  }
  const uint64_t t = now_unix_ms();
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

  std::vector<uint64_t> lens(rows.size());
  std::vector<uint64_t> cells(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    lens[i] = row_len(rows[i]);
    cells[i] = row_cell_count(rows[i]);
  }
  static const std::vector<proto::TerminalRow> kNoRows;
  // The split is planned before the ids and the fragment count are known, so it assumes the widest
  // value for each. The real entries can then be no longer than planned.
  const ListSizer widest{transcript_entry_len(kMax64, terminal_run_id, kMax64, kind, cols, kNoRows, kMax64,
                                              proto::WireFragment{kMax64, kMax32, kMax32}) -
                         1};

  // Fragments as [begin, end) row ranges.
  std::vector<std::pair<size_t, size_t>> frags;
  size_t begin = 0;
  uint64_t sum = 0;
  uint64_t cell_sum = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto fits = [&](size_t n, uint64_t s, uint64_t c) {
      return widest.len(n, s) <= kEntryMaxBytes && c <= kEntryMaxCells;
    };
    // Rows are not cut, so one row too big for an entry of its own gives up the whole frame.
    if (!fits(1, lens[i], cells[i])) return;
    // Fills each fragment greedily. With five rows where the fourth does not fit beside the first
    // three, the ranges become [0,3) and [3,5). The i > begin test keeps an empty range from being
    // emitted.
    if (i > begin && !fits(i - begin + 1, qv::sat_add(sum, lens[i]), cell_sum + cells[i])) {
      frags.emplace_back(begin, i);
      begin = i;
      sum = 0;
      cell_sum = 0;
    }
    sum = qv::sat_add(sum, lens[i]);
    cell_sum += cells[i];
  }
  frags.emplace_back(begin, rows.size());

  const uint64_t f = frags.size();
  // With more fragments than the ring has places, the last pushes would evict the first ones.
  if (f > kTranscriptMaxEntries) return;
  const uint64_t first = ring.next_entry_id;
  uint64_t total = 0;
  uint64_t total_cells = 0;
  std::vector<uint64_t> frag_lens;
  for (size_t k = 0; k < frags.size(); ++k) {
    std::optional<proto::WireFragment> frag;
    // A frame in one piece carries no fragment record, and frame_still_stored relies on that. The
    // pushing loop below must use the same condition, or the length worked out here would be
    // wrong.
    if (f >= 2) frag = proto::WireFragment{first, static_cast<uint32_t>(k), static_cast<uint32_t>(f)};
    const ListSizer sizer{
        transcript_entry_len(qv::sat_add(first, k), terminal_run_id, state_seq, kind, cols, kNoRows, t, frag) - 1};
    uint64_t rows_len = 0;
    for (size_t i = frags[k].first; i < frags[k].second; ++i) {
      rows_len = qv::sat_add(rows_len, lens[i]);
      total_cells += cells[i];
    }
    const uint64_t len = sizer.len(frags[k].second - frags[k].first, rows_len);
    total = qv::sat_add(total, len);
    frag_lens.push_back(len);
  }
  // Within these limits older entries are evicted first, so the frame cannot push out its own
  // beginning.
  if (total > kTranscriptMaxBytes || total_cells > kTranscriptMaxCells) return;

  for (size_t k = 0; k < frags.size(); ++k) {
    TranscriptEntry e{};
    e.entry_id = qv::sat_add(first, k);
    e.terminal_run_id = terminal_run_id;
    e.state_seq = state_seq;
    e.kind = kind;
    e.cols = cols;
    e.rows = StoredRows(std::span(rows).subspan(frags[k].first, frags[k].second - frags[k].first));
    e.captured_at_unix_ms = t;
    if (f >= 2) e.frame_fragment = proto::WireFragment{first, static_cast<uint32_t>(k), static_cast<uint32_t>(f)};
    push_transcript_entry(ring, std::move(e), frag_lens[k]);
  }
  ring.last_frame = LastFrame{first, rows.size(), hash, static_cast<uint32_t>(f), cols, kind_u8};
}

// Returns the newest entries older than before_entry_id, oldest first. With ids 10 to 14, before
// 13 and at most 2, `end` is 3 and the chunk holds 11 and 12 with has_more set; asking again
// before 11 gives 10 and has_more false.
proto::TranscriptChunkV2 build_transcript_chunk(const TerminalCore& tc, const proto::RequestTranscriptV2& request) {
  const CoreState& core = state_of(tc);
  const TranscriptRing& ring = core.transcript;
  proto::TranscriptChunkV2 chunk{};
  chunk.terminal_run_id = core.terminal_run_id;
  chunk.before_entry_id = request.before_entry_id;
  chunk.attrs = core.attr_table.entries;

  size_t end = ring.entries.size();
  if (request.before_entry_id) {
    for (size_t i = 0; i < ring.entries.size(); ++i) {
      // Stopping at the first match needs ids that ascend through the ring. If no id is that high,
      // `end` stays at the ring's size and the page starts from the newest entry.
      if (ring.entries[i].entry_id >= *request.before_entry_id) {
        end = i;
        break;
      }
    }
  }
  // A request for zero entries is treated as a request for one.
  const uint64_t limit = request.max_entries == 0 ? 1 : request.max_entries;
  static const std::vector<proto::TerminalTranscriptEntryV2> kNone;
  // The whole attribute table travels with each chunk, so it is charged to the message budget
  // before any entry.
  const ListSizer sizer{transcript_chunk_msg_len(core.terminal_run_id, request.before_entry_id, kNone, chunk.attrs) -
                        1};
  size_t taken = 0;
  uint64_t sum = 0;
  while (taken < end && taken < limit) {
    uint64_t len = ring.entry_lens[end - taken - 1];
    if (sizer.len(taken + 1, qv::sat_add(sum, len)) > core.message_budget) break;
    sum = qv::sat_add(sum, len);
    ++taken;
  }
  chunk.entries.reserve(taken);
  for (size_t i = end - taken; i < end; ++i) chunk.entries.push_back(ring.entries[i].wire());
  chunk.has_more = end - taken > 0;
  return chunk;
}

// New ids can encode to a different length, so each entry is repacked and measured again. Cell
// counts are kept, and nothing is evicted here even if the bytes grow past the limit; the next
// push does that.
void remap_transcript_attr_ids(TranscriptRing& ring, const std::unordered_map<uint32_t, uint32_t>& map) {
  ring.encoded_bytes = 0;
  for (size_t i = 0; i < ring.entries.size(); ++i) {
    std::vector<proto::TerminalRow> rows = ring.entries[i].rows.unpack();
    remap_attr_ids(rows, map);
    ring.entries[i].rows = StoredRows(rows);
    ring.entry_lens[i] = entry_len(ring.entries[i]);
    ring.encoded_bytes = qv::sat_add(ring.encoded_bytes, ring.entry_lens[i]);
  }
  // Rows changed ids; a remembered frame no longer matches by hash anyway.
  ring.last_frame.kind = 255;
}

// ---- stored rows ----

// Line ids are stored as the zigzag difference to the row before: scrolled rows count up by
// one, so most ids take a byte.
StoredRows StoredRows::from_records(std::span<const uint8_t> records, size_t count, uint64_t first_id, uint64_t last_id,
                                    uint64_t cells, uint64_t rows_len) {
  // The records may come from the middle of a longer run, where the first id step counts from a
  // row that is not included. That step is replaced by one counted from 0, where unpack() starts;
  // later steps stay valid. For first id 100 the new step is zigzag 200, the bytes C8 01.
  StoredRows out;
  if (count == 0) return out;
  const uint8_t* rest = records.data();
  while (*rest >= 0x80) ++rest;  // the first record's own step
  ++rest;
  const auto rest_len = static_cast<size_t>(records.data() + records.size() - rest);
  // Ten bytes hold any 64-bit LEB128 value, at seven bits a byte.
  uint8_t step[10];
  const auto step_len = static_cast<size_t>(proto::put_id_step(step, 0, first_id) - step);
  // Exactly its size (no second copy to shrink it), and written once (no zero fill first).
  out.bytes_.reserve(step_len + rest_len);
  out.bytes_.assign(step, step + step_len);
  out.bytes_.insert(out.bytes_.end(), rest, rest + rest_len);
  // The next push() counts its step from this id.
  out.last_id_ = last_id;
  out.count_ = count;
  out.cells_ = cells;
  out.rows_len_ = rows_len;
  return out;
}

// Needs room at `p` for kRowHeadMax plus the packed cells, and returns the end of what it wrote.
// last_id_ may change only after the record is written, because the step is taken from the
// previous row.
uint8_t* StoredRows::put(uint8_t* p, const proto::TerminalRow& row) {
  p = proto::put_packed_record(p, last_id_, row.line_id, row.wrapped, row.cells.packed());
  last_id_ = row.line_id;
  ++count_;
  cells_ = qv::sat_add(cells_, row_cell_count(row));
  rows_len_ = qv::sat_add(rows_len_, row_len(row));
  return p;
}

void StoredRows::push(const proto::TerminalRow& row) {
  const size_t at = bytes_.size();
  // Grows to the worst case and trims afterwards, as the head's length is known only once written.
  // The data pointer is taken after this resize, which may move the buffer.
  bytes_.resize(at + kRowHeadMax + row.cells.packed().size());
  uint8_t* end = put(bytes_.data() + at, row);
  bytes_.resize(static_cast<size_t>(end - bytes_.data()));
}

// Advances `p` past the step. The unsigned sum wraps, so a step back to a lower id works as well.
uint64_t StoredRows::next_id(const uint8_t*& p, uint64_t prev) { return prev + qv::unzigzag(qv::get_leb128(p)); }

std::vector<proto::TerminalRow> StoredRows::unpack() const {
  std::vector<proto::TerminalRow> out;
  out.reserve(count_);
  const uint8_t* p = bytes_.data();
  uint64_t id = 0;
  // The bytes carry no end mark: count_ alone stops the loop, and each read must leave `p` exactly
  // at the next field.
  for (size_t i = 0; i < count_; ++i) {
    id = next_id(p, id);
    const bool wrapped = *p++ != 0;
    out.push_back(proto::TerminalRow{id, wrapped, proto::RowCells::load(p)});
  }
  return out;
}

proto::TerminalTranscriptEntryV2 TranscriptEntry::wire() const {
  return proto::TerminalTranscriptEntryV2{entry_id, terminal_run_id, state_seq,           kind,
                                          cols,     rows.unpack(),   captured_at_unix_ms, frame_fragment};
}

}  // namespace qv::mirror
