#pragma once
// Terminal diagnostics log lines: patches, snapshots, app input and the first bytes of output. They
// describe what flowed, never what was typed: input shows lengths and byte kinds only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mirror/stream.hpp"
#include "protocol/plain_msg.hpp"

namespace qv::session {

struct RawScan {
  bool csi_r = false;
  bool csi_scroll = false;  // final 'S' or 'T'
  bool alt = false;         // 'h' or 'l' naming mode 47, 1047 or 1049
};
RawScan scan_raw_csi(std::string_view raw);

std::string log_terminal_patch_diag(std::string_view kind, std::string_view raw, const mirror::TerminalCore& core,
                                    const proto::TerminalPatchV2& patch);
std::string terminal_snapshot_diag(std::string_view kind, const proto::TerminalSnapshotV2& snapshot,
                                   const mirror::SnapshotDiag& diag);
std::string terminal_resize_snapshot_diag(std::string_view kind, const proto::TerminalSnapshotV2& snapshot,
                                          const mirror::SnapshotDiag& diag);

// Up to 32 bytes as upper-case hex pairs separated by spaces, then " ..." when there were more.
std::string format_hex_preview(std::string_view bytes);
// The same, but a byte for which `shown(index, byte)` is false reads as "..".
std::string format_hex_preview(std::string_view bytes, const std::function<bool(std::size_t, unsigned char)>& shown);

// "arrow_up" ... "page_down" for a whole event that is exactly that key, else "other".
std::string_view input_control_class(std::string_view bytes);
// Control bytes and the bytes of a leading escape sequence in hex; every other byte (printable
// text, UTF-8) as "..", so typed or pasted text never reaches the log.
std::string input_raw_preview(std::string_view bytes);
std::string log_terminal_input_diag(std::string_view kind, std::string_view stream, std::uint64_t seq,
                                    std::string_view bytes, mirror::InputDecision decision);

}  // namespace qv::session
