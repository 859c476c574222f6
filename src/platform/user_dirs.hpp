#pragma once
// Where the user's configuration lives, by this platform's rules (on Linux the XDG base
// directories). Other platforms' rules (APPDATA, USERPROFILE) belong beside these, not in the
// stores that use them.
#include <filesystem>

#include "base/env.hpp"
#include "base/result.hpp"

namespace qv::platform {

// $XDG_CONFIG_HOME when it is an absolute path (an empty or relative value is ignored, as the
// XDG rules say: it would put the files wherever the program happens to start), else
// $HOME/.config, HOME used as given when it is an absolute path (a relative one counts as unset,
// for the same reason). Creates nothing.
// Error: "HOME is not set and XDG_CONFIG_HOME is not an absolute path".
Result<std::filesystem::path> user_config_home(const Env& env);

}  // namespace qv::platform
