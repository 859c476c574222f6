#pragma once
// Unicode text helpers of listing and search.
#include <string>
#include <string_view>

namespace qv::workspace {

// Full lower-casing of valid UTF-8: the simple mappings, U+0130 as "i" + U+0307, and capital
// sigma as final sigma at the end of a word. Invalid sequences pass through unchanged.
std::string lowercase_full(std::string_view text);

}  // namespace qv::workspace
