#pragma once
// The rows one diff took from the screen as they scrolled off, held for the feed that follows:
// its transcript entries are cut from them and its append_scrollback operations carry them.
// Two ways to hold them behind one interface: as row objects (the general way), or, with the
// screen's fast paths on, as their packed records written straight from the screen's bytes (a
// plain line makes no object on the way). Either way gives the same rows, sums and wire bytes.
// Only the mirror's own code and its tests use this; one thread at a time, like the core.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "base/saturating.hpp"
#include "mirror/screen_glue.hpp"
#include "mirror/terminal_core.hpp"
#include "protocol/row_cells.hpp"
#include "protocol/terminal_records.hpp"

namespace qv::mirror {

// Sums over the scrolled rows: entry i covers rows [0, i). One entry per row, so that
// recording a row writes one place.
struct RowSums {
  uint64_t wire = 0;     // the rows' wire lengths
  uint64_t cells = 0;    // their cell counts
  size_t record_at = 0;  // as packed records, where row i's record starts
};

// Records plain lines one after another, each the RowCells::ascii record of the next line id,
// and fills their sums. The state of that loop, kept in a local while it runs (a record's byte
// stores could otherwise alias every field).
struct TextRecorder {
  uint8_t* data = nullptr;   // the records' storage
  uint8_t* p = nullptr;      // where the next record goes
  uint8_t* limit = nullptr;  // the end of the room
  RowSums* sums = nullptr;   // the next line's entry
  uint64_t prev_id = 0;      // the row before's line id
  uint64_t id = 0;           // the next line's
  uint64_t id_len = 0;       // the encoded length of every line id the walk may take
  uint64_t wire = 0;         // the sums so far
  uint64_t cells = 0;
  // False, and nothing written, when the room left could be too small for the line.
  bool add(std::string_view text, bool wrapped) {
    if (static_cast<size_t>(limit - p) < proto::kPackedRecordHead + 4 + text.size()) return false;
    p = proto::put_ascii_record(p, prev_id, id, wrapped, text);
    // A feed's sums stay far below overflow: each row adds at most a few wire bytes per cell.
    wire += id_len + proto::ascii_row_wire_len_but_id(text.size());
    cells += text.size();
    *sums++ = {wire, cells, static_cast<size_t>(p - data)};
    prev_id = id;
    id = qv::sat_add(id, 1);
    return true;
  }
};

// Where a diff's scrolled rows come from and what else they go to.
struct ScrollSource {
  ScreenState& screen;  // drained already: its captured rows are read oldest first
  AttrTable& attrs;
  AttrMemo& memo;
  proto::RowCellsBuilder& builder;  // scratch
  uint64_t& next_line_id;           // each row takes the next id
  std::deque<proto::TerminalRow>& history;
  size_t count = 0;      // rows to take
  size_t keep_from = 0;  // rows from here on go into the history too
};

class ScrolledRows {
 public:
  // No rows (storage is kept for the next diff's).
  void clear();
  // Takes the source's rows, the fast way when the screen's fast paths are on.
  void take(const ScrollSource& src);

  size_t size() const { return count_; }
  // Wire length and cell count of rows [p, p + k).
  uint64_t wire(size_t p, size_t k) const { return sums_[p + k].wire - sums_[p].wire; }
  uint64_t cells(size_t p, size_t k) const { return sums_[p + k].cells - sums_[p].cells; }
  // Rows [p, p + k) as a transcript entry stores them.
  StoredRows stored(size_t p, size_t k) const;
  // Rows [p, p + k) as one append_scrollback operation; each row goes into exactly one.
  proto::PatchOp take_op(size_t p, size_t k);
  // The feed is done with the rows: none are left, and storage the patches did not take
  // stays for the next diff's.
  void release();

  // The rows held as objects, which an attribute compaction rewrites with everything else
  // stored; rows held as records are read only by the feed that took them.
  std::vector<proto::TerminalRow>& row_objects() { return rows_; }

 private:
  void take_rows(const ScrollSource& src);
  void take_records(const ScrollSource& src);
  friend class RecordTaker;

  bool packed_ = false;  // held as records, not as row objects
  size_t count_ = 0;
  std::vector<RowSums> sums_;
  // The general way: the rows.
  std::vector<proto::TerminalRow> rows_;
  // The fast way: their packed records one after another (row i at sums_[i].record_at, its
  // id step from row i - 1, the first one's from 0), shared with the patches cut from them.
  std::shared_ptr<std::vector<uint8_t>> records_;
  uint64_t first_id_ = 0;  // the rows' ids follow one another
};

}  // namespace qv::mirror
