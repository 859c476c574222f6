#pragma once
// Running a command in a pseudo terminal on the local terminal, without a relay.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/launch_target.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "session/child_launch.hpp"

namespace qv::session {

// Ctrl-C in the local run: kind "claude" is killed at the first one; other kinds get the first
// and are killed by a second within 900 ms. Every 0x03 is a press, also two in one read.
class CtrlCRule {
 public:
  explicit CtrlCRule(std::string kind) : kind_(std::move(kind)) {}
  // True when `bytes` must kill the child instead of being written to it.
  bool should_kill(std::string_view bytes, std::chrono::steady_clock::time_point now);

 private:
  std::string kind_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

struct LocalConsole {
  int in_fd = 0;
  int out_fd = 1;
  // How long `out_fd` may take nothing of the child's last output before the run gives up on it.
  std::chrono::milliseconds output_stall_limit = kOutputStallLimit;
};

// Runs the target until the child exits and returns its exit status. When the console input is
// a terminal it is put into raw mode for the run and restored afterwards, and the child gets the
// terminal's size and follows its resizes, unless the GUI host gave a size (which wins). When
// the console output is a terminal, what the child left on there is switched off at the end.
// SIGTERM or SIGHUP hangs the child up and ends the run the same way (wait_for_child);
// platform::caught_termination_signal() then names it. Returns only once every byte the child
// wrote has reached the console output, however slowly it is read; an output that takes nothing
// for `output_stall_limit` fails the run (see finish_pty_output_thread). A failed write of the
// output ends the run as a terminating signal does (OutputFailure, output_failure_outcome); after
// a terminating signal the output is waited for kEndRequestedOutputLimit at most.
// `gui_size` is the GUI host's size, when it gave one. Where the output is no terminal, raw mode is
// given back as soon as the child is gone, so the signal keys end a wait for the output.
Result<platform::ExitStatus> run_local_pty(const qv::LaunchTarget& target, LocalConsole console = {},
                                           std::optional<platform::TermSize> gui_size = std::nullopt);

}  // namespace qv::session
