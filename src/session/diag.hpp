#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qv::session {

// Up to 32 bytes as upper-case hex pairs separated by spaces, then " ..." when there were more.
std::string format_hex_preview(std::string_view bytes);
// The same, but a byte for which `shown(index, byte)` is false reads as "..".
std::string format_hex_preview(std::string_view bytes, const std::function<bool(std::size_t, unsigned char)>& shown);

}  // namespace qv::session
