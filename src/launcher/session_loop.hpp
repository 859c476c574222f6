#pragma once
// The loop behind `quorvane` without a subcommand (and `tui`): show the launcher, run what it
// chose (locally without a relay address, else pairing and the relay session), and come back.
// While a pairing waits for the app, Esc reopens the launcher at the relay address and Ctrl-C
// (the key or SIGINT) at the tool list.
//
// Threading: the launcher blocks the calling thread; each pairing runs on an event loop of its own
// on that thread, with one key-reader thread feeding the waiting screen's keys into a queue.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "app/pairing_flow.hpp"
#include "base/env.hpp"
#include "base/launch_target.hpp"
#include "base/result.hpp"
#include "base/store_io.hpp"
#include "launcher/terminal.hpp"
#include "launcher/update_feed.hpp"
#include "update/settings.hpp"

namespace qv::launcher {

// What the loop touches outside itself; the defaults are the real console, stores and runs.
struct LauncherLoopIo {
  LauncherConsole console;
  std::ostream* err = nullptr;  // standard error when null
  const Env* env = nullptr;     // the process environment when null
  // The pairing's inputs; its language, error stream, environment and interrupt are the loop's.
  app::PairingFlowIo pairing;
  link::RelaySessionRunner run_session;                                    // the relay session when empty
  std::function<Result<void>(const LaunchTarget&)> run_local;              // the local pty run when empty
  UpdateCheckStarter start_update_check = background_update_check();       // none: no check, no notice
  bool update_command = update::has_update_key(update::built_settings());  // see LauncherSession
  std::chrono::milliseconds store_lock_wait = kStoreLockWait;              // see LauncherSession
};

// The waiting screen and the line under a failure, printed to standard error.
std::string_view waiting_screen_text(UiLanguage lang);
std::string_view after_failure_hint(UiLanguage lang);

// Ends when the user quits (success), when a run ended normally and return_to_launcher is false
// or SIGTERM or SIGHUP ended it (success), or with the error of the launcher, a target, a local
// run or a relay session. A target that cannot start (session::check_startable) ends nothing:
// its error is shown like a failed pairing's, and Esc or Ctrl-C reopen the launcher.
Result<void> tui_pair_and_run(LauncherLoopIo io = {});

}  // namespace qv::launcher
