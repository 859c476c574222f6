#include "cli/dispatch.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "app/config_store.hpp"
#include "app/recent_store.hpp"
#include "base/atomic_file.hpp"
#include "base/tls_defaults.hpp"
#include "base/utf8.hpp"
#include "platform/piped_process.hpp"
#include "platform/standard_fds.hpp"
#include "platform/termination.hpp"

namespace qv::cli {

using namespace qv::app;

namespace fs = std::filesystem;

namespace {

// Continuation lines of a multi-line message are indented under its first line.
std::string indent_continuations(const std::string& text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

Result<RecentList> load_recent(const Env& env) {
  auto path = resolve_recent_store_path(env);
  if (!path) return fail(std::move(path).error());
  return load_recent_store(*path);
}

// A launch ends with its child's status, passed on the way a shell reports it; a command that
// launches nothing ends with 0.
Result<int> child_status(Result<platform::ExitStatus> ran) {
  if (!ran) return fail(std::move(ran).error());
  return ran->shell_status();
}
Result<int> no_child(Result<void> done) {
  if (!done) return fail(std::move(done).error());
  return 0;
}

// The update runs as a task of its own; one that ends without a result is reported as such.
Result<void> run_update_task(const std::function<Result<void>()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("update task failed"));
  }
}

}  // namespace

Result<LaunchTarget> build_command_target(const CliCommand& command, const Env& env) {
  const size_t index = command.index();
  switch (index) {
    case kShell: {
      const auto& a = std::get<kShell>(command);
      if (a.cmd) return build_custom_tool_target("shell", *a.cmd, {}, a.project, a.relay);
      return build_tool_kind_target("shell", a.project, a.relay, env);
    }
    case kClaude:
    case kCodex:
    case kOpencode:
    case kGemini: {
      const AgentArgs& a = index == kClaude     ? std::get<kClaude>(command)
                           : index == kCodex    ? std::get<kCodex>(command)
                           : index == kOpencode ? std::get<kOpencode>(command)
                                                : std::get<kGemini>(command);
      return build_tool_kind_target(kSubcommandNames[index], a.project, a.relay, env);
    }
    case kTool: {
      const auto& a = std::get<kTool>(command);
      return build_custom_tool_target(a.name, a.cmd, a.args, a.project, a.relay);
    }
    default: return fail("recent commands do not map directly to a target command");
  }
}

Result<int> dispatch_command(const Cli& cli, UiLanguage lang, const Env& env, std::ostream& out, std::ostream& err,
                             const DispatchHooks& hooks) {
  if (!cli.command) return no_child(hooks.tui_pair_and_run());
  const CliCommand& cmd = *cli.command;
  switch (cmd.index()) {
    case kShell:
    case kClaude:
    case kCodex:
    case kOpencode:
    case kGemini:
    case kTool: {
      auto target = build_command_target(cmd, env);
      if (!target) return fail(std::move(target).error());
      if (!target->relay) return child_status(hooks.run_local_pty(*target));
      std::string relay = *target->relay;
      return child_status(hooks.pair_and_run(*target, relay));
    }
    case kTui: return no_child(hooks.tui_pair_and_run());
    case kQr: return no_child(hooks.run_qr_command(std::get<kQr>(cmd), lang));
    case kRecent: {
      auto records = load_recent(env);
      if (!records) return fail(std::move(records).error());
      out << print_recent_sessions(*records, lang) << std::flush;
      return 0;
    }
    case kRun: {
      auto records = load_recent(env);
      if (!records) return fail(std::move(records).error());
      auto target = build_recent_target(*records, std::get<kRun>(cmd).selector);
      if (!target) return fail(std::move(target).error());
      auto relay = take_recent_relay(*target);
      if (!relay) return fail(std::move(relay).error());
      return child_status(hooks.pair_and_run(*target, *relay));
    }
    case kForget: {
      auto path = resolve_recent_store_path(env);
      if (!path) return fail(std::move(path).error());
      StoreLockOptions lock;
      lock.on_long_wait = [&](const fs::path& lock_file) {
        err << pick(lang, "waiting for another quorvane process to release", "正在等待另一个 quorvane 进程释放") << ' '
            << escape_controls(lock_file.string()) << pick(lang, "...", "……") << '\n'
            << std::flush;
      };
      auto removed = forget_recent_session(*path, std::get<kForget>(cmd).selector, lock);
      if (!removed) return fail(std::move(removed).error());
      out << pick(lang, "forgot", "已删除") << ' ' << escape_controls(removed->id) << '\n' << std::flush;
      return 0;
    }
    case kConfig: return no_child(run_config_command(std::get<kConfig>(cmd).path, lang, env, out, err));
    default: {
      const auto& u = std::get<kUpdate>(cmd);
      return no_child(run_update_task([&] { return hooks.run_update_command(u.manifest_url, u.download_only, lang); }));
    }
  }
}

