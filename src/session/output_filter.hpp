#pragma once
// Splits the child's output between the local console, the app, and answers written back to
// the child.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"  // decode_utf8_char
#include "session/theme.hpp"

namespace qv::session {

inline constexpr std::size_t kMaxFilterCarry = 65536;

struct OutputFilterState {
  std::string carry;                          // unfinished CSI/OSC/DCS from the previous chunk
  std::optional<PaletteState> query_palette;  // none: colour queries are not answered
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool tui_agent = false;  // codex/opencode: answer cursor and size queries, keep the alternate screen local
};

struct FilterOutput {
  std::string local;
  std::string remote;
  std::string replies;
  bool operator==(const FilterOutput&) const = default;
};

FilterOutput split_pty_output(OutputFilterState& state, std::string_view chunk);

// A decimal u16 with one optional leading "+"; none for anything else.
std::optional<std::uint16_t> parse_u16_param(std::string_view s);

// ESC[? ... h|l naming mode 47, 1047 or 1049.
bool is_alt_screen_mode(std::string_view csi);
// An ESC[? ... h|l without its 1004 parameters; none when nothing is left or it is no such CSI.
std::optional<std::string> drop_focus_reporting_mode(std::string_view csi);

// Where an escape sequence starting at `pos` (an ESC) ends: one past its last byte for a complete
// CSI/OSC/DCS, npos when it has no end in `data`, 0 when it is no CSI/OSC/DCS.
std::size_t find_control_string_end(std::string_view data, std::size_t pos);

}  // namespace qv::session
