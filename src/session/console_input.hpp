#pragma once
// The local keyboard during a paired session: a thread reads the console, filters it, switches
// Local/Remote on Ctrl+G, applies the Ctrl-C rule and writes the rest into the pseudo terminal;
// in Local mode it also follows the local terminal's resizes (SIGWINCH, see
// platform/terminal_resize.hpp).
// The session stops and joins it at its end, so it never eats a keystroke after the session.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/event.hpp"
#include "platform/process.hpp"
#include "platform/terminal_resize.hpp"
#include "session/child_launch.hpp"
#include "session/input_filter.hpp"
#include "session/local_run.hpp"
#include "session/mode_banner.hpp"
#include "session/pty_input.hpp"

namespace qv::session {

struct SessionContext;

// One Ctrl+G: flips the mode and sends what the switch needs. Local mode takes the GUI host's
// size, else the local terminal's (`console_terminal`), else the first.
void toggle_mode(SessionContext& ctx);

// The local terminal was resized: followed while it drives the child (Local mode) unless the GUI
// host gave a size; Remote mode keeps the app's.
void follow_terminal_size(SessionContext& ctx);

// Reads `in_fd` until end of input, an error, a kill by the Ctrl-C rule, or `stop`. With
// `resizes`, a resize of the local terminal is followed while it drives the child.
void local_input_pump(SessionContext& ctx, int in_fd, const platform::WakeEvent& stop,
                      const platform::TerminalResizeWatch* resizes = nullptr);

class ConsoleInputThread {
 public:
  ConsoleInputThread() = default;
  // Stops a thread that is still there without waiting for it.
  ~ConsoleInputThread() { request_stop(); }
  Result<void> start(std::shared_ptr<SessionContext> ctx, int in_fd);
  // Wakes the thread, which then ends at once: it only ever waits for the keyboard, for the stop,
  // or for room in the child's input (closing that releases it).
  void request_stop();
  SessionThread& thread() { return thread_; }
  // request_stop() and join: blocks, so not for the event loop.
  void stop();

 private:
  std::shared_ptr<platform::WakeEvent> stop_;
  SessionThread thread_;
};

}  // namespace qv::session
