#pragma once
// Size changes of the local terminal (SIGWINCH) as a descriptor that a thread polls next to its
// input, so following the terminal needs no thread of its own and never runs in a signal handler.
//
// The process-wide SIGWINCH handler is installed with the first watch and stays (with no watch
// open it does nothing, as the default action would). It only writes to the eventfd of each open
// watch, which is async-signal-safe; children never inherit it (exec resets handled signals).
#include <cstddef>

#include "base/result.hpp"
#include "platform/fd.hpp"

namespace qv::platform {

// Open watches at once: one per session thread that follows the terminal, a few more in tests.
inline constexpr std::size_t kMaxTerminalResizeWatches = 8;

class TerminalResizeWatch {
 public:
  static Result<TerminalResizeWatch> open();
  TerminalResizeWatch(TerminalResizeWatch&& o) noexcept;
  TerminalResizeWatch& operator=(TerminalResizeWatch&&) = delete;
  TerminalResizeWatch(const TerminalResizeWatch&) = delete;
  ~TerminalResizeWatch();

  // Polls readable once the terminal was resized after the last take().
  int fd() const { return fd_.get(); }
  // True when a resize came since the last call; consumes the notice (any number of them).
  bool take() const;

 private:
  TerminalResizeWatch(Fd fd, std::size_t slot) : fd_(std::move(fd)), slot_(slot) {}
  Fd fd_;
  std::size_t slot_ = kMaxTerminalResizeWatches;  // none: moved from
};

// Tells every open watch the terminal may have been resized, as SIGWINCH does: the one sent while
// the process was stopped went to the shell in front. Async-signal-safe.
void notify_terminal_resized();

}  // namespace qv::platform
