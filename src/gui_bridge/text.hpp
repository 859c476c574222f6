#pragma once
// Unicode white space (the White_Space property) for texts the GUI host writes: trimming and
// splitting. Inputs must be valid UTF-8.
#include <string_view>
#include <vector>

namespace qv::gui_bridge {

bool is_unicode_white_space(char32_t c);

std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);
// Tokens between runs of white space, at most `max_tokens` of them.
std::vector<std::string_view> split_unicode_space(std::string_view text, std::size_t max_tokens);

}  // namespace qv::gui_bridge
