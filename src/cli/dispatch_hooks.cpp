// Dispatch hooks: the operations behind the subcommands, served by the app, launcher and update
// components.
#include "cli/dispatch.hpp"

#include <iostream>

#include "app/config_store.hpp"
#include "app/qr_command.hpp"
#include "app/run_entries.hpp"
#include "launcher/session_loop.hpp"
#include "update/command.hpp"

namespace qv::cli {

namespace {

// No subcommand, and `tui`: the interactive launcher (launcher + pairing).
Result<void> hook_tui_pair_and_run() {
  if (auto input = app::check_launch_input(); !input) return input;
  return launcher::tui_pair_and_run();
}

// A launch subcommand without --relay: local pseudo-terminal run.
Result<platform::ExitStatus> hook_run_local_pty(const LaunchTarget& target) { return app::run_local(target); }

// A launch subcommand with --relay, and `run`: pairing, then the relay session.
Result<platform::ExitStatus> hook_pair_and_run(const LaunchTarget& target, const std::string& relay) {
  return app::run_paired(target, relay);
}

// `qr`.
Result<void> hook_run_qr_command(const QrArgs& args, UiLanguage lang) {
  return app::run_qr_command(app::QrCommandArgs{args.project, args.kind, args.png}, lang);
}

// `update`.
Result<void> hook_run_update_command(const std::string& manifest_url, bool download_only, UiLanguage lang) {
  update::UpdateCommandIo io{&std::cout, [] { return app::resolve_config_dir(); }};
  return update::run_update_command(manifest_url, download_only, lang, io);
}

}  // namespace

DispatchHooks default_dispatch_hooks() {
  return DispatchHooks{hook_tui_pair_and_run, hook_run_local_pty, hook_pair_and_run, hook_run_qr_command,
                       hook_run_update_command};
}

}  // namespace qv::cli
