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
#include "session/mouse_modes.hpp"
#include "session/pty_input.hpp"
#include "session/state.hpp"
#include "session/theme.hpp"
#include "session/title.hpp"

namespace qv::session {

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
  // Writes bytes to the local console and flushes; an errno value or 0. Defaults to standard
  // output under its lock.
  std::function<int(std::string_view)> write_local;
};

Result<void> pty_output_pump(OutputPumpInputs in);

}  // namespace qv::session
