#include "launcher/session_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <iostream>
#include <string>
#include <variant>

#include "app/config_store.hpp"
#include "app/run_entries.hpp"
#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "launcher/launcher.hpp"
#include "launcher/pairing_keys.hpp"
#include "platform/console.hpp"
#include "platform/fd.hpp"
#include "platform/termination.hpp"
#include "session/child_launch.hpp"
#include "session/mode_banner.hpp"

namespace qv::launcher {

namespace asio = boost::asio;
using app::PairingControl;

namespace {

// How one pairing from the launcher ended: the relay session's result, or a key that reopens it.
using PairingEnd = std::variant<Result<void>, PairingControl>;

struct PairingRun {
  const LaunchTarget& target;
  const std::string& relay;
  const LauncherLoopIo& io;
  const Env& env;
  UiLanguage lang;
  std::ostream& err;
};

// One write per block: an unbuffered stream writes each piece on its own, and a block cut
// between writes is what anyone reading the stream meanwhile would see.
void print_block(std::ostream& err, std::string_view text) {
  std::string block;
  block.reserve(text.size() + 3);
  block.append("\n").append(text).append("\n\n");
  err << block;
  err.flush();
}

// The waiting screen as print_block shows it.
std::string waiting_block(UiLanguage lang) { return "\n" + std::string(waiting_screen_text(lang)) + "\n\n"; }

void focus_off(const PairingRun& run) {
  session::disable_focus_reporting([out_fd = run.io.console.out_fd](std::string_view bytes) {
    std::lock_guard lock(platform::stdout_mutex());
    (void)platform::write_all(out_fd, bytes.data(), bytes.size());
  });
}

// The failure screen: the error, the hint, then Esc or Ctrl-C. Errors carry project paths and
// addresses from the stores: their controls are shown escaped.
asio::awaitable<PairingEnd> failure_screen(const PairingRun& run, PairingKeys& keys, std::string text) {
  print_block(run.err, escape_controls(text, true));
  run.err << std::string(after_failure_hint(run.lang)).append("\n");
  run.err.flush();
  co_await keys.ready();
  auto key = keys.next();
  focus_off(run);
  if (!key) co_return Result<void>(fail(std::move(key).error()));
  co_return *key;
}

asio::awaitable<PairingEnd> launcher_pairing(PairingRun run, PairingKeys& keys) {
  auto failure = [&](std::string_view text) { return failure_screen(run, keys, std::string(text)); };

  app::PairingFlowIo fio = run.io.pairing;
  fio.lang = run.lang;
  fio.err = &run.err;
  fio.env = &run.env;
  fio.interrupt = [&keys] { return keys.ctrl_c(); };
  // The waiting screen's QR code goes where the screen does: standard error, unless given another;
  // it leaves room for the waiting screen under it.
  if (!fio.err_terminal && !run.io.err) fio.err_terminal = [] { return app::output_terminal(STDERR_FILENO); };
  fio.shown_after_code = waiting_block(run.lang);

  auto prepared = co_await app::prepare_pairing(run.target, run.relay, fio);
  if (!prepared) {
    if (app::is_cancelled_by_user(prepared.error())) co_return PairingControl::CtrlC;
    co_return co_await failure(app::join_error_chain(prepared.error()));
  }
  print_block(run.err, waiting_screen_text(run.lang));
  app::AppWaitOutcome outcome = co_await app::wait_for_app(*prepared, fio, keys);
  focus_off(run);
  if (auto* key = std::get_if<PairingControl>(&outcome)) co_return *key;
  if (auto* error = std::get_if<Error>(&outcome)) co_return Result<void>(fail(std::move(*error)));
  if (auto* rejected = std::get_if<app::AppRejected>(&outcome)) co_return co_await failure(rejected->message);
  // The session owns the console from here.
  keys.stop();
  link::RelaySessionRunner runner = run.io.run_session ? run.io.run_session : app::paired_session_runner();
  auto ran =
      co_await app::run_joined_session(*prepared, std::get<app::AppJoined>(std::move(outcome)), fio, std::move(runner));
  // The launcher comes back whatever the child's status was.
  if (!ran) co_return Result<void>(fail(std::move(ran).error()));
  co_return Result<void>{};
}

// `body` (taking the keys) on an event loop of its own, with the waiting screen's keys.
template <class Body>
PairingEnd run_with_keys(const PairingRun& run, Body body) {
  asio::io_context ioc;
  std::optional<PairingEnd> end;
  {
    PairingKeys keys(ioc.get_executor(), run.io.console.in_fd);
    asio::co_spawn(ioc, body(keys), [&](std::exception_ptr e, PairingEnd result) {
      // The keys' signal watch keeps the loop running: they stop as soon as the pairing ends.
      keys.stop();
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          end = Result<void>(fail(Error(ex.what()).context("pairing failed")));
        } catch (...) {
          end = Result<void>(fail("pairing failed"));
        }
        return;
      }
      end = std::move(result);
    });
    ioc.run();
  }
  if (!end) return Result<void>(fail("pairing ended without a result"));
  return std::move(*end);
}

