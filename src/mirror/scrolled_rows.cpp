#include "mirror/scrolled_rows.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace qv::mirror {

namespace {

// Room for `need` bytes in a buffer filled by pointer: grown ahead, never cut, so a flood's
// next feed writes into storage that is there already.
inline uint8_t* room(std::vector<uint8_t>& v, size_t at, size_t need) {
  if (at + need > v.size()) v.resize(std::max(at + need, 2 * v.size()));
  return v.data() + at;
}

// Room kept ahead for recording lines: more than the longest line's record.
constexpr size_t kTextRecordRoom = 64 * 1024;

// How many ids from `first` on have its encoded length (ids saturate at the largest, which
// keeps its length).
uint64_t ids_of_len(uint64_t first) {
  for (const uint64_t next : {uint64_t{128}, uint64_t{256}, uint64_t{65536}, uint64_t{0x100000000}}) {
    if (first < next) return next - first;
  }
  return ~uint64_t{0};
}

uint64_t take_id(uint64_t& next) {
  const uint64_t id = next;
  next = qv::sat_add(next, 1);
  return id;
}

// Moves rows [p, p + k) out. All of them at once hand over the storage itself.
std::vector<proto::TerminalRow> move_rows(std::vector<proto::TerminalRow>& rows, size_t p, size_t k) {
  if (p == 0 && k == rows.size()) return std::exchange(rows, {});
  const auto first = rows.begin() + static_cast<ptrdiff_t>(p);
  return std::vector<proto::TerminalRow>(std::make_move_iterator(first),
                                         std::make_move_iterator(first + static_cast<ptrdiff_t>(k)));
}

}  // namespace

// The fast way's walk over a diff's scrolled rows: each goes from the screen's captured row
// straight to its packed record (lines printed as plain text a run at a time, each run's ids
// of one encoded length); only the rows the history keeps become rows. Their wire lengths and
// cell counts are summed as they are written.
class RecordTaker {
 public:
  RecordTaker(ScrolledRows& to, const ScrollSource& src) : src_(src), records_(*to.records_), sums_(to.sums_) {}

  void run() {
    while (i_ < src_.count) {
      const uint64_t same_len = ids_of_len(src_.next_line_id);
      if (i_ < src_.keep_from && record_dropped_texts(std::min<uint64_t>(src_.keep_from - i_, same_len)) > 0) continue;
      const size_t most = std::min<uint64_t>({src_.count - i_, texts_.size(), same_len});
      size_t got = next_captured_texts(src_.screen, src_.attrs, src_.memo, std::span(texts_).first(most));
      if (got == 0) {
        const CapturedLine line = next_captured(src_.screen, src_.attrs, src_.memo, src_.builder);
        if (!line.plain) {
          record_row(line.wrapped);
          continue;
        }
        texts_[0] = {line.text, line.wrapped};
        got = 1;
      }
      record_texts(got);
    }
  }

 private:
  // A recorder for the lines from row `at_row` on, with room for `need` bytes.
  TextRecorder recorder(size_t at_row, size_t need) {
    room(records_, end_, need);
    TextRecorder r;
    r.data = records_.data();
    r.p = r.data + end_;
    r.limit = r.data + records_.size();
    r.sums = sums_.data() + at_row + 1;
    r.prev_id = prev_id_;
    r.id = src_.next_line_id;
    r.id_len = proto::uint_len(r.id);
    r.wire = sums_[at_row].wire;
    r.cells = sums_[at_row].cells;
    return r;
  }
  void taken(const TextRecorder& r) {
    end_ = static_cast<size_t>(r.p - r.data);
    prev_id_ = r.prev_id;
    src_.next_line_id = r.id;
  }

  // Lines the history does not keep, at most `most`, straight from the screen's bytes to
  // their records. Returns how many (none when the next row is not plain text).
  size_t record_dropped_texts(size_t most) {
    TextRecorder r = recorder(i_, kTextRecordRoom);
    const size_t got = record_captured_texts(src_.screen, src_.attrs, src_.memo, most, r);
    if (got > 0) {
      taken(r);
      i_ += got;
    }
    return got;
  }

