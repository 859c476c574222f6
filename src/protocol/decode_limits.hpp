#pragma once
// What one received message may cost once decoded. Its bytes are bounded before it gets here (a
// relay frame, then at most what a payload may inflate to), but one byte on the wire can become
// an object of tens of bytes: an empty string in a list is one byte there and a 32-byte string
// here. So every list is held to a cap of its own at its header, before anything of it is
// reserved or read, and all the objects of one message to one budget.
#include <cstdint>

#include "protocol/compression.hpp"

namespace qv::proto {

// The decoded objects of one message, counted as they are made (a list's items at its header,
// text and bytes by their length): no more than the message may inflate to. Text and bytes
// decode one to one; what costs more than its bytes is a mass of tiny items made to cost.
inline constexpr uint64_t kMaxDecodedBytes = kMaxDecompressedPayload;

// A list without a cap of its own (the answers and events the program sends, read back by its
// tests and tools): none the program writes comes near a million items.
inline constexpr uint64_t kMaxListItems = 1u << 20;

// The paths of git_stage, git_unstage and git_discard: git takes them on its command line, whose
// usual limit of 2 MiB holds no more than 65536 paths of even 23 bytes (each path costs its
// bytes, a NUL and an 8-byte pointer there).
inline constexpr uint64_t kMaxRequestPaths = 65536;

// The versions of a hello or a rejection: the protocol has had two; room for many more.
inline constexpr uint64_t kMaxProtocolVersions = 256;

// The capabilities of a hello: ten are known, and a newer peer may offer many more, which are
// dropped.
inline constexpr uint64_t kMaxCapabilities = 256;

// The cells of a row or of a run, and a row's runs: at most one per column, and a terminal has
// at most 65535 columns (its width is a u16).
inline constexpr uint64_t kMaxRowCells = 65535;

// The rows of a snapshot's screen or scrollback window and of a scrolled-in append: a screen
// has at most 65535 rows, and the window the mirror sends is far shorter.
inline constexpr uint64_t kMaxRows = 65535;

// The attributes of a snapshot, patch or transcript chunk: the mirror's table holds at most
// 4096, and a patch carries only its newer ones.
inline constexpr uint64_t kMaxAttrs = 65536;

// The indexed colours of a palette: 256 on every terminal the mirror models.
inline constexpr uint64_t kMaxPaletteColors = 4096;

// The operations of one patch: two per row of the largest screen, and no more than the decoded-
// size budget holds with room left for their contents (checked where PatchOp is defined), so a
// longer list is refused for its count at its header, never half-read and then for its size.
inline constexpr uint64_t kMaxPatchOps = 1u << 17;

// The entries of one transcript chunk: the mirror keeps 2000 at most.
inline constexpr uint64_t kMaxTranscriptEntries = 65536;

}  // namespace qv::proto
