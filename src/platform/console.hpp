#pragma once
// The local terminal: tty checks, size, raw mode, and the process-wide standard output lock.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/pty.hpp"
#include "base/result.hpp"

namespace qv::platform {

bool is_terminal(int fd);
std::optional<TermSize> terminal_size(int fd);

// Raw mode on the local terminal `fd`: no line editing, no echo, no signal keys (Ctrl-C arrives
// as the byte 0x03), CR not turned into LF, no output post-processing (unless
// `keep_output_processing`: then LF still starts a new line, for plain text written meanwhile).
// The previous mode is restored by restore_local_terminal(), at normal exit, and when SIGTERM,
// SIGHUP, SIGINT, SIGQUIT or SIGABRT ends the process. One terminal per process.
Result<void> enable_local_raw_mode(int fd, bool keep_output_processing = false);
Result<void> restore_local_terminal();
// Echo off on the local terminal `fd`, the rest as it was (line editing, signal keys): for a wait
// in which nothing reads the keyboard, so keys typed meanwhile are not shown. Saved and restored
// as raw mode is (one mode at a time).
Result<void> enable_local_quiet_input(int fd);
// Drops what was typed on the terminal `fd` and not read yet.
void discard_typed_input(int fd);
bool local_raw_mode_active();

// Bytes written to `fd` when a fatal signal or exit() ends the process while raw mode is on,
// before the mode is restored: how a full-screen program gives the screen back on every exit
// path. Longer than kMaxExitRestoreBytes is refused (false); empty clears.
inline constexpr std::size_t kMaxExitRestoreBytes = 64;  // a handful of mode resets
bool set_exit_restore_bytes(int fd, std::string_view bytes);

// Holds raw mode for a scope when it could be switched on.
class RawModeGuard {
 public:
  RawModeGuard() = default;
  explicit RawModeGuard(bool active) : active_(active) {}
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;
  ~RawModeGuard() {
    if (active_) (void)restore_local_terminal();
  }

 private:
  bool active_ = false;
};

// The lock every writer of the program's standard output takes.
std::mutex& stdout_mutex();
// Writes to standard output at once (no stdio buffering); errno value or 0. The caller holds
// stdout_mutex() when the write must not interleave.
int write_stdout(std::string_view bytes);

}  // namespace qv::platform
