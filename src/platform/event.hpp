#pragma once
// A wake-up signal that a blocking wait on another descriptor can also watch.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/fd.hpp"
#include "base/result.hpp"

namespace qv::platform {

class WakeEvent {
 public:
  static Result<WakeEvent> create();
  void signal() const;
  // Takes back every signal so far: the next wait waits again.
  void clear() const;
  int fd() const { return fd_.get(); }

 private:
  explicit WakeEvent(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

enum class WaitOutcome { Readable, Woken, TimedOut };
// Waits until `fd` has input (or hung up) or `wake` was signalled; a signalled wake wins.
Result<WaitOutcome> wait_readable_or_woken(int fd, const WakeEvent& wake);
// The same with an optional wake and a time limit (TimedOut when it passes first).
Result<WaitOutcome> wait_readable(int fd, const WakeEvent* wake, std::chrono::milliseconds limit);

// One read(2); EINTR is retried. 0 at end of input; none when the read would block.
Result<std::optional<std::size_t>> read_some(int fd, std::span<std::uint8_t> buf);

}  // namespace qv::platform
