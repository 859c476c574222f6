#pragma once
// The termination signals, two ways.
//
// Held back while work runs that must clean up after itself:
//
//   platform::HeldTermination hold;                 // every terminating signal now only recorded
//   RemoveUnlessKept partial(path);                 // declared after: cleaned up first
//   run_piped(..., {.cancelled = [&] { return hold.requested(); }});
//   // leaving the scope: the cleanup, then the handlers as they were, then the signal again
//
// Or watched by a run that ends in order when asked to end (its child told, its terminal put
// back), after which the process exits with 128 + the signal instead of dying of it:
//
//   auto watch = platform::TerminationWatch::open();  // every terminating signal now only recorded
//   poll({watch->fd(), POLLIN}, ...);                 // readable once one came
//
// Either one at a time in a process. The handlers only store the signal's number (and the
// watch's write to its eventfd), so they are safe on any thread.
#include <cstddef>
#include <span>

#include "base/result.hpp"
#include "platform/fd.hpp"

namespace qv::platform {

// The signals whose default action ends the process and that a handler can catch: SIGTERM,
// SIGHUP, SIGINT, SIGQUIT, the user, timer, resource-limit and I/O signals, and the real-time
// ones. Not SIGPIPE (ignored: a write error is handled where it happens) nor the faults, which
// mean the program itself is broken.
std::span<const int> terminating_signals();

// The job-control stops a handler can catch: SIGTSTP (the suspend key, `kill -TSTP`), SIGTTIN and
// SIGTTOU (the kernel's, for a background process that reads the terminal or changes it). SIGSTOP
// stops the process uncaught; SIGCONT continues it.
std::span<const int> stop_signals();

class HeldTermination {
 public:
  HeldTermination();
  // Puts the previous handlers back, then raises the first signal that came, if any: the process
  // ends as it would have, only later.
  ~HeldTermination();
  HeldTermination(const HeldTermination&) = delete;
  HeldTermination& operator=(const HeldTermination&) = delete;

  // A termination signal came while held.
  bool requested() const;
};

class TerminationWatch {
 public:
  // Takes over terminating_signals(). Opened inside raw mode's scope (after it), the handlers it
  // puts back on closing are raw mode's, which restore the terminal as before.
  static Result<TerminationWatch> open();
  TerminationWatch(TerminationWatch&& o) noexcept;
  TerminationWatch& operator=(TerminationWatch&&) = delete;
  TerminationWatch(const TerminationWatch&) = delete;
  ~TerminationWatch();

  // Polls readable once one of them came (and stays so).
  int fd() const { return fd_.get(); }
  // The first of them that came while open; 0 while none did.
  int signal() const;

 private:
  explicit TerminationWatch(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// The first signal a TerminationWatch caught in this process, or one a run ended as
// (end_as_signal), 0 when none: the run it ended has ended in order, and the process is to exit
// with 128 + it.
int caught_termination_signal();

// Called first, before any thread starts: what a parent left that would keep the program from
// its own work goes. No signal stays blocked (an end, a resize or a stop must come through);
// SIGCHLD is no longer ignored, which would have the kernel reap the children and lose their exit
// statuses; and the job-control stops are not ignored, as the terminal is changed from the
// background only by way of the stop SIGTTOU brings. Other actions are left as found.
void reset_inherited_signal_state();

// A run ended in order for a reason that ends a program by `sig` (SIGPIPE: the reader of its
// output is gone): from here on caught_termination_signal() names it, unless one came first.
void end_as_signal(int sig);

}  // namespace qv::platform
