#pragma once
// What the relay session asks of a desktop GUI host (`GuiHost`, handed in by whoever runs the
// session): its first size, its size, the host's workspace-terminal commands (moved into the
// session every 20 ms and applied to the workspace shell) and the shell's events.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "gui_bridge/terminal_protocol.hpp"
#include "mirror/stream.hpp"
#include "platform/pty.hpp"
#include "workspace/shells.hpp"

namespace qv::workspace {
class WorkspaceService;
}

namespace qv::session {

// The session's first size: `word` (columns << 16 | rows, as the host gave it) for the banner and
// the console input pump, `pty` clamped for the pseudo terminal.
struct FirstSize {
  enum class Source { GuiHost, SizeVariables, Default };
  std::uint32_t word = 0;
  platform::TermSize pty;
  Source source = Source::Default;
};
// Where the first size came from, for the log: "the GUI host", "QUORVANE_GUI_BRIDGE_COLS/ROWS",
// "the default until the app sends its size".
std::string_view first_size_source_text(FirstSize::Source source);
// The host's size when it holds one, else the size variables' when both were usable, else
// 80 x 24.
FirstSize first_terminal_size(std::optional<platform::TermSize> host, std::optional<platform::TermSize> variables);

// A desktop GUI host that may drive the session. This base class is no host: the bridge is off,
// there is no host size, shell events go nowhere and no command comes. Whoever runs the session
// hands in the real one.
//
// Threads: size() from any thread; the rest from the relay loop. Nothing here may block.
class GuiHost {
 public:
  virtual ~GuiHost() = default;
  // Bridge mode: the host drives the run (it types through a pipe and fixes the theme).
  virtual bool drives() const { return false; }
  // The host's size as it last gave it.
  virtual std::optional<platform::TermSize> size() const { return std::nullopt; }
  // Taken once, when the session starts.
  virtual FirstSize first_size() { return first_terminal_size(std::nullopt, std::nullopt); }
  // From now on the host's resizes show in size(); `first` is the size the session started at.
  virtual void follow_resizes(platform::TermSize /*first*/) {}
  // The session that followed them ended: size() keeps the last size, and what followed them is
  // stopped and joined (it wakes at once; at most one read of the host's small file is waited for).
  virtual void stop_following_resizes() {}
  // An event of the workspace shell, for the host's workspace terminal.
  virtual void shell_event(const mirror::WorkspaceShellEvent& /*event*/) {}
  // The oldest of the host's waiting workspace-terminal commands. Without `input_room` (the
  // session holds all the host's input it may) only a close or resize, which wait behind no input.
  virtual std::optional<gui_bridge::GuiWorkspaceTerminalCommand> take_command(bool /*input_room*/) {
    return std::nullopt;
  }
};

// What became of a host command: carried out, or input the shell's queue has no room for yet
// (nothing of it was taken; it is offered again as the shell reads).
enum class GuiCommandOutcome { Done, ShellFull };

// The workspace shell as the GUI host's commands drive it (the same shell the app sees).
// Called from the output task only.
class GuiShellControl {
 public:
  virtual ~GuiShellControl() = default;
  // Reuses the first listed shell, else creates one of `cols` x `rows`.
  virtual Result<void> open_shell(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual Result<GuiCommandOutcome> write_live_shell_input(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void> resize_live_shell(std::uint16_t cols, std::uint16_t rows) = 0;
  // No live shell is no error.
  virtual Result<void> close_live_shell() = 0;
};

// The shells of the session's workspace service; a refusal carries the workspace's message.
std::shared_ptr<GuiShellControl> workspace_gui_shells(std::shared_ptr<workspace::WorkspaceService> service);

// attach opens an 80 x 24 shell (or reuses one), detach does nothing, input, resize and close go
// to the live shell.
Result<GuiCommandOutcome> apply_gui_terminal_command(GuiShellControl* shells,
                                                     const gui_bridge::GuiWorkspaceTerminalCommand& cmd);

// Host commands the session holds at most, counted from the bridge to the shell's queue: as many
// as the bridge queues, so a shell that keeps up gets a whole tick's commands at once, and input
// bytes as many as the shell's own queue holds, so one queue's worth waits in the session at most.
// A close or resize is taken past these bounds: it waits behind no input.
inline constexpr std::size_t kGuiCommandsInFlight = 1024;
inline constexpr std::size_t kGuiCommandBytesInFlight = workspace::kShellInputBacklogBytes;

// The host's commands handed to the session and not yet carried out (or dropped) by it. While
// they are at a bound no more are taken from the bridge: its queue fills, its reader stops
// reading, and the host's writes wait. So a shell that reads nothing holds the host back.
//
// Threads: take() from the forwarder, done() from the output task; neither waits.
class GuiCommandsInFlight {
 public:
  explicit GuiCommandsInFlight(std::size_t max_commands = kGuiCommandsInFlight,
                               std::size_t max_bytes = kGuiCommandBytesInFlight)
      : max_commands_(max_commands), max_bytes_(max_bytes) {}
  // The host's oldest waiting command, counted until done(); while at a bound, only a close or
  // resize. After a close taken so, none until the session is below its bounds again: what came
  // after the close was sent for the next shell (an attach, then its resize), and keeps its order.
  std::optional<gui_bridge::GuiWorkspaceTerminalCommand> take(GuiHost& host);
  void done(const gui_bridge::GuiWorkspaceTerminalCommand& cmd);

 private:
  std::size_t max_commands_;
  std::size_t max_bytes_;
  bool closed_past_bounds_ = false;  // the forwarder's alone
  std::atomic<std::size_t> commands_{0};
  std::atomic<std::size_t> bytes_{0};
};

// started {shell_id}, output {shell_id, bytes} or exit {shell_id, code}.
gui_bridge::GuiWorkspaceTerminalEvent gui_event_for(const mirror::WorkspaceShellEvent& event);

// Every `period` (the first tick at once) hands each queued host command to `deliver`, in order;
// ends when `deliver` refuses one, or at the first tick that finds `closed()` true (the session's
// event channel closed), so it ends with the output task even when the host sends nothing.
using GuiCommandSource = std::function<std::optional<gui_bridge::GuiWorkspaceTerminalCommand>()>;
boost::asio::awaitable<Result<void>> forward_gui_bridge_events(
    std::function<bool(gui_bridge::GuiWorkspaceTerminalCommand)> deliver, GuiCommandSource take,
    std::function<bool()> closed, std::chrono::milliseconds period = std::chrono::milliseconds(20));

}  // namespace qv::session
