#pragma once
// Splitting and end-trimming texts the GUI host writes at runs of Unicode white space (the
// White_Space property). Inputs must be valid UTF-8.
#include <cstddef>
#include <string_view>
#include <vector>

namespace qv::gui_bridge {

std::string_view trim_unicode_space_end(std::string_view text);
// Tokens between runs of white space, at most `max_tokens` of them.
std::vector<std::string_view> split_unicode_space(std::string_view text, std::size_t max_tokens);

}  // namespace qv::gui_bridge
