#pragma once
// The mirror of one terminal stream: the screen that follows the child's output plus
// everything the app has been told about it (synced rows, attribute table, sequences).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
};

struct TerminalSize {
  uint16_t cols;
  uint16_t rows;
};
// 0 becomes 1, each side at most 4096, and rows at most 262144 / cols from 5 columns up.
TerminalSize clamp_terminal_size(uint32_t cols, uint32_t rows);
// Rows of history kept for a width: min(262144 / cols, 2048).
uint64_t history_cap_for(uint16_t cols);

struct CellAttrHash {
  size_t operator()(const proto::CellAttr& a) const;
};

struct AttrTable {
  std::vector<proto::CellAttr> entries;
  std::unordered_map<proto::CellAttr, uint32_t, CellAttrHash> index;
  // A new attribute found the table full; the next feed compacts and resyncs.
  bool overflowed = false;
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

struct TranscriptRing {
  std::deque<proto::TerminalTranscriptEntryV2> entries;
  std::deque<uint64_t> entry_lens;   // predicted length of each entry
  std::deque<uint64_t> entry_cells;  // cell count of each entry
  LastFrame last_frame;
  uint64_t next_entry_id = 1;
  uint64_t encoded_bytes = 0;
  uint64_t cells = 0;
};

struct TerminalCore {
  std::string terminal_run_id;
  std::string title;
  proto::PaletteState palette;
  AttrTable attr_table;
  std::deque<proto::TerminalRow> history;
  std::vector<proto::TerminalRow> pending_scrollback;
  TranscriptRing transcript;
  std::vector<proto::TerminalRow> last_synced_rows;
  RetainedPatches retained_patches;
  ScreenPtr screen;
  std::shared_ptr<std::atomic<bool>> incremental_attrs;
  uint64_t snapshot_id = 1;
  uint64_t next_snapshot_id = 2;
  bool snapshot_issued = false;
  uint64_t state_seq = 0;
  uint64_t attrs_sent = 1;
  uint64_t next_line_id = 1;
  uint64_t retain_capacity = 0;
  proto::CursorState cursor{};
  uint16_t cols = 1;
  uint16_t rows = 1;
  bool alt_screen = false;
  bool bracketed_paste = false;
  bool application_cursor = false;
  bool frozen = false;
  bool capture_screen_frames = false;
  // Largest encoded message; smaller only in tests.
  uint64_t message_budget = kMessageBudget;

  bool incremental() const { return incremental_attrs && incremental_attrs->load(std::memory_order_relaxed); }
  uint64_t take_line_id();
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
std::vector<proto::CellRun> compress_row_to_runs(std::vector<FlatCell> cells);
std::vector<FlatCell> expand_cell_runs(const std::vector<proto::CellRun>& runs, size_t n);
// Ids absent from the map become 0.
void remap_attr_ids(std::vector<proto::TerminalRow>& rows, const std::unordered_map<uint32_t, uint32_t>& map);
void remap_attr_ids(std::deque<proto::TerminalRow>& rows, const std::unordered_map<uint32_t, uint32_t>& map);
void trim_core_history(TerminalCore& core);
void refit_core_history(TerminalCore& core);
proto::TerminalRow refit_row(const proto::TerminalRow& row, uint16_t cols);

uint64_t row_cell_count(const proto::TerminalRow& row);
bool rows_equal_content(const proto::TerminalRow& a, const proto::TerminalRow& b);

// Drops unused attribute ids and renumbers the rest densely in their old order, rewriting
// every stored row. Empties the retained ring and sets attrs_sent to 0. Returns false (and
// changes nothing) when every entry is in use.
bool compact_attr_table(TerminalCore& core);

}  // namespace qv::mirror
