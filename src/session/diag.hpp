#pragma once
#include <string>
#include <string_view>

namespace qv::session {

// Up to 32 bytes as upper-case hex pairs separated by spaces, then " ..." when there were more.
std::string format_hex_preview(std::string_view bytes);

}  // namespace qv::session
