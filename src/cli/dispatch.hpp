#pragma once
// The program's entry and dispatch: parse the command line, route the subcommand, report an
// error that comes back ("Error: …", "Caused by:") and turn the outcome into an exit status.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/launch_target.hpp"
#include "base/ui_language.hpp"
#include "cli/grammar.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"

namespace qv::cli {

// The operations of other subsystems that the dispatch calls. default_dispatch_hooks()
// (dispatch_hooks.cpp) wires the real ones; tests pass their own.
struct DispatchHooks {
  std::function<Result<void>()> tui_pair_and_run;
  // The launches end with the child's exit status.
  std::function<Result<platform::ExitStatus>(const LaunchTarget&)> run_local_pty;
  std::function<Result<platform::ExitStatus>(const LaunchTarget&, const std::string& relay)> pair_and_run;
  std::function<Result<void>(const QrArgs&, UiLanguage)> run_qr_command;
  std::function<Result<void>(const std::string& manifest_url, bool download_only, UiLanguage)> run_update_command;
};
DispatchHooks default_dispatch_hooks();

// The target of a launch subcommand (shell, claude, codex, opencode, gemini, tool).
Result<LaunchTarget> build_command_target(const CliCommand& command, const Env& env);

// Runs one parsed command line; `out` gets the listings and the forget line, `err` what a command
// says while it waits. The value is the exit status: for a launch (and `run`) the child's as a
// shell reports it, else 0.
Result<int> dispatch_command(const Cli& cli, UiLanguage lang, const Env& env, std::ostream& out, std::ostream& err,
                             const DispatchHooks& hooks);

// "Error: {message}\n", then "\nCaused by:\n" and the causes (numbered when two or more).
std::string format_error_report(const Error& error);

// The whole program over injected arguments, environment and streams; returns the exit status
// (a launched child's status, see dispatch_command; else 0 success, help or version; 1 a failed
// operation; 2 a command-line error).
int run_cli(const std::vector<std::string>& argv, const Env& env, std::ostream& out, std::ostream& err,
            const DispatchHooks& hooks);
// The process entry: real arguments, environment and standard streams.
int run_cli_main(int argc, char** argv);

}  // namespace qv::cli
