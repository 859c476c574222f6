/*
 * Holds the state behind a mirrored terminal and the helpers that keep its rows, attributes and
 * history consistent. Cells refer to attributes by their position in a table, so whatever
 * renumbers the table must rewrite every row that uses it and drop patches made with the old
 * numbers. History is bounded by a cap that depends on the width, and retained patches by count
 * and total length. Rows are stored as runs and expanded to flat cells when needed.
 */
#include "mirror/terminal_core.hpp"

#include <algorithm>
#include <set>

#include "mirror/core_state.hpp"
#include "mirror/transcript.hpp"

namespace qv::mirror {

// The cap shrinks on wide screens to bound the number of cells: up to 128 columns it is 2048 rows,
// and at 200 columns it is 262144 / 200 = 1310. A width of 0 counts as 1, which avoids dividing by
// zero.
uint64_t history_cap_for(uint16_t cols) { return std::min<uint64_t>(262144 / std::max<uint64_t>(cols, 1), 2048); }

namespace {
// The result depends on the order of the calls, so swapping foreground and background normally
// gives another hash.
size_t mix(size_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ULL + (h >> 7); }
size_t color_hash(const proto::TerminalColor& c) { return static_cast<size_t>(color_bits(c)); }
}  // namespace

// Attributes that compare equal must hash equal, or the table's index would miss entries it holds.
// A field added to the comparison can be added here as well, but none may be hashed that the
// comparison ignores.
size_t CellAttrHash::operator()(const proto::CellAttr& a) const {
  size_t h = 0xcbf29ce484222325ULL;
  h = mix(h, color_hash(a.fg));
  h = mix(h, color_hash(a.bg));
  // Each style has a bit of its own, so combinations stay distinct: bold with underline gives 1 +
  // 4 = 5.
  uint64_t flags = (a.bold ? 1 : 0) | (a.italic ? 2 : 0) | (a.underline ? 4 : 0) | (a.inverse ? 8 : 0) |
                   (a.strikethrough ? 16 : 0) | (a.dim ? 32 : 0);
  return mix(h, flags);
}

void RetainedPatches::push(proto::TerminalPatchV2 patch, uint64_t capacity, std::optional<uint64_t> known_len) {
  // A capacity of 0 turns retention off; a resume that needs patches then gets a snapshot.
  if (capacity == 0) return;
  // A known length saves encoding the patch again. It must equal the real message length, because
  // resume_terminal_stream derives the op lengths from it.
  const uint64_t len = known_len ? *known_len : patch_msg_len(patch);
  // Patches and lengths are parallel lists and must change together. Trimming drops the oldest
  // first, which keeps the rest contiguous; a patch that alone exceeds the replay budget is
  // dropped too and leaves the ring empty.
  patches_.push_back(std::move(patch));
  lens_.push_back(len);
  total_ = qv::sat_add(total_, len);
  // A resume never replays more than this, so older patches are dead weight.
  uint64_t cap = std::min<uint64_t>(capacity, kReplayMaxPatches);
  while (!patches_.empty() && (patches_.size() > cap || total_ > kReplayBudget)) pop_front();
}

void RetainedPatches::pop_front() {
  if (patches_.empty()) return;
  // The total is a saturating sum, so the subtraction stops at 0 instead of wrapping to a huge
  // value that would empty the ring.
  total_ = total_ >= lens_.front() ? total_ - lens_.front() : 0;
  patches_.pop_front();
  lens_.pop_front();
}

void RetainedPatches::clear() {
  patches_.clear();
  lens_.clear();
  total_ = 0;
}

proto::PaletteState default_palette() {
  static constexpr uint8_t kAnsi[16][3] = {
      {0x0C, 0x0C, 0x0C}, {0xC5, 0x0F, 0x1F}, {0x13, 0xA1, 0x0E}, {0xC1, 0x9C, 0x00},
      {0x00, 0x37, 0xDA}, {0x88, 0x17, 0x98}, {0x3A, 0x96, 0xDD}, {0xCC, 0xCC, 0xCC},
      {0x76, 0x76, 0x76}, {0xE7, 0x48, 0x56}, {0x16, 0xC6, 0x0C}, {0xF9, 0xF1, 0xA5},
      {0x3B, 0x78, 0xFF}, {0xB4, 0x00, 0x9E}, {0x61, 0xD6, 0xD6}, {0xF2, 0xF2, 0xF2},
  };
  proto::PaletteState p;
  p.default_fg = color_rgb(0, 0, 0);
  p.default_bg = color_rgb(0xFF, 0xFF, 0xFF);
  p.cursor = color_rgb(0, 0, 0);
  // The colours keep the table's order, so a colour's position in the palette is its ANSI number
  // from 0 to 15.
  for (const auto& c : kAnsi) p.ansi.push_back(color_rgb(c[0], c[1], c[2]));
  return p;
}

// Sets up a blank screen that is complete before any output arrives, so a snapshot can be taken
// right away.
TerminalCore::TerminalCore(const TerminalCoreConfig& config, proto::PaletteState palette)
    : s_(std::make_unique<CoreState>()) {
  CoreState& core = *s_;
  // The size is clamped before anything is built from it, so the rows, the screen and the reported
  // size agree.
  TermSize size = clamp_term_size(config.cols, config.rows);
  core.cols = size.cols;
  core.rows = size.rows;
  // Id 0 is the default attribute, which blank cells and unknown ids fall back to. It is counted
  // as already sent.
  reset_attr_table(core.attr_table, {proto::CellAttr{}});
  core.attrs_sent = 1;
  core.synced.rows.reserve(core.rows);
  for (uint16_t i = 0; i < core.rows; ++i) {
    proto::TerminalRow row{};
    // Line ids start at 1: a screen of 24 rows uses 1 to 24, and the next new line gets 25.
    row.line_id = static_cast<uint64_t>(i) + 1;
    row.wrapped = false;
    core.synced.rows.push_back(std::move(row));
  }
  core.next_line_id = static_cast<uint64_t>(core.rows) + 1;
  core.screen = make_screen_state(core.rows, core.cols);
  core.synced.cursor = proto::CursorState{};
  core.synced.cursor.row = 0;
  core.synced.cursor.col = 0;
  core.synced.cursor.visible = true;
  core.synced.cursor.style = proto::CursorStyle::Block;
  // Each core starts with a flag of its own, so set_incremental_attrs works even if no shared flag
  // is ever given.
  core.incremental_attrs = std::make_shared<std::atomic<bool>>(false);
  core.terminal_run_id = config.terminal_run_id;
  core.retain_capacity = config.retain_capacity;
  core.message_budget = config.message_budget;
  core.palette = std::move(palette);
}

// These are defaulted here, where CoreState is a complete type, as the unique_ptr needs for
// deleting it. A moved-from core has no state, so only assignment and destruction are allowed on
// it.
TerminalCore::TerminalCore(TerminalCore&&) noexcept = default;
TerminalCore& TerminalCore::operator=(TerminalCore&&) noexcept = default;
TerminalCore::~TerminalCore() = default;

CoreState& state_of(TerminalCore& core) { return *core.s_; }
const CoreState& state_of(const TerminalCore& core) { return *core.s_; }

const std::string& TerminalCore::terminal_run_id() const { return s_->terminal_run_id; }
uint64_t TerminalCore::snapshot_id() const { return s_->snapshot_id; }
uint64_t TerminalCore::state_seq() const { return s_->state_seq; }
uint16_t TerminalCore::cols() const { return s_->cols; }
uint16_t TerminalCore::rows() const { return s_->rows; }
bool TerminalCore::alt_screen() const { return s_->synced.alt_screen; }
bool TerminalCore::frozen() const { return s_->frozen; }
void TerminalCore::set_frozen(bool on) { s_->frozen = on; }
void TerminalCore::set_capture_screen_frames(bool on) { s_->capture_screen_frames = on; }
// Replaces the core's own flag, so a change by any holder takes effect here too. The pointer must
// not be null, because set_incremental_attrs dereferences it.
void TerminalCore::share_incremental_attrs(std::shared_ptr<std::atomic<bool>> flag) {
  s_->incremental_attrs = std::move(flag);
}
void TerminalCore::set_incremental_attrs(bool on) { s_->incremental_attrs->store(on); }
bool TerminalCore::incremental() const { return s_->incremental(); }

TerminalCore new_terminal_core(const TerminalCoreConfig& config, proto::PaletteState palette) {
  return TerminalCore(config, std::move(palette));
}

TerminalCore new_terminal_core_with_default_palette(const TerminalCoreConfig& config) {
  return new_terminal_core(config, default_palette());
}

// Rebuilds the index so that an attribute's id is its position in `entries`. If an attribute
// occurs twice, emplace keeps the first, lower id. The overflow mark is left to the caller.
void reset_attr_table(AttrTable& table, std::vector<proto::CellAttr> entries) {
  table.entries = std::move(entries);
  table.index.clear();
  table.recent.clear();
  for (size_t i = 0; i < table.entries.size(); ++i) {
    table.index.emplace(table.entries[i], static_cast<uint32_t>(i));
  }
}

// Returns the attribute's id and appends it when new; existing ids never shift here. In a full
// table a new attribute is shown as the default 0 and the overflow is noted, while known ones
// still resolve.
uint32_t lookup_attr_id(AttrTable& table, const proto::CellAttr& attr) {
  auto it = table.index.find(attr);
  if (it != table.index.end()) return it->second;
  if (table.entries.size() >= kMaxAttrs) {
    table.overflowed = true;
    return 0;
  }
  auto id = static_cast<uint32_t>(table.entries.size());
  table.entries.push_back(attr);
  table.index.emplace(attr, id);
  return id;
}

FlatCell blank_flat_cell() { return FlatCell{0, proto::TerminalCell{" ", 1}}; }

proto::RowCells compress_row_to_runs(const std::vector<FlatCell>& cells) {
  proto::RowCellsBuilder b;
  for (const FlatCell& f : cells) b.add(f.attr_id, f.cell.text, f.cell.width);
  b.finish();
  return b.build();
}

// Returns exactly n cells: extra ones are cut and a short row is padded with blanks, since stored
// rows may leave out trailing blanks.
std::vector<FlatCell> expand_cell_runs(const proto::RowCells& runs, size_t n) {
  std::vector<FlatCell> out;
  out.reserve(n);
  for (const auto& run : runs) {
    for (proto::CellView c : run.cells) {
      if (out.size() >= n) return out;
      out.push_back(FlatCell{run.attr_id, proto::TerminalCell{std::string(c.text), c.width}});
    }
  }
  while (out.size() < n) out.push_back(blank_flat_cell());
  return out;
}

namespace {
// Rewrites the attribute id of every run and leaves the cells alone. One builder serves all rows
// and is cleared for each; an id missing from the map becomes 0.
template <class Rows>
void remap_rows(Rows& rows, const std::unordered_map<uint32_t, uint32_t>& map) {
  proto::RowCellsBuilder b;
  for (auto& row : rows) {
    b.clear();
    for (const auto& run : row.cells) {
      auto it = map.find(run.attr_id);
      b.begin_run();
      for (proto::CellView c : run.cells) b.add_cell(c.text, c.width);
      b.end_run(it == map.end() ? 0 : it->second);
    }
    b.finish();
    row.cells = b.build();
  }
}
}  // namespace

void remap_attr_ids(std::vector<proto::TerminalRow>& rows, const std::unordered_map<uint32_t, uint32_t>& map) {
  remap_rows(rows, map);
}
void remap_attr_ids(std::deque<proto::TerminalRow>& rows, const std::unordered_map<uint32_t, uint32_t>& map) {
  remap_rows(rows, map);
}

// Drops the oldest rows, which are at the front.
void trim_core_history(CoreState& core) {
  uint64_t cap = history_cap_for(core.cols);
  while (core.history.size() > cap) core.history.pop_front();
}

proto::TerminalRow refit_row(const proto::TerminalRow& row, uint16_t cols) {
  // The cells past `cols` go, the padding blanks would be left out again: the first `cols`
  // cells, built the screen's way.
  proto::RowCellsBuilder b;
  // Counts cells across all runs. With `cols` at 3 the cells numbered 0, 1 and 2 are kept; the
  // break leaves only the inner loop, but later runs then stop at their first cell.
  size_t n = 0;
  for (const auto& run : row.cells) {
    for (proto::CellView c : run.cells) {
      if (n++ >= cols) break;
      b.add(run.attr_id, c.text, c.width);
    }
  }
  b.finish();
  return proto::TerminalRow{row.line_id, row.wrapped, b.build()};
}

// Trimming comes first, so rows about to be dropped are not rebuilt.
void refit_core_history(CoreState& core) {
  trim_core_history(core);
  for (auto& row : core.history) row = refit_row(row, core.cols);
}

// Drops attributes no stored row uses and renumbers the rest. With 5 entries of which 0, 2 and 4
// are used, they become 0, 1 and 2. Returns false, with nothing changed, when all are in use.
bool compact_attr_table(CoreState& core) {
  const size_t len = core.attr_table.entries.size();
  std::vector<bool> used(len, false);
  // The default attribute stays at id 0 even if no row uses it, because other code falls back to
  // that id.
  used[0] = true;
  auto mark = [&](const auto& rows) {
    for (const auto& row : rows) {
      for (const auto& run : row.cells) {
        if (run.attr_id < len) used[run.attr_id] = true;
      }
    }
  };
  // Every place that stores attribute ids has to be marked here and remapped below. A store left
  // out would lose its attributes or show the wrong ones.
  mark(core.history);
  mark(core.scrolled.row_objects());
  mark(core.synced.rows);
  for (const auto& e : core.transcript.entries) mark(e.rows.unpack());
  size_t in_use = static_cast<size_t>(std::count(used.begin(), used.end(), true));
  if (in_use >= len) return false;

  std::unordered_map<uint32_t, uint32_t> map;
  std::vector<proto::CellAttr> entries;
  entries.reserve(in_use);
  // Going upwards keeps the entries' order, and the map is complete before any row is rewritten.
  for (size_t i = 0; i < len; ++i) {
    if (!used[i]) continue;
    map.emplace(static_cast<uint32_t>(i), static_cast<uint32_t>(entries.size()));
    entries.push_back(core.attr_table.entries[i]);
  }
  remap_attr_ids(core.history, map);
  remap_attr_ids(core.scrolled.row_objects(), map);
  remap_attr_ids(core.synced.rows, map);
  remap_transcript_attr_ids(core.transcript, map);
  reset_attr_table(core.attr_table, std::move(entries));
  core.attr_table.overflowed = false;
  // Retained patches still hold the old ids and cannot be replayed against the new table. Setting
  // the sent count to 0 marks no entry of the new table as known to the app.
  core.retained_patches.clear();
  core.attrs_sent = 0;
  return true;
}

}  // namespace qv::mirror
