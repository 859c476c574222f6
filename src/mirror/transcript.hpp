#pragma once
// The transcript ring of a stream: scrolled rows and whole-screen frames the app pages through.
#include "mirror/terminal_core.hpp"

namespace qv::mirror {

uint64_t now_unix_ms();

// `len` is the entry's predicted length when the caller already knows it.
void push_transcript_entry(TranscriptRing& ring, TranscriptEntry entry, std::optional<uint64_t> len = std::nullopt);
bool pop_transcript_entry(TranscriptRing& ring);
void capture_screen_frame(TranscriptRing& ring, proto::TerminalTranscriptEntryKind kind,
                          const std::vector<proto::TerminalRow>& rows, uint64_t state_seq,
                          const std::string& terminal_run_id, uint16_t cols);
void forget_screen_frame(TranscriptRing& ring);
proto::TranscriptChunkV2 build_transcript_chunk(const TerminalCore& core, const proto::RequestTranscriptV2& request);
// Rewrites attr ids of every stored row (after a compaction) and recounts the sizes.
void remap_transcript_attr_ids(TranscriptRing& ring, const std::unordered_map<uint32_t, uint32_t>& map);

}  // namespace qv::mirror