  // The first `got` lines in texts_; the ones the history keeps (the newest) each become a
  // row of their own too.
  void record_texts(size_t got) {
    const uint64_t first = src_.next_line_id;
    TextRecorder r = recorder(i_, kTextRecordRoom);
    for (size_t k = 0; k < got; ++k) {
      const std::string_view text = texts_[k].text;
      if (!r.add(text, texts_[k].wrapped)) {
        // More room, from the line that did not fit on.
        taken(r);
        r = recorder(i_ + k, std::max(kTextRecordRoom, proto::kPackedRecordHead + 4 + text.size()));
        r.add(text, texts_[k].wrapped);
      }
    }
    taken(r);
    const size_t kept = src_.keep_from > i_ ? src_.keep_from - i_ : 0;
    uint64_t kept_id = qv::sat_add(first, kept);
    for (size_t k = kept; k < got; ++k, kept_id = qv::sat_add(kept_id, 1)) {
      src_.history.push_back(proto::TerminalRow{kept_id, texts_[k].wrapped, proto::RowCells::ascii(texts_[k].text)});
    }
    i_ += got;
  }

  // A row that is more than plain text, as the builder holds it.
  void record_row(bool wrapped) {
    const uint64_t id = take_id(src_.next_line_id);
    proto::RowCells row = src_.builder.build();
    const std::string_view packed = row.packed();
    uint8_t* at = room(records_, end_, proto::kPackedRecordHead + packed.size());
    end_ += static_cast<size_t>(proto::put_packed_record(at, prev_id_, id, wrapped, packed) - at);
    sums_[i_ + 1] = {qv::sat_add(sums_[i_].wire, proto::row_wire_len(id, row)),
                     qv::sat_add(sums_[i_].cells, row.cell_count()), end_};
    if (i_ >= src_.keep_from) src_.history.push_back(proto::TerminalRow{id, wrapped, std::move(row)});
    prev_id_ = id;
    ++i_;
  }

  const ScrollSource& src_;
  std::vector<uint8_t>& records_;
  std::vector<RowSums>& sums_;
  size_t i_ = 0;    // the next row
  size_t end_ = 0;  // where its record goes
  uint64_t prev_id_ = 0;
  std::array<CapturedText, 256> texts_;
};

void ScrolledRows::clear() {
  rows_.clear();
  count_ = 0;
  packed_ = false;
}

void ScrolledRows::take(const ScrollSource& src) {
  packed_ = screen_fast_paths(src.screen);
  count_ = src.count;
  // Entries 1..count are each written before they are read: only growth is needed, and a vector
  // cut back and grown again would zero them on every feed.
  if (sums_.size() < src.count + 1) sums_.resize(src.count + 1);
  sums_[0] = RowSums{};
  if (packed_) {
    take_records(src);
  } else {
    take_rows(src);
  }
}

void ScrolledRows::take_rows(const ScrollSource& src) {
  rows_.reserve(src.count);
  for (size_t i = 0; i < src.count; ++i) {
    proto::TerminalRow& row = rows_.emplace_back();
    row.line_id = take_id(src.next_line_id);
    row.wrapped = next_captured_row(src.screen, src.attrs, src.memo, src.builder, row.cells);
    if (i >= src.keep_from) src.history.push_back(row);
    sums_[i + 1] = {qv::sat_add(sums_[i].wire, row_len(row)), qv::sat_add(sums_[i].cells, row_cell_count(row)), 0};
  }
}

void ScrolledRows::take_records(const ScrollSource& src) {
  // Patches of an earlier feed that still hold the records keep them; this feed takes new ones.
  if (!records_ || records_.use_count() > 1) records_ = std::make_shared<std::vector<uint8_t>>();
  first_id_ = src.next_line_id;
  RecordTaker(*this, src).run();
}

StoredRows ScrolledRows::stored(size_t p, size_t k) const {
  if (!packed_) {
    return StoredRows(rows_.begin() + static_cast<ptrdiff_t>(p), rows_.begin() + static_cast<ptrdiff_t>(p + k));
  }
  const std::span<const uint8_t> records(records_->data() + sums_[p].record_at,
                                         sums_[p + k].record_at - sums_[p].record_at);
  return StoredRows::from_records(records, k, qv::sat_add(first_id_, p), qv::sat_add(first_id_, p + k - 1), cells(p, k),
                                  wire(p, k));
}

proto::PatchOp ScrolledRows::take_op(size_t p, size_t k) {
  if (!packed_) return op_append_scrollback(move_rows(rows_, p, k));
  proto::AppendScrollbackOp op;
  op.packed = {records_,  sums_[p].record_at, sums_[p + k].record_at, k, p == 0 ? 0 : qv::sat_add(first_id_, p - 1),
               wire(p, k)};
  return proto::PatchOp(std::move(op));
}

void ScrolledRows::release() {
  rows_.clear();
  count_ = 0;
}

}  // namespace qv::mirror
