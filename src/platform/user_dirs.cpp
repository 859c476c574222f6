#include "platform/user_dirs.hpp"

namespace qv::platform {

Result<std::filesystem::path> user_config_home(const Env& env) {
  if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  // A relative HOME counts as unset for the same reason.
  if (auto home = env.get("HOME"); home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / ".config";
  }
  return fail("HOME is not set and XDG_CONFIG_HOME is not an absolute path");
}

}  // namespace qv::platform
