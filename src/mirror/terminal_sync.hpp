#pragma once
// What the owner of a TerminalCore does with it: feeding child output, snapshots, resume,
// resize and acknowledgements. Each call returns the messages to send, in order.
#include <span>

#include "mirror/terminal_core.hpp"
#include "mirror/transcript.hpp"

namespace qv::mirror {

struct FeedOutput {
  std::vector<proto::PlainMsg> resync_messages;
  std::vector<proto::TerminalPatchV2> patches;
};

// May be called with no bytes: it then only diffs.
qv::Result<FeedOutput> feed_pty_bytes(TerminalCore& core, std::span<const uint8_t> bytes);
void release_acked_patches(TerminalCore& core, const proto::RenderAckV2& ack);

// Snapshots.
qv::Result<std::vector<proto::PlainMsg>> build_resync_messages(TerminalCore& core, bool reset_app_cache);
qv::Result<std::optional<std::vector<proto::PlainMsg>>> build_full_history_snapshot(TerminalCore& core, bool& pending);

// Resume and resize.
qv::Result<std::vector<proto::PlainMsg>> resume_terminal_stream(TerminalCore& core, const proto::ResumeV2& resume);
// resume_accepted_v2 first, then the messages.
std::vector<proto::PlainMsg> resume_answer(const TerminalCore& core, std::vector<proto::PlainMsg> messages);
qv::Result<std::vector<proto::PlainMsg>> apply_resize_event(TerminalCore& core, const proto::ResizeEventV2& event);
void resize_terminal_model(TerminalCore& core, uint16_t cols, uint16_t rows);

}  // namespace qv::mirror
