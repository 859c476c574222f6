#pragma once
// Redraws the codex start-up card at the current terminal width: the card is drawn once for the
// width at start, and a later width change would leave its box broken.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::session {

struct CodexCardState {
  std::string lookahead;  // bytes that may begin the top-left corner
  std::string card;       // the card being collected
  std::string line;       // bytes passed on since the last line feed, at most 4096
  std::uint64_t cards_normalized = 0;
  bool enabled = false;
  bool collecting = false;
  bool seen_newline = false;
  bool card_has_bottom = false;  // "╰" seen in `card`; kept as bytes arrive so lines stay O(1)
};

std::string reflow_codex_welcome(CodexCardState& state, std::string_view chunk, std::uint16_t cols);

// Held-back bytes at the end of output (lookahead, then the card), leaving the state empty.
std::string take_held_card_bytes(CodexCardState& state);

// Visible text of terminal bytes: escape sequences and CR removed, LF kept, undecodable bytes skipped.
std::string strip_ansi_to_text(std::string_view bytes);
std::string build_card_border_line(std::string_view line, std::size_t width, std::string_view left,
                                   std::string_view right);

}  // namespace qv::session
