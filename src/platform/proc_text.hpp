#pragma once
// Splitting the blank-separated tables the kernel writes under /proc.
#include <string_view>
#include <vector>

namespace qv::platform {

// The runs of `text` between blanks (space, tab, line feed).
std::vector<std::string_view> split_proc_fields(std::string_view text);

}  // namespace qv::platform
