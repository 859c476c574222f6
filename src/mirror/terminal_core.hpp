#pragma once
// The mirror of one terminal stream: the screen that follows the child's output plus
// everything the app has been told about it (synced rows, attribute table, sequences).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/term_size.hpp"
#include "mirror/wire_glue.hpp"
#include "mirror/screen_glue.hpp"
#include "base/result.hpp"

namespace qv::mirror {

// Relay budget of one encoded message, and what a resume may replay.
inline constexpr uint64_t kMessageBudget = 983040;
inline constexpr uint64_t kReplayBudget = 524288;
inline constexpr uint64_t kReplayMaxPatches = 128;
inline constexpr size_t kMaxAttrs = 4096;

struct TerminalCoreConfig {
  std::string terminal_run_id;
  uint64_t retain_capacity = 4096;
  uint16_t cols = 80;
  uint16_t rows = 24;
  // Largest encoded message; smaller only in tests.
  uint64_t message_budget = kMessageBudget;
};

// Rows of history kept for a width: min(262144 / cols, 2048).
uint64_t history_cap_for(uint16_t cols);

struct CellAttrHash {
  size_t operator()(const proto::CellAttr& a) const;
};

// An id looked up from the screen's own form of an attribute: a cell's two colours as one
// word and its style (see screen_glue.cpp).
struct RecentAttr {
  uint64_t colors = 0;
  uint16_t style = 0xFFFF;  // no entry: a style is one byte
  uint32_t id = 0;
};
// Slots for them: a screen of coloured output mostly uses some hundreds of attributes.
inline constexpr size_t kRecentAttrs = 2048;

struct AttrTable {
  std::vector<proto::CellAttr> entries;
  std::unordered_map<proto::CellAttr, uint32_t, CellAttrHash> index;
  // A new attribute found the table full; the next feed compacts and resyncs.
  bool overflowed = false;
  // Ids lately looked up from screen cells, one per slot by a hash of their form (kRecentAttrs
  // of them once a cell was looked up): a cell whose attribute is there needs neither a
  // CellAttr made nor the map. Kept while the ids hold: reset_attr_table empties it.
  std::vector<RecentAttr> recent;
};

// Sent patches kept for a resume, with their predicted message lengths. Bounded by the
// capacity and by what a resume can ever replay, so nobody acknowledging costs nothing.
class RetainedPatches {
 public:
  // `len` is the patch's predicted message length when the caller already knows it.
  void push(proto::TerminalPatchV2 patch, uint64_t capacity, std::optional<uint64_t> len = std::nullopt);
  void pop_front();
  void clear();
  size_t size() const { return patches_.size(); }
  bool empty() const { return patches_.empty(); }
  const proto::TerminalPatchV2& at(size_t i) const { return patches_[i]; }
  const proto::TerminalPatchV2& front() const { return patches_.front(); }
  uint64_t len_at(size_t i) const { return lens_[i]; }
  uint64_t total_len() const { return total_; }

 private:
  std::deque<proto::TerminalPatchV2> patches_;
  std::deque<uint64_t> lens_;
  uint64_t total_ = 0;
};

// Transcript ring: scrolled rows and whole-screen frames, paged by the app.
struct LastFrame {
  uint64_t first_entry_id = 0;
  uint64_t row_count = 0;
  uint64_t content_hash = 0;
  uint32_t fragment_count = 0;
  uint16_t cols = 0;
  uint8_t kind = 255;  // 255: no frame remembered
};

inline constexpr size_t kTranscriptMaxEntries = 2000;
inline constexpr uint64_t kTranscriptMaxBytes = 33554432;
inline constexpr uint64_t kTranscriptMaxCells = 1048576;
inline constexpr uint64_t kEntryMaxBytes = 524288;
inline constexpr uint64_t kEntryMaxCells = 262144;

// The rows of one transcript entry, stored packed one after another: a transcript holds up to
// a million cells, so a row costs its packed bytes and a few counts, not an object.
class StoredRows {
 public:
  StoredRows() = default;
  // Exactly these rows, in storage of their size.
  explicit StoredRows(std::span<const proto::TerminalRow> rows) : StoredRows(rows.begin(), rows.end()) {}
  template <class It>
  StoredRows(It first, It last) {
    size_t bound = 0;
    for (It i = first; i != last; ++i) bound += kRowHeadMax + i->cells.packed().size();
    bytes_.resize(bound);
    uint8_t* p = bytes_.data();
    for (It i = first; i != last; ++i) p = put(p, *i);
    bytes_.resize(static_cast<size_t>(p - bytes_.data()));
    bytes_.shrink_to_fit();
  }
  void push(const proto::TerminalRow& row);
  // Rows already in their stored form (proto::put_packed_record), one record after another,
  // each with its id step from the row before (the first one's is made from 0 here); the ids
  // of the first and last row and the rows' cell count and summed encoded length come with
  // them.
  static StoredRows from_records(std::span<const uint8_t> records, size_t count, uint64_t first_id, uint64_t last_id,
                                 uint64_t cells, uint64_t rows_len);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Cells of all rows, and the summed encoded lengths of the rows.
  uint64_t cells() const { return cells_; }
  uint64_t rows_len() const { return rows_len_; }
  std::vector<proto::TerminalRow> unpack() const;
  // Calls f(line_id, wrapped, packed cells) for each row in order (equal to the packed()
  // bytes of a RowCells holding the same runs).
  template <class F>
  void for_each(F&& f) const {
    const uint8_t* p = bytes_.data();
    uint64_t id = 0;
    for (size_t i = 0; i < count_; ++i) {
      id = next_id(p, id);
      const bool wrapped = *p++ != 0;
      f(id, wrapped, proto::RowCells::peek(p));
    }
  }

