#include "app/pairing_flow.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <limits>
#include <sstream>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "app/config_store.hpp"
#include "app/recent_store.hpp"
#include "app/gui_host.hpp"
#include "app/terminal_watch.hpp"
#include "link/qr.hpp"
#include "platform/console.hpp"
#include "platform/hangup.hpp"
#include "app/qr_command.hpp"
#include "link/relay_errors.hpp"
#include "link/relay_url.hpp"
#include "link/session_file.hpp"
#include "session/child_launch.hpp"

namespace qv::app {

using namespace qv::link;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kCancelled = "cancelled by user";

// How long the end of a session waits for its recent-session record when another process held
// recent.json meanwhile: brief holders are through by then, a stuck one is not worth the wait.
constexpr std::chrono::seconds kRecentRecordGrace{2};

std::ostream& err_of(const PairingFlowIo& io) { return io.err ? *io.err : std::cerr; }

// Writes what it is given to two streams.
class TeeBuf : public std::streambuf {
 public:
  TeeBuf(std::streambuf* first, std::streambuf* second) : first_(first), second_(second) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    (void)first_->sputc(c);
    (void)second_->sputc(c);
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    (void)first_->sputn(s, n);
    (void)second_->sputn(s, n);
    return n;
  }
  int sync() override {
    const int a = first_->pubsync();
    const int b = second_->pubsync();
    return a == 0 && b == 0 ? 0 : -1;
  }

 private:
  std::streambuf* first_;
  std::streambuf* second_;
};

std::optional<OutputTerminal> err_terminal_of(const PairingFlowIo& io) {
  if (io.err_terminal) return io.err_terminal();
  if (io.err) return std::nullopt;
  return output_terminal(pairing_screen_fd());
}

// The project as a command line names it: none for the current directory.
std::optional<fs::path> project_unless_current(const fs::path& project) {
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  if (!ec && fs::equivalent(project, current, ec)) return std::nullopt;
  return project;
}

