#pragma once
// The keys of the terminal standard input is, read so that no read ever waits. Another reader of
// the same terminal (a pager after the program in a pipeline) may take the keys poll saw, and
// then put the terminal back in line mode: a read that waited would wait for a whole line, with
// the end of the run waiting on it, and neither Ctrl-C nor SIGTERM would end that.
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "platform/fd.hpp"

namespace qv::platform {

// How long one read of a terminal shared with other readers may wait for keys it was told were
// there: another reader may have taken them in between. Keys that are there are taken at once;
// this only bounds the read that lost them, well below what a user notices at the end of a run.
inline constexpr std::chrono::milliseconds kSharedKeyReadLimit{50};

// One thread's reader of the keys. Not for several threads at once.
class Keyboard {
 public:
  // The keys of `fd`. A terminal is read from an open of its own, non-blocking: opened again
  // through /proc, or /dev/tty where `fd` is the controlling terminal (a terminal of another
  // user's, after su or runuser, refuses the first). Where neither is possible (no controlling terminal,
  // or a pty master, whose new open would be a new pty) `fd` itself is read: only what the
  // terminal says waits, and a read that finds it gone is cut short after kSharedKeyReadLimit.
  // Anything else (no terminal) is read as it is.
  static Keyboard open(int fd);
  Keyboard(Keyboard&&) noexcept;
  Keyboard& operator=(Keyboard&&) noexcept;
  ~Keyboard();

  // What to poll for the keys.
  int fd() const { return own_.valid() ? own_.get() : fd_; }
  // One read, as read_keys (hangup.hpp): nothing read where the keys poll saw are gone, 0 when
  // the terminal hung up. Whatever made poll say readable is taken (an end-of-file mark too), so
  // a loop that polls again waits. Fails where a shared terminal cannot be read safely (no timer to cut a
  // read short): it is then not read at all.
  Result<std::optional<std::size_t>> read(std::span<std::uint8_t> buf);
  // How the keys are read, for the log: empty for an open of its own or no terminal.
  const std::string& shared_because() const { return shared_because_; }

 private:
  explicit Keyboard(int fd) : fd_(fd) {}
  Result<std::optional<std::size_t>> read_shared(std::span<std::uint8_t> buf);

  int fd_ = -1;
  Fd own_;
  bool shared_ = false;
  std::string shared_because_;
  // The timer that cuts a shared read short, made for the reading thread on its first read.
  std::optional<timer_t> timer_;
  pid_t timer_thread_ = 0;
};

}  // namespace qv::platform