 private:
  static uint64_t next_id(const uint8_t*& p, uint64_t prev);
  // The id step, the flag and the cells' length take at most this many bytes.
  static constexpr size_t kRowHeadMax = proto::kPackedRecordHead;
  // Writes a row at p (room for kRowHeadMax and its packed cells) and counts it.
  uint8_t* put(uint8_t* p, const proto::TerminalRow& row);
  std::vector<uint8_t> bytes_;
  uint64_t last_id_ = 0;
  size_t count_ = 0;
  uint64_t cells_ = 0;
  uint64_t rows_len_ = 0;
};

// A transcript entry as the ring keeps it; wire() is the record the app receives.
struct TranscriptEntry {
  uint64_t entry_id = 0;
  std::string terminal_run_id;
  uint64_t state_seq = 0;
  proto::TerminalTranscriptEntryKind kind = proto::TerminalTranscriptEntryKind::NormalScrollback;
  uint16_t cols = 0;
  StoredRows rows;
  uint64_t captured_at_unix_ms = 0;
  std::optional<proto::WireFragment> frame_fragment;
  proto::TerminalTranscriptEntryV2 wire() const;
};

struct TranscriptRing {
  std::deque<TranscriptEntry> entries;
  std::deque<uint64_t> entry_lens;   // predicted length of each entry
  std::deque<uint64_t> entry_cells;  // cell count of each entry
  LastFrame last_frame;
  uint64_t next_entry_id = 1;
  uint64_t encoded_bytes = 0;
  uint64_t cells = 0;
};

struct CoreState;

// The mirror of one terminal stream. Its state changes only through the operations of
// terminal_sync.hpp and transcript.hpp and the owner's switches below; the mirror's own code
// reaches the rest through core_state.hpp.
class TerminalCore {
 public:
  TerminalCore(const TerminalCoreConfig& config, proto::PaletteState palette);
  TerminalCore(TerminalCore&&) noexcept;
  TerminalCore& operator=(TerminalCore&&) noexcept;
  ~TerminalCore();

  const std::string& terminal_run_id() const;
  uint64_t snapshot_id() const;
  // The state sequence of the last patch or snapshot produced.
  uint64_t state_seq() const;
  // The size as last synced.
  uint16_t cols() const;
  uint16_t rows() const;
  bool alt_screen() const;

  // While frozen (a resize settling), rows scrolled off the top are dropped.
  bool frozen() const;
  void set_frozen(bool on);
  // Whole-screen frames of the main screen go into the transcript too.
  void set_capture_screen_frames(bool on);
  // Whether the app takes attribute-table tails: the session shares its flag, other cores
  // keep their own.
  void share_incremental_attrs(std::shared_ptr<std::atomic<bool>> flag);
  void set_incremental_attrs(bool on);
  bool incremental() const;

 private:
  friend CoreState& state_of(TerminalCore& core);
  friend const CoreState& state_of(const TerminalCore& core);
  std::unique_ptr<CoreState> s_;
};

TerminalCore new_terminal_core(const TerminalCoreConfig& config, proto::PaletteState palette);
TerminalCore new_terminal_core_with_default_palette(const TerminalCoreConfig& config);
proto::PaletteState default_palette();

uint32_t lookup_attr_id(AttrTable& table, const proto::CellAttr& attr);
void reset_attr_table(AttrTable& table, std::vector<proto::CellAttr> entries);

struct FlatCell {
  uint32_t attr_id = 0;
  proto::TerminalCell cell;
};
FlatCell blank_flat_cell();
// The runs of a row of flat cells: neighbours with one attribute share a run, blanks of the
// default attribute at the end are left out.
proto::RowCells compress_row_to_runs(const std::vector<FlatCell>& cells);
// Exactly n flat cells: the runs' cells, cut or padded with blanks.
std::vector<FlatCell> expand_cell_runs(const proto::RowCells& runs, size_t n);
// Ids absent from the map become 0.
void remap_attr_ids(std::vector<proto::TerminalRow>& rows, const std::unordered_map<uint32_t, uint32_t>& map);
void remap_attr_ids(std::deque<proto::TerminalRow>& rows, const std::unordered_map<uint32_t, uint32_t>& map);
// compress_row_to_runs(expand_cell_runs(row, cols)), keeping line id and wrap flag.
proto::TerminalRow refit_row(const proto::TerminalRow& row, uint16_t cols);

inline uint64_t row_cell_count(const proto::TerminalRow& row) { return row.cells.cell_count(); }
// Equal wrap flags and runs; line ids do not count.
inline bool rows_equal_content(const proto::TerminalRow& a, const proto::TerminalRow& b) {
  return a.wrapped == b.wrapped && a.cells == b.cells;
}

}  // namespace qv::mirror
