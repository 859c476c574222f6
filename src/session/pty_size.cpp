/*
 * Fits the size the app asks for to the GUI's, side by side, and then to the terminal's own
 * limits.
 */
#include "session/pty_size.hpp"

#include <algorithm>

#include "session/state.hpp"

namespace qv::session {

platform::TermSize effective_pty_size(std::uint16_t cols, std::uint16_t rows, std::optional<platform::TermSize> gui) {
  std::uint32_t c = cols, r = rows;
  if (gui && gui->cols && gui->rows) {
    c = std::min<std::uint32_t>(c, gui->cols);
    r = std::min<std::uint32_t>(r, gui->rows);
  }
  return clamp_term_size(c, r);
}

std::uint16_t codex_min_columns(std::string_view kind, std::uint16_t cols) {
  // For this kind 40 becomes 53 and 80 stays.
  return kind == "codex" ? std::max<std::uint16_t>(cols, 53) : cols;
}

}  // namespace qv::session
