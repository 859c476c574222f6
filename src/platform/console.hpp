#pragma once
// The local terminal: tty checks, size, raw mode, and the process-wide standard output lock.
#include <cstddef>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pty.hpp"
#include "base/result.hpp"

namespace qv::platform {

bool is_terminal(int fd);
std::optional<TermSize> terminal_size(int fd);

// Raw mode on the local terminal `fd`: no line editing, no echo, no signal keys (Ctrl-C arrives
// as the byte 0x03), CR not turned into LF, no output post-processing (unless
// `keep_output_processing`: then LF still starts a new line, for plain text written meanwhile).
// The previous mode is restored by restore_local_terminal(), at normal exit, and when a
// terminating signal (terminating_signals()) or SIGABRT ends the process: each setting the switch
// made that the terminal still holds is put back, one someone else changed since (a pager after
// the program in a pipeline, which saved and restores the mode it found) is left as it is. One
// terminal per process. While raw mode is on, job control hands the terminal over
// (TerminalHandover below).
Result<void> enable_local_raw_mode(int fd, bool keep_output_processing = false);
Result<void> restore_local_terminal();
// Puts the mode back as restore_local_terminal() does, for a wait in which nothing reads the
// keyboard any more (the keys raise their signals again), while the signal handlers taken over
// since (a TerminationWatch) stay; restore_local_terminal() then only puts the handlers back.
Result<void> give_back_local_terminal();
// Echo off on the local terminal `fd`, the rest as it was (line editing, signal keys): for a wait
// in which nothing reads the keyboard, so keys typed meanwhile are not shown. Saved and restored
// as raw mode is (one mode at a time).
Result<void> enable_local_quiet_input(int fd);
// Drops what was typed on the terminal `fd` and not read yet (in front only: in the background it
// is the shell's).
void discard_typed_input(int fd);
bool local_raw_mode_active();

// Bytes written to `fd` when a fatal signal or exit() ends the process while raw mode is on,
// before the mode is restored: how a full-screen program gives the screen back on every exit
// path. Longer than kMaxExitRestoreBytes is refused (false); empty clears.
inline constexpr std::size_t kMaxExitRestoreBytes = 64;  // a handful of mode resets
bool set_exit_restore_bytes(int fd, std::string_view bytes);

// Job control while raw mode is on, as a full-screen program does it. Switching raw mode on from
// the background stops the process (SIGTTOU) until it is in front. A stop signal (stop_signals())
// that finds the terminal ours gives it back as it was found: the handover's `leave` bytes (what
// the screen's owner switched on, switched off), then the saved mode (only what the terminal
// still holds of the switch, as at the end); then the process stops as
// the signal would have stopped it. Until the terminal is taken back the stop signals keep their
// default action: in the background a read or a change of the terminal stops the process at once.
// SIGCONT that finds the process in front, after that stop or after SIGSTOP (which cannot be
// caught), takes raw mode back (switched from the mode it finds; the next give-back puts each
// setting of the switch back as it was at the start, and keeps what others changed of the rest),
// writes the `reenter` bytes (only after a stop that left), tells
// the resize watches to read the size again (notify_terminal_resized: a resize while stopped
// signalled the shell) and calls `resumed`, which has the screen repainted. One that finds it in
// the background leaves the terminal to the shell, as after a stop that gave it back. Both run on
// a thread of their own, never in the handler, holding stdout_mutex() until raw mode is back, so
// nothing is written in between; the callbacks may take locks taken inside stdout_mutex(), but
// not it.
struct TerminalHandover {
  std::function<std::string()> leave;
  std::function<std::string()> reenter;
  std::function<void()> resumed;
};

// Sets the handover, written to `out_fd`, for its life; one at a time. Closing waits for a stop
// or take-back that is running. Not to be closed while holding stdout_mutex().
class TerminalHandoverScope {
 public:
  TerminalHandoverScope(int out_fd, TerminalHandover handover);
  ~TerminalHandoverScope();
  TerminalHandoverScope(const TerminalHandoverScope&) = delete;
  TerminalHandoverScope& operator=(const TerminalHandoverScope&) = delete;
};

// The terminal was given back for a stop and not taken back, or the process is in the background
// of the terminal raw mode was on: it is the shell's, and nothing of ours (mode resets, titles) is
// to be written to it.
bool terminal_handed_over();

// Another process group is in front of the terminal `fd`: a read of it would stop the process
// (SIGTTIN) at a moment the shell does not expect, so a keyboard reader waits instead until it is
// in front again. False where `fd` is no controlling terminal of ours.
bool in_background(int fd);

// `fd` is this process's controlling terminal: the kernel sends it the terminal's SIGINT (when in
// front) and its SIGHUP (as session leader). False for another session's terminal, or with none
// (su -c, setsid), where Ctrl-C is only a key and a hangup only what reads say.
bool is_controlling_terminal(int fd);

// The terminal `fd` turns Ctrl-C into a signal: whoever set that mode reads the keys, and no
// reader of ours gets 0x03 as a key. False where it cannot tell.
bool signal_keys_on(int fd);

// How long a keyboard reader that is in the background waits before it looks again.
inline constexpr std::chrono::milliseconds kBackgroundReadPoll{100};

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
