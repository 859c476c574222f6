// Dispatch hooks: the operations of subsystems outside this library. Each body is replaced by a
// call into its subsystem when that subsystem lands in the build (add its library to the DEPS of
// qv_cli in src/cli/CMakeLists.txt); until then it reports that it is missing.
#include "cli/dispatch.hpp"
#include "link/pairing_flow.hpp"
#include "link/qr_command.hpp"
#include "session/local_run.hpp"
#include "session/relay_session.hpp"

namespace qv::cli {

namespace {

// No subcommand, and `tui`: the interactive launcher (launcher + pairing).
Result<void> hook_tui_pair_and_run() { return fail("the interactive launcher is not available in this build"); }

// A launch subcommand without --relay: local pseudo-terminal run (session).
Result<void> hook_run_local_pty(const LaunchTarget& target) { return session::run_local_pty(target); }

// A launch subcommand with --relay, and `run`: pairing (link), then the relay session (session).
Result<void> hook_pair_and_run(const LaunchTarget& target, const std::string& relay) {
  return link::run_pair_and_run(target, relay, session::relay_session_runner());
}

// `qr` (link).
Result<void> hook_run_qr_command(const QrArgs& args, UiLanguage lang) {
  return link::run_qr_command(link::QrCommandArgs{args.project, args.kind, args.png}, lang);
}

// `update` (update).
Result<void> hook_run_update_command(const std::string&, bool, UiLanguage) {
  return fail("the update command is not available in this build");
}

}  // namespace

DispatchHooks default_dispatch_hooks() {
  return DispatchHooks{hook_tui_pair_and_run, hook_run_local_pty, hook_pair_and_run, hook_run_qr_command,
                       hook_run_update_command};
}

}  // namespace qv::cli
