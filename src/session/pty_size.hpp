#pragma once
// The pseudo terminal's size for the size the app asks for.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/pty.hpp"

namespace qv::session {

// The pseudo terminal's size for an app size, limited by the GUI size when there is one.
platform::TermSize effective_pty_size(std::uint16_t cols, std::uint16_t rows, std::optional<platform::TermSize> gui);
std::uint16_t codex_min_columns(std::string_view kind, std::uint16_t cols);

}  // namespace qv::session
