#include "workspace/shells.hpp"

namespace qv::workspace {

struct ShellManager::State {
  std::string root;
};

ShellManager::ShellManager(std::string root) : state_(std::make_shared<State>(State{std::move(root)})) {}
ShellManager::~ShellManager() { (void)close_all_shells(); }

std::vector<ShellEvent> ShellManager::poll_shell_events() { return {}; }
std::vector<proto::ShellDescriptor> ShellManager::list_shells() { return {}; }
std::optional<std::string> ShellManager::find_live_shell_id() { return std::nullopt; }
WsResult<void> ShellManager::close_all_shells() { return {}; }

}  // namespace qv::workspace
