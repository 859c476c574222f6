#pragma once
// The paired session: starts the child in a pseudo terminal, runs the output and input tasks,
// the output pump and the console input thread, waits for the child and shuts down in order.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/launch_target.hpp"
#include "link/crypto.hpp"
#include "link/link.hpp"
#include "link/pairing.hpp"
#include "base/result.hpp"
#include "session/child_launch.hpp"
#include "session/gui_hooks.hpp"
#include "session/input_task.hpp"
#include "session/mode_banner.hpp"
#include "session/output_task.hpp"
#include "session/session_observer.hpp"
#include "workspace/blocking_pool.hpp"
#include "workspace/shells.hpp"

namespace qv::session {

// What the pairing hands over: the room, its keys, the first connection (which makes the next
// ones), the protocol answer and where relay errors go.
using link::PairedLink;

struct RunnerOptions {
  int console_in = 0;
  ConsoleWrite console = write_console;
  // Where the child's output for the local terminal goes (errno value or 0), and at the end what
  // switches off the modes it left on there; none: standard output, switched back only when it
  // is a terminal.
  std::function<int(std::string_view)> write_local;
  // How long the output may take nothing of the child's last output after its exit before the
  // session gives up on it (and fails).
  std::chrono::milliseconds output_stall_limit = kOutputStallLimit;
  // Statistics sampler; none turns the samples off.
  std::function<proto::CliStatus(const std::string& name, std::optional<std::uint32_t> child)> sample;
  bool raw_mode = true;
  // Tests raise it so a slow machine cannot trip the silence rule in the middle of a test.
  std::chrono::milliseconds relay_silence = kRelaySilenceLimit;
  // The pool workspace requests run on; none: a pool of the session's own.
  std::shared_ptr<workspace::BlockingPool> workspace_pool;
  // How the workspace shells start; none: from this process's environment.
  workspace::ShellOptions workspace_shells;
  // The GUI host that may drive the session; the default is none.
  std::shared_ptr<GuiHost> gui = std::make_shared<GuiHost>();
  // Told the link's states, relay errors and applied sizes; the default does nothing.
  std::shared_ptr<SessionObserver> observer = std::make_shared<SessionObserver>();
};

// Ends with the child's exit status, or the error that ended the session (the output task's
// comes first even when the child exited). Every byte the child wrote is delivered first, however
// slowly the local terminal and the app take it; an output given up on is the session's error. SIGTERM or SIGHUP hangs
// the child up (wait_for_child), and the session then ends as for any exit; platform::caught_termination_signal() names
// it.
asio::awaitable<Result<platform::ExitStatus>> run_paired_session(qv::LaunchTarget target, PairedLink link,
                                                                 RunnerOptions options = {});

}  // namespace qv::session
