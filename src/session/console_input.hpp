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
#include "session/channels.hpp"
#include "session/gui_hooks.hpp"
#include "session/pty_input.hpp"
#include "session/session_events.hpp"
#include "session/session_observer.hpp"
#include "session/shared_state.hpp"
#include "session/state.hpp"
#include "session/title.hpp"

namespace qv::session {

// What the console input thread uses of the session, each part shared with the runner.
struct ConsoleInputParts {
  // The child: its input, and its kill by the Ctrl-C rule.
  std::string kind;
  KindSwitches switches{};
  platform::ChildProcess child;
  std::shared_ptr<SharedPtyMaster> pty_master;
  std::shared_ptr<PtyInput> pty_input;
  // Local/Remote and the sizes a switch applies.
  std::shared_ptr<SharedControlState> control;
  std::shared_ptr<PtySizeCells> pty_size;
  std::shared_ptr<GuiHost> gui;
  // Told the applied sizes.
  std::shared_ptr<SessionObserver> observer;
  // The local keyboard when it is a terminal (else -1): Local mode takes and follows its size.
  int console_terminal = -1;
  // The mode banner: the first size, as the banner shows it, and its labels.
  std::uint32_t first_size_word = 0;
  BannerLabels labels{};
  std::shared_ptr<TitleSlot> title;
  ConsoleWrite console;
  // To the output task, and to the input task on the switch to Remote.
  Sender<SessionEvent> events;
  Sender<ReconnectRequest> reconnect;
};

// One Ctrl+G: flips the mode and sends what the switch needs. Local mode takes the GUI host's
// size, else the local terminal's (`console_terminal`), else the first.
void toggle_mode(const ConsoleInputParts& parts);

// The local terminal was resized: followed while it drives the child (Local mode) unless the GUI
// host gave a size; Remote mode keeps the app's. True when the child is resized (the kernel then
// signals it).
bool follow_terminal_size(const ConsoleInputParts& parts);

// Reads `in_fd` until end of input, an error, a kill by the Ctrl-C rule, or `stop`. The end of a
// terminal's input (`console_terminal`) is its hangup: the session ends as on SIGHUP. With
// `resizes`, a resize of the local terminal is followed while it drives the child.
void local_input_pump(const ConsoleInputParts& parts, int in_fd, const platform::WakeEvent& stop,
                      const platform::TerminalResizeWatch* resizes = nullptr);

class ConsoleInputThread {
 public:
  ConsoleInputThread() = default;
  // Stops a thread that is still there without waiting for it.
  ~ConsoleInputThread() { request_stop(); }
  Result<void> start(ConsoleInputParts parts, int in_fd);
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