// Runs `work` unless the user interrupts first; nothing on interrupt.
template <class T>
asio::awaitable<std::optional<T>> unless_interrupted(asio::awaitable<T> work, const InterruptWait& interrupt) {
  auto outcome = co_await (std::move(work) || interrupt());
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

// Runs `work` unless a key (or the key reader's error) comes first; nothing then.
template <class T>
asio::awaitable<std::optional<T>> unless_key(asio::awaitable<T> work, ControlKeys& keys) {
  auto outcome = co_await (std::move(work) || keys.ready());
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

// False when a key came before the pause ended.
asio::awaitable<bool> paused_unless_key(asio::awaitable<void> pause, ControlKeys& keys) {
  auto outcome = co_await (std::move(pause) || keys.ready());
  co_return outcome.index() == 0;
}

// The command-line flow's keys: the interrupt is Ctrl-C.
class InterruptKeys : public ControlKeys {
 public:
  explicit InterruptKeys(InterruptWait interrupt) : interrupt_(std::move(interrupt)) {}
  asio::awaitable<void> ready() override { co_await interrupt_(); }
  Result<PairingControl> next() override { return PairingControl::CtrlC; }

 private:
  InterruptWait interrupt_;
};

// Keys typed while the pairing waits: not echoed, and dropped at end() (or when the flow ends),
// before the session reads the terminal. Where it is not the controlling terminal, whose SIGINT
// goes to another session, the signal keys are switched off too, so Ctrl-C comes as a key
// (TerminalWatch).
class HeldTyping {
 public:
  explicit HeldTyping(int fd) {
    if (fd < 0 || !platform::is_terminal(fd)) return;
    ctrl_c_is_a_key_ = !platform::is_controlling_terminal(fd);
    if (platform::local_raw_mode_active()) return;
    auto held = ctrl_c_is_a_key_ ? platform::enable_local_raw_mode(fd, true) : platform::enable_local_quiet_input(fd);
    if (held) fd_ = fd;
  }
  ~HeldTyping() { end(); }
  HeldTyping(const HeldTyping&) = delete;
  HeldTyping& operator=(const HeldTyping&) = delete;
  bool ctrl_c_is_a_key() const { return ctrl_c_is_a_key_; }
  void end() {
    if (fd_ < 0) return;
    // Where another program set the mode since (TerminalWatch), what was typed is its.
    if (!ctrl_c_is_a_key_ || !platform::signal_keys_on(fd_)) platform::discard_typed_input(fd_);
    (void)platform::restore_local_terminal();
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ctrl_c_is_a_key_ = false;
};

// The user's interrupt, or the end of the terminal the pairing waits on.
asio::awaitable<void> interrupt_or_terminal_end(InterruptWait interrupt, TerminalWatch& watch) {
  (void)co_await (interrupt() || watch.ended());
}

// A wait the terminal's hangup ended ends the process as that SIGHUP would (the kernel sends it
// only to the session the terminal controls).
std::optional<Error> terminal_gone(const TerminalWatch& watch) {
  if (watch.end() != TerminalWatch::End::HungUp) return std::nullopt;
  platform::report_terminal_hangup();
  return Error("the terminal hung up while pairing");
}

// Fills the defaults that need the flow's executor.
asio::awaitable<PairingFlowIo> with_defaults(PairingFlowIo io) {
  if (!io.sleeper) io.sleeper = timer_sleeper();
  if (!io.init_log) io.init_log = [](const fs::path& p) { return qv::init_log_file(p); };
  if (!io.interrupt) io.interrupt = sigint_interrupt(co_await asio::this_coro::executor);
  co_return io;
}

}  // namespace

InterruptWait sigint_interrupt(const asio::any_io_executor& ex) {
  struct Latch {
    explicit Latch(const asio::any_io_executor& ex) : signals(ex, SIGINT) {}
    asio::signal_set signals;
    bool caught = false;
  };
  auto latch = std::make_shared<Latch>(ex);
  return [latch]() -> asio::awaitable<void> {
    if (latch->caught) co_return;
    auto [ec, n] = co_await latch->signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Also when this wait's race was already lost: the signal is taken either way.
    if (!ec) latch->caught = true;
  };
}

int pairing_screen_fd() {
  return !platform::is_terminal(STDERR_FILENO) && platform::is_terminal(STDOUT_FILENO) ? STDOUT_FILENO : STDERR_FILENO;
}

Error cancelled_by_user_error() { return Error(std::string(kCancelled)); }

bool is_cancelled_by_user(const Error& error) {
  if (error.message() == kCancelled) return true;
  for (const auto& cause : error.causes()) {
    if (cause == kCancelled) return true;
  }
  return false;
}

Result<void> persist_pairing_session(const fs::path& project, const fs::path& path, const PairingSession& session,
                                     uint64_t created_at) {
  // First, before anything is written: the image directory (and `.quorvane` above it) must be
  // our own, not a link a cloned project planted.
  if (auto dir = open_pairing_qr_dir(project); !dir) return fail(std::move(dir).error());
  if (auto clear = refuse_tracked_pairing_files(project, session); !clear) return clear;
  auto saved = save_pairing_session(path, to_stored(session, created_at));
  if (!saved) return saved;
  (void)ensure_gitignore_entry(project);
  return {};
}

void log_session_established(session::SessionObserver& observer) {
  if (auto id = observer.session_id()) {
    qv::write_log_line("INFO", fmt::format("secure session established gui_session={}", *id));
  } else {
    qv::write_log_line("INFO", "secure session established");
  }
  observer.link_state(link::LinkState::Syncing);
}

asio::awaitable<Result<PreparedPairing>> prepare_pairing(qv::LaunchTarget target, std::string relay,
                                                         PairingFlowIo io_in) {
  const PairingFlowIo io = co_await with_defaults(std::move(io_in));
  const auto lang = io.lang;
  // Standard error keeps the screen as it always did (a log, a reader of the pipe); where only
  // standard output is a terminal, the user sees it there too, and the drawing only there.
  const bool on_stdout_too = !io.err && pairing_screen_fd() == STDOUT_FILENO;
  TeeBuf both(std::cerr.rdbuf(), std::cout.rdbuf());
  std::ostream tee(&both);
  std::ostream& err = on_stdout_too ? tee : err_of(io);
  std::ostream& drawing = on_stdout_too ? std::cout : err;
  if (trim_ascii_space(target.program).empty()) co_return fail("target command cannot be empty");
  // A command that cannot start is said before the relay, the log or a pairing secret is
  // touched, as a run without a relay says it.
  if (auto startable = session::check_startable(target, io.env ? *io.env : qv::Env::process()); !startable) {
    co_return fail(std::move(startable).error());
  }
  // Before the health check, the log and the connection: a bad address is said plainly, once.
  if (auto checked = check_relay_address(relay); !checked) co_return fail(std::move(checked).error());

  auto verdict = co_await unless_interrupted(check_relay_health(relay, io.client, io.health_timeout), io.interrupt);
  if (!verdict) co_return fail(cancelled_by_user_error());
  if (*verdict && (*verdict)->incompatible) {
    const RelayCompatibility& v = **verdict;
    const std::string server = sanitize_relay_text(v.server_version.value_or(""));
    if (v.code == "upgrade_server") {
      co_return fail(fmt::format("{}: {} ({})", qv::pick(lang, "Upgrade the relay server", "请升级 relay server"),
                                 server, sanitize_relay_text(v.message)));
    }
    co_return fail(fmt::format("{}: quorvane CLI {} requires at least {} (server {})",
                               qv::pick(lang, "Upgrade quorvane CLI", "请升级 quorvane CLI"), kCliVersion,
                               sanitize_relay_text(v.min_cli_version.value_or("unknown")), server));
  }

  PreparedPairing prepared;
  prepared.target = target;
  if (!target.project.empty()) {
    prepared.project = target.project;
  } else {
    std::error_code ec;
    prepared.project = fs::current_path(ec);
    if (ec) co_return fail(Error(ec.message()).context("failed to read current directory"));
  }
  const fs::path& project = prepared.project;

  err << qv::pick(lang, "Quorvane pairing", "Quorvane 配对") << "\n";
  if (auto log_path = io.init_log(project); !log_path) {
    // Said once, here: the run goes on without a log rather than silently.
    err << qv::escape_controls(join_error_chain(log_path.error())) << "; "
        << qv::pick(lang, "continuing without a log", "继续运行，不写日志") << "\n";
  } else if (*log_path) {
    err << "\n" << qv::pick(lang, "Logs", "日志") << ":\n  " << qv::escape_controls((*log_path)->string()) << "\n";
  }
  err.flush();

  prepared.session = new_pairing_session(relay, target.kind);
  prepared.created_at = unix_now_secs();
  const fs::path session_path = pairing_session_path(project, target.kind);
  prepared.pairing = std::make_shared<PairingContext>(pairing_deadline_from(prepared.created_at), prepared.session);
  prepared.connect_target = std::make_shared<RelayConnectTarget>(
      RelayConnectTarget{relay_ws_url(relay, prepared.session.room, "cli"), prepared.pairing});

  auto connected = co_await unless_interrupted(connect_relay(*prepared.connect_target, io.client), io.interrupt);
  if (!connected) co_return fail(cancelled_by_user_error());
  if (!*connected) {
    Error failed = std::move(*connected)
                       .error()
                       .context(fmt::format(
                           "initial relay connection failed; {} was not started. Start or check the relay, then run "
                           "quorvane again",
                           target.program));
    // The message sends the user to the log: it says what failed, and why.
    qv::write_log_line("ERROR", error_chain_text(failed));
    co_return fail(std::move(failed));
  }
  prepared.transport = std::move(**connected);

  auto persisted = persist_pairing_session(project, session_path, prepared.session, prepared.created_at);
  if (!persisted) co_return fail(std::move(persisted).error());

  // The URL carries the room and the pairing token: the log says only that it was shown.
  qv::write_log_line("INFO", fmt::format("secure pairing URL shown for a {} session (not logged: it holds the "
                                         "pairing token)",
                                         prepared.session.kind));
  const std::string url_block =
      std::string(qv::pick(lang, "Pairing URL", "配对链接")) + ":\n  " + pairing_uri(prepared.session) + "\n";
  err << "\n" << url_block;
  err.flush();
  // Kept to be counted: the drawing goes under it, with the URL still in view.
  std::ostringstream image_block;
  auto opened = show_pairing_qr_png(project, prepared.session, lang, image_block, ImageOpener{io.image_opener, io.env});
  err << image_block.str();
  err.flush();
  // Without an image on the screen (over SSH, on a console) the code is drawn where it can be
  // scanned; its failure only leaves the image path and the URL shown above.
  if (auto terminal = opened ? std::nullopt : err_terminal_of(io)) {
    drawing << "\n";
    // From the URL's label down to the drawing, and from the blank line under it to the cursor.
    const int cols = terminal->cols.value_or(kUnknownTerminalCols);
    const int kept = terminal_lines(url_block + image_block.str() + "\n", cols) - 1 +
                     terminal_lines("\n" + io.shown_after_code, cols);
    (void)write_pairing_qr_text(drawing, prepared.session, terminal, kept, lang,
                                qr_png_command_line(prepared.session.kind, project_unless_current(project)));
    drawing.flush();
  }
  co_return std::move(prepared);
}

asio::awaitable<AppWaitOutcome> wait_for_app(PreparedPairing& p, const PairingFlowIo& io, ControlKeys& keys) {
  const RelaySleeper sleeper = io.sleeper ? io.sleeper : timer_sleeper();
  auto key_outcome = [&keys]() -> AppWaitOutcome {
    auto key = keys.next();
    if (!key) return std::move(key).error();
    return *key;
  };
  RelayWriter writer = std::move(p.transport.writer);
  RelayReader reader = std::move(p.transport.reader);
  uint32_t unusable = 0;
  for (;;) {
    auto next = co_await unless_key(reader.next(), keys);
    if (!next) co_return key_outcome();
    switch (next->kind) {
      case LinkMessage::Kind::Binary: {
        auto outcome = classify_wait_frame(*p.pairing, next->bytes);
        if (auto* ignored = std::get_if<WaitIgnored>(&outcome)) {
          log_unusable_wait_frame(unusable, ignored->reason);
        } else if (auto* rejected = std::get_if<WaitRejected>(&outcome)) {
          co_return AppRejected{rejected->message};
        } else {
          co_return AppJoined{std::move(writer), std::move(reader), std::get<WaitJoined>(outcome).keys};
        }
        break;
      }
      case LinkMessage::Kind::Text: break;
      case LinkMessage::Kind::Closed:
      case LinkMessage::Kind::Failed: {
        qv::write_log_line("WARN",
                           "relay transport closed before app joined; reconnecting and keeping pairing QR active");
        writer = RelayWriter();
        reader = RelayReader();
        for (uint32_t attempt = 1;;) {
          if (!co_await paused_unless_key(sleeper(reconnect_backoff(attempt)), keys)) co_return key_outcome();
          auto again = co_await unless_key(connect_relay(*p.connect_target, io.client), keys);
          if (!again) co_return key_outcome();
          if (*again) {
            qv::write_log_line("INFO", "reconnected to relay while waiting for app join");
            writer = std::move((*again)->writer);
            reader = std::move((*again)->reader);
            break;
          }
          qv::write_log_line("WARN", fmt::format("relay reconnect attempt {} failed before app join: {}", attempt,
                                                 error_chain_text(again->error())));
          if (attempt < std::numeric_limits<uint32_t>::max()) ++attempt;
        }
        break;
      }
    }
  }
}

asio::awaitable<Result<platform::ExitStatus>> run_joined_session(PreparedPairing& p, AppJoined joined,
                                                                 const PairingFlowIo& io,
                                                                 RelaySessionRunner run_session) {
  const qv::Env& env = io.env ? *io.env : qv::Env::process();
  log_session_established(io.observer ? *io.observer : *process_gui_host());
  // Off the session's path: a recent.json another process holds must not keep the app waiting
  // for its hello answer, nor the child from starting.
  BackgroundRecentRecord recording(p.target, env);
  PairedLink paired;
  paired.target = p.target;
  paired.room_id = p.pairing->room_id();
  paired.keys = joined.keys;
  paired.pairing = p.pairing;
  paired.link = relay_link(RelayTransport{std::move(joined.writer), std::move(joined.reader)}, p.connect_target);
  auto ran = co_await run_session(std::move(paired));
  // A record still waiting gets a little longer, then gives up; the loop is never blocked on it.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + kRecentRecordGrace;
  while (!recording.done()) {
    if (std::chrono::steady_clock::now() >= give_up) recording.stop();
    pause.expires_after(std::chrono::milliseconds(10));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (auto recorded = recording.finish(); !recorded)
    warn_recent_session_not_recorded(recorded.error(), env, err_of(io));
  co_return ran;
}

asio::awaitable<Result<platform::ExitStatus>> pair_and_run(qv::LaunchTarget target, std::string relay,
                                                           RelaySessionRunner run_session, PairingFlowIo io_in) {
  // Before the interrupt's signal watch is set up, which then takes Ctrl-C from the mode's own
  // exit handler: the user's Ctrl-C ends the wait in order.
  HeldTyping held(io_in.console_in_fd);
  PairingFlowIo io = co_await with_defaults(std::move(io_in));
  // Every wait until the app joins also ends on the terminal: nothing else reads it meanwhile.
  TerminalWatch watch(co_await asio::this_coro::executor, io.console_in_fd, held.ctrl_c_is_a_key());
  io.interrupt = [interrupt = io.interrupt, &watch] { return interrupt_or_terminal_end(interrupt, watch); };
  auto prepared = co_await prepare_pairing(std::move(target), std::move(relay), io);
  if (!prepared) {
    if (auto gone = terminal_gone(watch)) co_return fail(std::move(*gone));
    co_return fail(std::move(prepared).error());
  }
  InterruptKeys keys(io.interrupt);
  AppWaitOutcome outcome = co_await wait_for_app(*prepared, io, keys);
  watch.stop();
  held.end();
  if (auto gone = terminal_gone(watch)) co_return fail(std::move(*gone));
  if (auto* rejected = std::get_if<AppRejected>(&outcome)) co_return fail(std::move(rejected->message));
  if (auto* error = std::get_if<Error>(&outcome)) co_return fail(std::move(*error));
  if (std::holds_alternative<PairingControl>(outcome)) co_return fail(cancelled_by_user_error());
  co_return co_await run_joined_session(*prepared, std::get<AppJoined>(std::move(outcome)), io, std::move(run_session));
}

Result<platform::ExitStatus> run_pair_and_run(const qv::LaunchTarget& target, const std::string& relay,
                                              RelaySessionRunner run_session, PairingFlowIo io) {
  using Outcome = Result<platform::ExitStatus>;
  asio::io_context ioc;
  std::optional<Outcome> result;
  // The result is stored from inside: co_spawn would need a default-made one for its handler.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        result = co_await pair_and_run(target, relay, std::move(run_session), std::move(io));
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          result = Outcome(fail(Error(ex.what()).context("pairing failed")));
        } catch (...) {
          result = Outcome(fail("pairing failed"));
        }
      });
  ioc.run();
  if (!result) return fail("pairing ended without a result");
  return std::move(*result);
}

}  // namespace qv::app
