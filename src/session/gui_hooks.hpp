#pragma once
// What the relay session asks of a desktop GUI host (`GuiHost`, handed in by whoever runs the
// session): its first size, its size, the host's workspace-terminal commands (moved into the
// session every 20 ms and applied to the workspace shell) and the shell's events.
#include <boost/asio/awaitable.hpp>

#include <chrono>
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
  // The oldest of the host's waiting workspace-terminal commands.
  virtual std::optional<gui_bridge::GuiWorkspaceTerminalCommand> take_command() { return std::nullopt; }
};

// The workspace shell as the GUI host's commands drive it (the same shell the app sees).
// Called from the output task only.
class GuiShellControl {
 public:
  virtual ~GuiShellControl() = default;
  // Reuses the first listed shell, else creates one of `cols` x `rows`.
  virtual Result<void> open_shell(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual Result<void> write_live_shell_input(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void> resize_live_shell(std::uint16_t cols, std::uint16_t rows) = 0;
  // No live shell is no error.
  virtual Result<void> close_live_shell() = 0;
};

// The shells of the session's workspace service; a refusal carries the workspace's message.
std::shared_ptr<GuiShellControl> workspace_gui_shells(std::shared_ptr<workspace::WorkspaceService> service);

// attach opens an 80 x 24 shell (or reuses one), detach does nothing, input, resize and close go
// to the live shell.
Result<void> apply_gui_terminal_command(GuiShellControl* shells, const gui_bridge::GuiWorkspaceTerminalCommand& cmd);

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
