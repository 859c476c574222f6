#pragma once
// What a TerminalCore holds: the screen that follows the child's output and everything the
// app has been told about it. Only the mirror's own code, its tests and test tools read this;
// everyone else goes through TerminalCore and the operations of terminal_sync.hpp.
#include <span>

#include "mirror/scrolled_rows.hpp"
#include "mirror/terminal_core.hpp"
#include "mirror/terminal_sync.hpp"

namespace qv::mirror {

// The screen as the app holds it (or is about to): rows top to bottom, cursor, title, modes.
struct Frame {
  std::vector<proto::TerminalRow> rows;
  proto::CursorState cursor{};
  std::string title;
  bool alt_screen = false;
  bool bracketed_paste = false;
  bool application_cursor = false;
};

struct CoreState {
  std::string terminal_run_id;
  proto::PaletteState palette;
  AttrTable attr_table;
  std::deque<proto::TerminalRow> history;
  // The rows the last diff took as they scrolled off.
  ScrolledRows scrolled;
  TranscriptRing transcript;
  // What the app holds of the screen.
  Frame synced;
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
  uint16_t cols = 1;
  uint16_t rows = 1;
  bool frozen = false;
  bool capture_screen_frames = false;
  uint64_t message_budget = kMessageBudget;
  // Scratch for building rows, reused from row to row.
  proto::RowCellsBuilder row_builder;

  bool incremental() const { return incremental_attrs && incremental_attrs->load(std::memory_order_relaxed); }
  uint64_t take_line_id() {
    const uint64_t id = next_line_id;
    next_line_id = qv::sat_add(next_line_id, 1);
    return id;
  }
};

CoreState& state_of(TerminalCore& core);
const CoreState& state_of(const TerminalCore& core);

void trim_core_history(CoreState& core);
void refit_core_history(CoreState& core);

// Drops unused attribute ids and renumbers the rest densely in their old order, rewriting
// every stored row. Empties the retained ring and sets attrs_sent to 0. Returns false (and
// changes nothing) when every entry is in use.
bool compact_attr_table(CoreState& core);

// ---- feeding and diffing ----

struct DiffResult {
  Frame previous;
  bool was_reset = false;
};
// Takes the screen's new state into `synced` (unchanged rows keep their line ids) and its
// scrolled rows into `history` and `scrolled`; returns the frame the app had.
DiffResult diff_screen(CoreState& core);
// The operations that turn `before` into `after`: replace_row for each row that differs (by
// wrap flag and runs; line ids do not count), then cursor, title, alternate screen and modes.
std::vector<proto::PatchOp> diff_frames(const Frame& before, const Frame& after);
qv::Result<FeedOutput> feed_pty_bytes(CoreState& core, std::span<const uint8_t> bytes);

// ---- patch packing ----

struct PatchAttrs {
  std::vector<proto::CellAttr> attrs;
  std::optional<uint32_t> attrs_base_len;
};
PatchAttrs collect_patch_attrs(const CoreState& core);
// A patch without ops from `seq` to `seq` on top of `base_snapshot_id`.
proto::TerminalPatchV2 patch_header(const CoreState& core, uint64_t base_snapshot_id, uint64_t seq,
                                    PatchAttrs attrs = {});
bool patch_fits_budget(const CoreState& core, const std::vector<proto::PatchOp>& ops);
qv::Result<std::vector<proto::TerminalPatchV2>> build_patch_ops(CoreState& core, std::vector<proto::PatchOp> ops);
void retain_patch(CoreState& core, proto::TerminalPatchV2 patch, std::optional<uint64_t> len = std::nullopt);

// ---- snapshots ----

struct BootstrapSnapshot {
  proto::TerminalSnapshotV2 snapshot;
  std::vector<proto::TerminalPatchV2> patches;
  uint64_t state_seq = 0;
};
std::vector<proto::TerminalRow> collect_scrollback_window(const CoreState& core);
qv::Result<BootstrapSnapshot> encode_bootstrap_snapshot(const CoreState& core, uint64_t snapshot_id,
                                                        bool reset_app_cache, std::vector<proto::TerminalRow> window);
qv::Result<std::vector<proto::PlainMsg>> build_resync_snapshot(CoreState& core, bool reset_app_cache,
                                                               std::vector<proto::TerminalRow> window);
qv::Result<std::vector<proto::PlainMsg>> build_resync_messages(CoreState& core, bool reset_app_cache);

}  // namespace qv::mirror
