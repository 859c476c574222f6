#pragma once
// The thread that carries the child's output: codex card reflow, mouse-mode tracking, then the
// output filter; answers go back to the child, local bytes to the console, remote bytes onward.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pty.hpp"
#include "base/result.hpp"
#include "session/child_launch.hpp"
#include "session/local_modes.hpp"
#include "session/mouse_modes.hpp"
#include "session/pty_input.hpp"
#include "session/run_end.hpp"
#include "session/state.hpp"
#include "session/theme.hpp"
#include "session/title.hpp"

namespace qv::session {

// Writes bytes to the local console and flushes; an errno value or 0.
using LocalWrite = std::function<int(std::string_view)>;
// Standard output under its lock.
int write_local_console(std::string_view bytes);

struct OutputPumpInputs {
  std::optional<PaletteState> query_palette;
  platform::PtyReader reader;
  // Where answers to the child's terminal queries go.
  std::shared_ptr<PtyInput> input;
  std::shared_ptr<TitleSlot> title;
  // Hands bytes for the app onward, blocking while the queue is full; false once it is closed.
  std::function<bool(std::string)> send_remote;
  std::shared_ptr<PtySizeCells> size;
  std::shared_ptr<SharedMouseModes> mouse;
  bool codex_card = false;
  bool tui_agent = false;
  bool track_mouse = false;
  // Defaults to write_local_console.
  LocalWrite write_local;
  // Follows what the local bytes switch on in the terminal; none: not followed.
  std::shared_ptr<SharedLocalModes> local_modes;
  // Counts the bytes handed on (written locally or queued for the app); none: not counted.
  std::shared_ptr<OutputProgress> delivered;
  // Told of the first failed local write; from then on the local bytes are dropped, and the
  // child's output is still read and its remote bytes handed on. None: the pump ends with it.
  std::shared_ptr<OutputFailure> output_failure;
};

Result<void> pty_output_pump(OutputPumpInputs in);

}  // namespace qv::session