PairingEnd run_launcher_pairing(const PairingRun& run) {
  return run_with_keys(run, [&](PairingKeys& keys) { return launcher_pairing(run, keys); });
}

// A target that cannot start is shown like a failed pairing, and the launcher stays.
PairingEnd show_start_failure(const PairingRun& run, const Error& error) {
  return run_with_keys(run, [&](PairingKeys& keys) { return failure_screen(run, keys, app::join_error_chain(error)); });
}

}  // namespace

std::string_view waiting_screen_text(UiLanguage lang) {
  return pick(
      lang,
      "Waiting:\n  Scan the QR in the Quorvane app to join.\n\nControls:\n  Esc    edit relay URL\n  Ctrl-C "
      "return to tools",
      "等待:\n  请用 Quorvane app 扫描二维码并加入。\n\n操作:\n  Esc    修改 relay 地址\n  Ctrl-C 返回工具选择");
}

std::string_view after_failure_hint(UiLanguage lang) {
  return pick(lang, "Press Esc to go back and edit the relay URL, or Ctrl-C to return to tools.",
              "按 Esc 返回修改 relay 地址，按 Ctrl-C 回到工具选择。");
}

Result<void> tui_pair_and_run(LauncherLoopIo io) {
  const Env& env = io.env ? *io.env : Env::process();
  std::ostream& err = io.err ? *io.err : std::cerr;
  LauncherSession session;
  session.lang = detect_ui_language(env);
  session.env = &env;
  session.console = io.console;
  if (auto path = app::resolve_config_path(env)) session.config_path = std::move(*path);
  auto loaded = app::load_config_checked(session.config_path, session.lang, err);
  session.config = std::move(loaded.config);
  session.config_from_file = loaded.from_file;
  session.updates = UpdateReceiver(io.start_update_check);
  session.update_command = io.update_command;
  session.store_lock_wait = io.store_lock_wait;

  std::optional<LaunchRequest> reopen;
  for (;;) {
    auto chosen = run_launcher(session, reopen);
    if (!session.unsaved_notice.empty()) {
      err << session.unsaved_notice << '\n';
      err.flush();
    }
    if (!chosen) return fail(std::move(chosen).error());
    if (!*chosen) return {};
    const LaunchRequest request = std::move(**chosen);
    reopen.reset();
    auto target = build_request_target(request, env);
    // A tool that cannot start (a custom tool whose name is no session kind, a current directory
    // that is gone) is shown like one that is not installed, and the launcher stays.
    Result<void> startable{};
    if (!target) {
      startable = fail(target.error());
    } else if (!request.relay) {
      startable = session::check_startable(*target, env);  // a pairing checks it itself
    }
    if (!startable) {
      const LaunchTarget none;
      const std::string no_relay;
      PairingEnd end = show_start_failure(PairingRun{target ? *target : none, no_relay, io, env, session.lang, err},
                                          startable.error());
      if (auto* key = std::get_if<PairingControl>(&end)) {
        reopen = build_launch_request(request, *key == PairingControl::CtrlC);
        continue;
      }
      return std::get<Result<void>>(std::move(end));
    }

    if (!request.relay) {
      if (io.run_local) {
        if (auto ran = io.run_local(*target); !ran) return ran;
      } else if (auto ran = app::run_local(*target); !ran) {
        return fail(std::move(ran).error());
      }
    } else {
      PairingEnd end = run_launcher_pairing(PairingRun{*target, *request.relay, io, env, session.lang, err});
      if (auto* key = std::get_if<PairingControl>(&end)) {
        reopen = build_launch_request(request, *key == PairingControl::CtrlC);
        continue;
      }
      if (auto& ran = std::get<Result<void>>(end); !ran) return std::move(ran);
    }
    // Asked to end (SIGTERM, SIGHUP): the run ended in order, and so does the launcher.
    if (platform::caught_termination_signal() != 0) return {};
    if (!session.config.return_to_launcher) return {};
  }
}

}  // namespace qv::launcher
