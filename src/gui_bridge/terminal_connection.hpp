#pragma once
// The workspace-terminal connection: the GUI host listens on a loopback port named, with a token,
// in QUORVANE_GUI_WORKSPACE_TERMINAL_ADDR and QUORVANE_GUI_WORKSPACE_TERMINAL_TOKEN. We connect,
// greet with `ready`, forward the workspace shell's events (a heartbeat after each idle second)
// and hand the host's commands to whoever polls take_command().
//
// Threads: a connection thread connects, reconnects after a failed write, and alone writes; each
// connection gets a reader thread that alone reads, on a second handle of the same socket. A
// connection that fails before it has written anything past `ready`, or within a heartbeat of its
// start, counts as a failed attempt: the thread pauses, longer while such failures go on, so a
// host that resets every connection costs no busy loop. A reader waits while the command queue is full, so the host's
// writes wait rather than commands being lost. A reader ends at the connection's end; a line that is not UTF-8, is too
// long or has a wrong token closes the connection, so the host sees its end and the connection thread connects again.
// Each such cause is logged once.
//
// Order across connections: a new connection's reader queues no command that keeps its place in
// line until every earlier connection's reader has ended, so what we read from a connection is
// carried out before anything of a later one and the two never mix. A close or resize waits for
// no earlier connection: the host that reconnects to end or size its shell is heard while the
// shell reads nothing. What an earlier connection still holds then is stale: after a later close
// its lines are dropped, after a later resize its resizes. While kGuiMaxOpenReaders readers run,
// the connection thread waits to connect again.
// send_event and take_command may be called from any thread and never wait.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "gui_bridge/loopback.hpp"
#include "gui_bridge/terminal_protocol.hpp"

namespace qv::gui_bridge {

// Events wait here while the host is away; later ones are dropped until there is room.
inline constexpr std::size_t kGuiEventQueueCapacity = 64;
// One received line, LF included: a full shell input is far smaller; a longer line ends the
// reader as soon as it passes this size.
inline constexpr std::size_t kGuiMaxLineBytes = 524288;
inline constexpr std::size_t kGuiReadChunkBytes = 8192;
// Commands wait here until the session polls (every 20 ms), so the host cannot grow our memory
// without limit. When they are full the reader stops reading until the session has taken some.
inline constexpr std::size_t kGuiMaxQueuedCommands = 1024;
inline constexpr std::size_t kGuiMaxQueuedCommandBytes = 8 * 1024 * 1024;
// Any one line's command fits an empty queue, so a reader waiting for room never waits forever.
static_assert(kGuiMaxLineBytes <= kGuiMaxQueuedCommandBytes);
// Connections whose reader still runs, at most. A reader waits, with the socket it has yet to read,
// until every earlier one has ended: a host that reconnects again and again while the session
// takes nothing would otherwise cost a thread and its descriptors each time. At the bound we
// connect again only once one of them has ended (a close on the newest ends the rest).
inline constexpr std::size_t kGuiMaxOpenReaders = 8;
// Closes and resizes, counted apart: they are taken even while the session holds all the input it
// may, so they never wait behind input; a host that sends more than this at once waits for the
// next poll.
inline constexpr std::size_t kGuiMaxQueuedOvertaking = 64;

// The host's commands waiting for the session: first in, first out, within the bounds. Not
// thread-safe by itself.
class GuiCommandQueue {
 public:
  explicit GuiCommandQueue(std::size_t max_commands = kGuiMaxQueuedCommands,
                           std::size_t max_bytes = kGuiMaxQueuedCommandBytes,
                           std::size_t max_overtaking = kGuiMaxQueuedOvertaking)
      : max_commands_(max_commands), max_bytes_(max_bytes), max_overtaking_(max_overtaking) {}
  bool fits(const GuiWorkspaceTerminalCommand& cmd) const;
  // False, and nothing queued, when the command does not fit.
  bool push(GuiWorkspaceTerminalCommand cmd);
  // The oldest command. Without `input_room` (the taker holds all the input it may) the oldest
  // close or resize instead, ahead of what waits before it; a close taken so drops what waits
  // before it, which was for the shell it ends.
  std::optional<GuiWorkspaceTerminalCommand> pop(bool input_room = true);
  std::size_t size() const { return commands_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  void taken(const GuiWorkspaceTerminalCommand& cmd);

  std::size_t max_commands_;
  std::size_t max_bytes_;
  std::size_t max_overtaking_;
  std::deque<GuiWorkspaceTerminalCommand> commands_;
  std::size_t in_line_ = 0;     // commands that keep their place
  std::size_t overtaking_ = 0;  // closes and resizes
  std::size_t bytes_ = 0;       // input bytes held
};

struct WorkspaceTerminalOptions {
  ConnectPolicy connect;
  // After a failed connect, and after the first connection in a row that failed before it wrote
  // anything past `ready`; each further such connection doubles it, up to `max_retry_pause`.
  std::chrono::milliseconds retry_pause{100};
  // A host that resets every connection costs one connection per this; a host that restarts is
  // reached again within it.
  std::chrono::milliseconds max_retry_pause{5000};
  std::chrono::milliseconds heartbeat{1000};     // idle time before a heartbeat
  std::chrono::milliseconds read_timeout{2000};  // a pause in a line is not an error
};

struct WorkspaceTerminalShared;

class WorkspaceTerminal {
 public:
  // Starts the connection thread. The destructor stops it and every reader and waits for them.
  WorkspaceTerminal(GuiSocketAddr addr, std::string token, WorkspaceTerminalOptions options = {});
  ~WorkspaceTerminal();
  WorkspaceTerminal(const WorkspaceTerminal&) = delete;
  WorkspaceTerminal& operator=(const WorkspaceTerminal&) = delete;

  // The terminal of these variables, or none when the address is absent, not a numeric loopback
  // address, or the token is absent or empty.
  static std::unique_ptr<WorkspaceTerminal> from_env(const Env& env, WorkspaceTerminalOptions options = {});

  // Offers the event without waiting; false when it was dropped (queue full, thread ended).
  bool send_event(GuiWorkspaceTerminalEvent event);
  // The oldest queued command; without `input_room`, only a close or resize (GuiCommandQueue::pop).
  std::optional<GuiWorkspaceTerminalCommand> take_command(bool input_room = true);

 private:
  std::shared_ptr<WorkspaceTerminalShared> shared_;
};

}  // namespace qv::gui_bridge