std::string format_error_report(const Error& error) {
  // Messages carry paths and values from files and peers; none may drive the terminal.
  std::string out = "Error: " + escape_controls(error.message(), true) + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    " + indent_continuations(escape_controls(causes[0], true), "    ") + "\n";
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("{:>5}: {}\n", i, indent_continuations(escape_controls(causes[i], true), "       "));
  }
  return out;
}

int run_cli(const std::vector<std::string>& argv, const Env& env, std::ostream& out, std::ostream& err,
            const DispatchHooks& hooks) {
  install_tls_defaults();
  const UiLanguage lang = detect_ui_language(env);
  ParseOutcome parsed = parse_cli(argv, lang);
  if (!parsed.cli) {
    (parsed.exit.to_stdout ? out : err) << parsed.exit.text << std::flush;
    return parsed.exit.status;
  }
  Result<int> result = [&]() -> Result<int> {
    try {
      return dispatch_command(*parsed.cli, lang, env, out, err, hooks);
    } catch (const std::exception& e) {
      return fail(std::string(e.what()));
    }
  }();
  if (result) return *result;
  err << format_error_report(result.error()) << std::flush;
  return 1;
}

namespace {

// Why standard output took nothing, long after the write that failed said it: a pipe or socket
// left without a reader polls as an error, and an empty write meets a closed or full output as
// the real one did. 0 when neither tells.
int standard_output_error() {
  struct stat st {};
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  if (::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && ::poll(&p, 1, 0) == 1 &&
      (p.revents & POLLERR) != 0) {
    return EPIPE;
  }
  if (::write(STDOUT_FILENO, "", 0) < 0) return errno;
  return 0;
}

}  // namespace

int run_cli_main(int argc, char** argv) {
  platform::reset_inherited_signal_state();
  // Before anything is opened: none of the program's own files may take a closed 0, 1 or 2.
  platform::hold_closed_standard_descriptors();
  // A closed reader is a write error where the write is made, never the end of the process
  // (the child and the terminal would be left as they are).
  platform::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  int status = run_cli(args, Env::process(), std::cout, std::cerr, default_dispatch_hooks());
  // Standard output is buffered: what could not be written (a full disk, a closed output) shows
  // here, and fails the program as it fails a filter. A reader gone is SIGPIPE's end, as a run's.
  errno = 0;
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
    const int err = errno != 0 ? errno : standard_output_error();
    if (err == EPIPE) {
      platform::end_as_signal(SIGPIPE);
    } else if (status == 0) {
      Error failed = err != 0 ? Error(describe_os_error(err)) : Error("the output was not written");
      std::cerr << format_error_report(std::move(failed).context("failed to write the output")) << std::flush;
      status = 1;
    }
  }
  // A run that SIGTERM or SIGHUP ended has ended in order; the process ends as the signal asks.
  if (const int sig = platform::caught_termination_signal(); sig != 0) return 128 + sig;
  return status;
}

}  // namespace qv::cli
