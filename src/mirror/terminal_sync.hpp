#pragma once
// Feeding child output, diffing, patch packing and retention, snapshots, resume and resize.
#include <span>

#include "mirror/terminal_core.hpp"
#include "mirror/transcript.hpp"

namespace qv::mirror {

struct DiffResult {
  std::vector<proto::TerminalRow> previous_rows;
  std::string previous_title;
  proto::CursorState previous_cursor{};
  bool previous_alt_screen = false;
  bool previous_bracketed_paste = false;
  bool previous_application_cursor = false;
  bool was_reset = false;
  // Indexes of screen rows whose content differs from the row the app had there.
  std::vector<size_t> changed_rows;
};

struct FeedOutput {
  std::vector<proto::PlainMsg> resync_messages;
  std::vector<proto::TerminalPatchV2> patches;
};

DiffResult diff_screen(TerminalCore& core);
qv::Result<FeedOutput> feed_pty_bytes(TerminalCore& core, std::span<const uint8_t> bytes);

// Patch packing.
struct PatchAttrs {
  std::vector<proto::CellAttr> attrs;
  std::optional<uint32_t> attrs_base_len;
};
PatchAttrs collect_patch_attrs(const TerminalCore& core);
// A patch without ops from `seq` to `seq` on top of `base_snapshot_id`.
proto::TerminalPatchV2 patch_header(const TerminalCore& core, uint64_t base_snapshot_id, uint64_t seq,
                                    PatchAttrs attrs = {});
bool patch_fits_budget(const TerminalCore& core, const std::vector<proto::PatchOp>& ops);
qv::Result<std::vector<proto::TerminalPatchV2>> build_patch_ops(TerminalCore& core, std::vector<proto::PatchOp> ops);
void retain_patch(TerminalCore& core, proto::TerminalPatchV2 patch, std::optional<uint64_t> len = std::nullopt);
void release_acked_patches(TerminalCore& core, const proto::RenderAckV2& ack);

// Snapshots.
struct BootstrapSnapshot {
  proto::TerminalSnapshotV2 snapshot;
  std::vector<proto::TerminalPatchV2> patches;
  uint64_t state_seq = 0;
};
std::vector<proto::TerminalRow> collect_scrollback_window(const TerminalCore& core);
qv::Result<BootstrapSnapshot> encode_bootstrap_snapshot(const TerminalCore& core, uint64_t snapshot_id,
                                                        bool reset_app_cache, std::vector<proto::TerminalRow> window);
qv::Result<std::vector<proto::PlainMsg>> build_resync_snapshot(TerminalCore& core, bool reset_app_cache,
                                                               std::vector<proto::TerminalRow> window);
qv::Result<std::vector<proto::PlainMsg>> build_resync_messages(TerminalCore& core, bool reset_app_cache);
qv::Result<std::optional<std::vector<proto::PlainMsg>>> build_full_history_snapshot(TerminalCore& core, bool& pending);

// Resume and resize.
qv::Result<std::vector<proto::PlainMsg>> resume_terminal_stream(TerminalCore& core, const proto::ResumeV2& resume);
// resume_accepted_v2 first, then the messages.
std::vector<proto::PlainMsg> resume_answer(const TerminalCore& core, std::vector<proto::PlainMsg> messages);
qv::Result<std::vector<proto::PlainMsg>> apply_resize_event(TerminalCore& core, const proto::ResizeEventV2& event);
void resize_terminal_model(TerminalCore& core, uint16_t cols, uint16_t rows);

}  // namespace qv::mirror
