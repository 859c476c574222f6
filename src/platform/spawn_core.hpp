#pragma once
// Shared by the pty and the pipe spawners: fork, give the child its standard descriptors, exec.
#include "platform/process.hpp"

namespace qv::platform::detail {

struct StdioPlan {
  int fd[3] = {-1, -1, -1};  // what becomes descriptors 0, 1 and 2; -1 keeps the parent's
  int controlling_tty = -1;  // made the controlling terminal (needs new_session)
  bool new_session = true;   // setsid: no terminal to prompt on, and a process group to signal
};

// Starts the child with default signal dispositions, an empty signal mask and nothing but the
// planned descriptors. Failures up to and including exec are reported here, with their errno.
Result<ChildProcess, ProcessError> spawn_child(const SpawnRequest& req, const StdioPlan& plan);

}  // namespace qv::platform::detail
