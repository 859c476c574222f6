#pragma once
// The workspace shells of one project: at most one live shell at a time, each an interactive
// shell on a pseudo terminal in the project root, and the events the session mirrors them with.
//
// Threading: every member may be called from any thread and none waits on a shell, so the
// session's tasks may call them directly. Each shell has two threads of its own, neither joined:
// - its reader ("qv-shell-N") reads the output into a queue of kShellQueueChunks chunks and stops
//   reading while the queue is full (back-pressure until the next poll, never loss); when the
//   output ends or the shell is closed it makes sure the shell has ended and reaps it;
// - its input writer ("qv-shell-N-in") writes queued input, so input for a shell that reads
//   nothing waits in a bounded queue instead of blocking the caller.
// Closing a shell wakes both, so they end (and free the terminal) even while a background job
// of the shell still holds it.
// Locks: creation before the shell table, the table before a shell's state; the pending-exit
// queue is never held with another. Only creation waits for a shell to start.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"
#include "workspace/project_paths.hpp"

namespace qv::workspace {

// Live shells per project.
inline constexpr std::size_t kShellLimit = 1;
// Bytes one read of a shell's output takes: the largest Output chunk.
inline constexpr std::size_t kShellReadBytes = 32768;
// Chunks a shell's reader queues before it stops reading: at most 2 MiB waits per shell.
inline constexpr std::size_t kShellQueueChunks = 64;
// Input a shell has not read yet, above which more is refused "workspace is busy": a paste of a
// whole relay frame may wait, more would only pile up in memory.
inline constexpr std::size_t kShellInputBacklogBytes = 1u << 20;
// How long a closed shell (or one whose terminal has ended) has to exit after SIGHUP before its
// process group gets SIGKILL.
inline constexpr std::chrono::milliseconds kShellCloseGrace{300};

namespace shell_event {
struct Started {
  proto::ShellDescriptor descriptor;
  bool operator==(const Started&) const = default;
};
struct Output {
  std::string shell_id;
  std::vector<uint8_t> bytes;  // one chunk as read: never joined or split
  bool operator==(const Output&) const = default;
};
struct Exit {
  std::string shell_id;
  std::optional<int32_t> code;  // always absent
  bool operator==(const Exit&) const = default;
};
}  // namespace shell_event
using ShellEvent = std::variant<shell_event::Started, shell_event::Output, shell_event::Exit>;

struct ShellOptions {
  // The environment a new shell starts from, read at each creation; the shell is its $SHELL
  // (else /bin/sh). None: this process's own environment.
  std::function<std::vector<std::string>()> environment;
};

class ShellManager {
 public:
  // Shells start in `root` as opened.
  explicit ShellManager(ProjectRoot root, ShellOptions options = {});
  // Closes every shell that is still open.
  ~ShellManager();
  ShellManager(const ShellManager&) = delete;
  ShellManager& operator=(const ShellManager&) = delete;

  // Starts a new shell of cols x rows (0 counts as 1) with the next id "shell-N" of this process,
  // titled "Shell K" with K = shells in the table + 1. "workspace is busy" at the limit.
  WsResult<proto::ShellSnapshot> create_shell(uint16_t cols, uint16_t rows);
  // The first listed shell as it is (its size untouched), else a new one.
  WsResult<proto::ShellSnapshot> handle_shell_create(uint16_t cols, uint16_t rows);
  WsResult<proto::ShellDescriptor> create_or_reuse_shell_descriptor(uint16_t cols, uint16_t rows);

  // Shells whose output has not ended, by title (bytewise).
  std::vector<proto::ShellDescriptor> list_shells();
  // A shell whose output has not ended, if any.
  std::optional<std::string> find_live_shell_id();

  // Queues the bytes for the live shell; "workspace is busy" while its unread input is at
  // kShellInputBacklogBytes, "workspace I/O failed" once its terminal refuses input.
  WsResult<void> write_live_shell_input(std::span<const uint8_t> bytes);
  WsResult<void> resize_live_shell(uint16_t cols, uint16_t rows);
  WsResult<void> resize_shell(const std::string& id, uint16_t cols, uint16_t rows);

  // Takes the shell out of the table, hangs it up and queues its Exit (once) for the next poll.
  WsResult<void> close_shell(const std::string& id);
  // No live shell is no error.
  WsResult<void> close_live_shell();
  WsResult<void> close_all_shells();

  // The events since the last poll: Exits of closed shells first, then per shell (ended ones
  // first) its Started once, its queued chunks and, when its output has ended, its Exit, after
  // which it leaves the table. Never waits.
  std::vector<ShellEvent> poll_shell_events();

 private:
  struct Shell;
  using ShellPtr = std::shared_ptr<Shell>;

  WsResult<ShellPtr> get_shell(const std::string& id);

  ProjectRoot root_;
  ShellOptions options_;
  // Held through a whole creation, starting the shell included.
  std::mutex creating_mu_;
  std::mutex sessions_mu_;
  // In creation order.
  std::vector<std::pair<std::string, ShellPtr>> sessions_;
  std::mutex pending_mu_;
  std::vector<ShellEvent> pending_events_;
};

}  // namespace qv::workspace
