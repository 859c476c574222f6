#pragma once
// Holds the termination signals back while work runs that must clean up after itself:
//
//   platform::HeldTermination hold;                 // SIGTERM, SIGINT, SIGHUP now only recorded
//   RemoveUnlessKept partial(path);                 // declared after: cleaned up first
//   run_piped(..., {.cancelled = [&] { return hold.requested(); }});
//   // leaving the scope: the cleanup, then the handlers as they were, then the signal again
//
// One at a time in a process. The handler only stores the signal's number, so it is safe on any
// thread; requested() may be asked from any thread.
namespace qv::platform {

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

}  // namespace qv::platform
