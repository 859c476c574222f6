#pragma once
// The workspace shells of one project and the events the session mirrors them with. The shell
// table is not built yet: there are never any shells, so polls are empty and closing does nothing.
//
// Threading: every member may be called from any thread; the manager guards its own state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"

namespace qv::workspace {

namespace shell_event {
struct Started {
  proto::ShellDescriptor descriptor;
};
struct Output {
  std::string shell_id;
  std::vector<uint8_t> bytes;  // one chunk as read
};
struct Exit {
  std::string shell_id;
  std::optional<int32_t> code;
};
}  // namespace shell_event
using ShellEvent = std::variant<shell_event::Started, shell_event::Output, shell_event::Exit>;

class ShellManager {
 public:
  explicit ShellManager(std::string root);
  // Closes every shell that is still open.
  ~ShellManager();
  ShellManager(const ShellManager&) = delete;
  ShellManager& operator=(const ShellManager&) = delete;

  // The events since the last poll, oldest first.
  std::vector<ShellEvent> poll_shell_events();
  std::vector<proto::ShellDescriptor> list_shells();
  // A shell that has not exited, if any.
  std::optional<std::string> find_live_shell_id();
  WsResult<void> close_all_shells();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::workspace
