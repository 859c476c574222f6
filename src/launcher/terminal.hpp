#pragma once
// The console as the launcher uses it: raw input, the alternate screen, bracketed paste and a
// hidden cursor while it runs, frames drawn as cell diffs, and key events read with a time limit.
// Everything is given back on every way out: restore(), the destructor, and (through the
// platform's exit hooks) exit() and fatal signals.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "launcher/cell_buffer.hpp"
#include "launcher/keys.hpp"
#include "platform/console.hpp"
#include "platform/event.hpp"
#include "platform/pty.hpp"

namespace qv::launcher {

struct LauncherConsole {
  int in_fd = 0;
  int out_fd = 1;
};

// Written when the launcher gives the console back: bracketed paste off, main screen, cursor on.
inline constexpr std::string_view kLeaveFullScreen = "\x1b[?2004l\x1b[?1049l\x1b[?25h";

class LauncherTerminal {
 public:
  // Raw mode ("failed to enable raw mode"), the size ("failed to create terminal": nothing is
  // written to an output that is no terminal), alternate screen and bracketed paste ("failed to
  // enter alternate screen"), then a hidden cursor ("failed to create terminal"); a failed step
  // undoes the ones before it.
  static Result<std::unique_ptr<LauncherTerminal>> open(LauncherConsole console);
  ~LauncherTerminal() { restore(); }
  LauncherTerminal(const LauncherTerminal&) = delete;
  LauncherTerminal& operator=(const LauncherTerminal&) = delete;

  // Raw mode off, kLeaveFullScreen; failures ignored. Idempotent.
  void restore();

  // The console size now (the last known one when it cannot be read).
  platform::TermSize size();
  // Writes what changed since the last frame (everything after a size change, or after the
  // screen was given back for a stop and taken back).
  Result<void> draw(CellBuffer frame);

 private:
  explicit LauncherTerminal(LauncherConsole console, platform::TermSize size) : console_(console), size_(size) {}

  LauncherConsole console_;
  platform::TermSize size_;
  std::optional<CellBuffer> shown_;
  bool restored_ = false;
  // Set when the screen comes back after a stop; the next frame is drawn whole (within one wait
  // for a key).
  std::atomic<bool> repaint_{false};
  std::optional<platform::TerminalHandoverScope> handover_;
};

// Key events from a terminal in raw mode. A lone ESC counts as the Esc key once no byte followed
// it within kEscapeGrace (the bytes of a sequence arrive together).
inline constexpr std::chrono::milliseconds kEscapeGrace{50};

class TerminalInput {
 public:
  struct Messages {
    std::string_view poll = "failed to poll terminal event";
    std::string_view read = "failed to read terminal event";
  };
  explicit TerminalInput(int fd) : fd_(fd) {}
  TerminalInput(int fd, Messages messages) : fd_(fd), messages_(messages) {}
  // The next event within `limit`; none when the time ran out or `wake` was signalled. The end
  // of input is a read error.
  Result<std::optional<TermEvent>> next(std::chrono::milliseconds limit, const platform::WakeEvent* wake = nullptr);

 private:
  int fd_;
  Messages messages_;
  KeyDecoder decoder_;
  std::deque<TermEvent> queue_;
};

}  // namespace qv::launcher
