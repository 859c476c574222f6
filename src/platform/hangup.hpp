#pragma once
// Hangups: a terminal the keys come from that goes away, and a child ended as its terminal
// closing ends it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace qv::platform {

// The terminal `fd` opened again, non-blocking, for reading its keys. Another reader of the same
// terminal (a pager after the program in a pipeline) may take the key poll saw, and then put the
// terminal back in line mode: a read of the shared, blocking `fd` would wait for a whole line,
// with the end of the run waiting on it. Nothing when `fd` is no terminal, a pty master (a new
// open would be a new pty) or cannot be opened again (Keyboard, keyboard.hpp, then reads it
// without waiting). The shared file's own flags are never changed.
std::optional<Fd> reopen_keyboard(int fd);

// One read of the terminal `fd` the keys come from, as read_some (event.hpp). A terminal that hung
// up answers with the end of input or with EIO; both come back as 0. An empty read of a terminal
// that has not hung up (a mode with no minimum, set by another program) is nothing read.
Result<std::optional<std::size_t>> read_keys(int fd, std::span<std::uint8_t> buf);

// The terminal the keys are read from hung up, and the kernel said nothing: it signals only the
// session a terminal controls, and this process may have none (setsid, a service). Taken as that
// SIGHUP: the open TerminationWatch sees it come, and caught_termination_signal() names it, so the
// process ends as after it. Safe on any thread.
void report_terminal_hangup();

// Ends `child` as its terminal closing does: SIGHUP (to its group, see ChildProcess::signal()), so
// it can save its work, and SIGCONT, so a stopped one sees it. Returns at once; a thread of its own
// sends SIGKILL to the group when the child is still there `grace` later. Whoever waits for the
// child reaps it.
Result<void> hang_up(const ChildProcess& child, std::chrono::milliseconds grace);

}  // namespace qv::platform
