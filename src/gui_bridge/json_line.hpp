#pragma once
// The host's lines are written by hand, so their keys keep a fixed order and their bytes are
// exactly ours: compact JSON, strings escaped as JSON requires with lower-case \u00xx.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qv::gui_bridge {

// Appends `text` as a JSON string. Text that is not valid UTF-8 cannot be written as JSON: an
// error, and `out` is left as it was.
Result<void> append_json_string(std::string& out, std::string_view text);

}  // namespace qv::gui_bridge
